#include "kova/protocol/envelope.hpp"

#include <gtest/gtest.h>

#include "kova/common/byte_cursor.hpp"
#include "kova/testing/seal.hpp"
#include "test_util.hpp"

namespace kova::protocol {
namespace {

using Bytes = std::vector<std::uint8_t>;

struct Envelope {
  std::array<std::uint8_t, 32> subkey = testing::random_array<32>();
  AccountHash hash = testing::random_array<16>();
};

void set_sealed_len(Bytes& file, std::uint32_t n) { common::store_u32be(file.data() + 30, n); }

TEST(SingletonEnvelope, OpensBothVersionsAndIgnoresTrailingBytes) {
  const Envelope e;
  const Bytes plaintext = test::text_bytes("{\"prefs\":true}");
  for (auto version : {FormatVersion::V1, FormatVersion::V2}) {
    Bytes file = testing::seal_singleton_blob(kPrefsBlob, version, e.subkey, e.hash, plaintext);
    file.insert(file.end(), {1, 2, 3});
    auto opened = open_singleton_blob_any(kPrefsBlob, e.subkey, e.hash, file);
    ASSERT_TRUE(opened.has_value());
    EXPECT_EQ(test::vec(opened->span()), plaintext);
  }
}

TEST(SingletonEnvelope, MagicChoosesTheContextVersion) {
  const Envelope e;
  Bytes file = testing::seal_singleton_blob(kAttachmentsCatalogBlob, FormatVersion::V1, e.subkey,
                                            e.hash, test::text_bytes("[]"));
  EXPECT_TRUE(open_singleton_blob(kAttachmentsCatalogBlob, kFormatV1, e.subkey, e.hash, file));
  EXPECT_EQ(open_singleton_blob(kAttachmentsCatalogBlob, kFormatV2, e.subkey, e.hash, file)
                .error(),
            EnvelopeError::WrongMagic);
  // Relabelled as the other version, the value is checked under the other context.
  std::copy_n("KVC5", 4, file.begin());
  EXPECT_EQ(open_singleton_blob_any(kAttachmentsCatalogBlob, e.subkey, e.hash, file).error(),
            EnvelopeError::AuthFailed);
  // Bound to the kind's name and the account-number hash.
  std::copy_n("KVC1", 4, file.begin());
  AccountHash other = e.hash;
  other[0] ^= 1;
  EXPECT_EQ(open_singleton_blob_any(kAttachmentsCatalogBlob, e.subkey, other, file).error(),
            EnvelopeError::AuthFailed);
}

TEST(SingletonEnvelope, SizeLimitIsInclusive) {
  const Envelope e;
  const Bytes largest(65'568 - 32, 0x5A);
  const Bytes file = testing::seal_singleton_blob(kPrefsBlob, FormatVersion::V2, e.subkey, e.hash, largest);
  ASSERT_EQ(common::load_u32be(file.data() + 30), 65'568u);
  EXPECT_TRUE(open_singleton_blob_any(kPrefsBlob, e.subkey, e.hash, file).has_value());

  const Bytes too_big = testing::seal_singleton_blob(kPrefsBlob, FormatVersion::V2, e.subkey, e.hash,
                                                     Bytes(65'569 - 32, 0x5A));
  EXPECT_EQ(open_singleton_blob_any(kPrefsBlob, e.subkey, e.hash, too_big).error(),
            EnvelopeError::TooLarge);
  // The catalog's limit is its own.
  EXPECT_EQ(open_singleton_blob_any(kAttachmentsCatalogBlob, e.subkey, e.hash,
                                    testing::seal_singleton_blob(kAttachmentsCatalogBlob,
                                                                 FormatVersion::V1, e.subkey, e.hash,
                                                                 Bytes(65'569 - 32, 0x5A)))
                .has_value(),
            true);
}

// Each row breaks one more thing than the checks before it see, so the code
// shows which check runs first.
TEST(SingletonEnvelope, ChecksRunInOrder) {
  const Envelope e;
  const Bytes good = testing::seal_singleton_blob(kPrefsBlob, FormatVersion::V1, e.subkey, e.hash,
                                                  test::text_bytes("x"));
  auto damaged = [&](auto&& edit) {
    Bytes f = good;
    edit(f);
    return f;
  };
  const struct {
    const char* name;
    Bytes file;
    EnvelopeError expected;
  } cases[] = {
      {"33 bytes", Bytes(good.begin(), good.begin() + 33), EnvelopeError::TooShort},
      {"3 bytes", Bytes{'K', 'V', 'P'}, EnvelopeError::TooShort},
      {"short foreign magic", Bytes(20, 'Z'), EnvelopeError::TooShort},
      {"wrong magic and version", damaged([](Bytes& f) { f[0] = 'X'; f[4] = 9; }),
       EnvelopeError::WrongMagic},
      {"catalog magic", damaged([](Bytes& f) { f[2] = 'C'; }), EnvelopeError::WrongMagic},
      {"version and flags", damaged([](Bytes& f) { f[4] = 2; f[5] = 1; }),
       EnvelopeError::UnsupportedVersion},
      {"flags and size", damaged([](Bytes& f) { f[5] = 1; set_sealed_len(f, 0xFFFFFFFF); }),
       EnvelopeError::UnsupportedFlags},
      {"too large beats truncated", damaged([](Bytes& f) { set_sealed_len(f, 65'569); }),
       EnvelopeError::TooLarge},
      {"truncated by one", damaged([](Bytes& f) { f.pop_back(); }), EnvelopeError::Truncated},
      {"sealed length below the tag", damaged([](Bytes& f) { set_sealed_len(f, 31); }),
       EnvelopeError::AuthFailed},
      {"nonce flipped", damaged([](Bytes& f) { f[6] ^= 1; }), EnvelopeError::AuthFailed},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto result = open_singleton_blob_any(kPrefsBlob, e.subkey, e.hash, c.file);
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(static_cast<int>(result.error()), static_cast<int>(c.expected));
  }
}

}  // namespace
}  // namespace kova::protocol
