// The sealed preferences and catalog files: the magic picks the context
// version, and every failure of the catalog reads as an empty catalog.

#include <gtest/gtest.h>

#include "kova/protocol/attachments_catalog.hpp"
#include "kova/protocol/envelope.hpp"
#include "kova/protocol/prefs.hpp"
#include "kova/testing/seal.hpp"

namespace kova::protocol {
namespace {

using testing::bytes_of;

constexpr std::string_view kCatalog =
    R"({"ab":{"filename":"a.png","content_type":"image/png","size":3,"created_at":1}})";

TEST(AttachmentsCatalogFile, RelabelledVersionFailsAuthentication) {
  const auto key = testing::random_array<32>();
  const auto hash = testing::random_array<16>();
  auto relabelled = testing::seal_singleton_blob(kAttachmentsCatalogBlob, FormatVersion::V1, key,
                                                 hash, bytes_of(kCatalog));
  // Sealed with the version-1 context but labelled version 2.
  std::copy_n("KVC5", 4, relabelled.begin());
  EXPECT_EQ(attachments_catalog::decode_attachments_catalog_versioned(kFormatV2, key, hash,
                                                                      relabelled)
                .error(),
            EnvelopeError::AuthFailed);
}

TEST(PrefsFile, OpensBothVersionsAndReportsEnvelopeCodes) {
  const auto key = testing::random_array<32>();
  const auto hash = testing::random_array<16>();
  const std::string_view json = R"({"deliberate_folders":["A/B"],"screen_capture_protection":true})";
  for (const auto version : {FormatVersion::V1, FormatVersion::V2}) {
    const auto file = testing::seal_singleton_blob(kPrefsBlob, version, key, hash, bytes_of(json));
    const auto prefs = prefs::decode_prefs_blob(key, hash, file);
    ASSERT_TRUE(prefs);
    EXPECT_EQ(prefs->deliberate_folders, PrefsView::Strings{"A/B"});
  }
  const auto empty_doc = testing::seal_singleton_blob(kPrefsBlob, FormatVersion::V2, key, hash,
                                                      bytes_of("{}"));
  EXPECT_EQ(prefs::decode_prefs_blob(key, hash, empty_doc).error(), EnvelopeError::Malformed);
  EXPECT_EQ(prefs::decode_prefs_blob(key, hash, testing::Bytes(20, 'x')).error(),
            EnvelopeError::TooShort);
  EXPECT_EQ(prefs::decode_prefs_blob(key, hash, testing::Bytes(40, 'x')).error(),
            EnvelopeError::WrongMagic);
}

}  // namespace
}  // namespace kova::protocol
