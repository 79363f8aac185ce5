/*
 * Tests the AEAD opening functions and the context builders. The round-trip tests seal with
 * seal_ctx and open with aead_open_ctx, aead_open_in_place or open_key32, all under a Fixture
 * holding a random key, nonce and context. The tampering tests flip every bit of each input. One
 * test rebuilds the stored 32-byte tag by hand from libsodium's XChaCha20-Poly1305 output. The
 * builder tests pin each context's length, version prefix and exact bytes.
 */
#include "kova/protocol/aead.hpp"

#include <gtest/gtest.h>
#include <sodium.h>

#include "kova/protocol/envelope.hpp"
#include "kova/protocol/primitives.hpp"
#include "kova/testing/seal.hpp"
#include "test_util.hpp"

namespace kova::protocol {
namespace {

using testing::seal_ctx;
using Bytes = std::vector<std::uint8_t>;

// Each instance gets a fresh random key and nonce and a 43-byte note item-key context. A copy
// shares all three, which is what lets a test change one field of the copy.
struct Fixture {
  std::array<std::uint8_t, 32> key = testing::random_array<32>();
  Nonce24 nonce = testing::random_nonce();
  Context context = aad_note_item_key_wrap(kFormatV1, testing::random_array<16>(), testing::random_array<16>());
};

ProtocolResult<common::SecureBuffer> open(const Fixture& f, std::span<const std::uint8_t> sealed) {
  return aead_open_ctx(f.key, f.nonce, sealed, f.context);
}

TEST(AeadOpen, RoundTripsAcrossBlockBoundaries) {
  Fixture f;
  // A 300-byte context (an attachment with a long content type) takes the
  // streaming hash path of the tag.
  const Context long_context = aad_encrypt_attachment(kFormatV1, {}, {}, std::string(239, 't'));
  // An attachment context with an empty content type is 61 bytes; adding 239 bytes of content type
  // gives 300.
  ASSERT_EQ(long_context.size(), 300u);
  for (const Context& context : {f.context, long_context}) {
    f.context = context;
    // These sizes fall on and around the 32- and 64-byte boundaries, plus empty and a multi-block
    // 1000.
    for (std::size_t n : {0u, 1u, 31u, 32u, 63u, 64u, 65u, 1000u}) {
      SCOPED_TRACE(std::to_string(n) + " bytes, context " + std::to_string(context.size()));
      Bytes plaintext(n);
      for (std::size_t i = 0; i < n; ++i) plaintext[i] = static_cast<std::uint8_t>(i * 7);
      const Bytes sealed = seal_ctx(f.key, f.nonce, plaintext, f.context);
      // Sealing always adds exactly 32 bytes, the tag.
      ASSERT_EQ(sealed.size(), n + 32);
      auto opened = open(f, sealed);
      ASSERT_TRUE(opened.has_value());
      EXPECT_EQ(test::vec(opened->span()), plaintext);
    }
  }
}

TEST(AeadOpen, InPlaceWritesThePlaintextOverTheCiphertextOnlyWhenTheTagMatches) {
  const Fixture f;
  for (std::size_t n : {0u, 1u, 64u, 65u, 5000u}) {
    SCOPED_TRACE(n);
    Bytes plaintext(n);
    testing::fill_random(plaintext);
    Bytes sealed = seal_ctx(f.key, f.nonce, plaintext, f.context);
    // The sealed bytes with the tag's last byte flipped.
    Bytes forged(sealed.begin(), sealed.end() - 1);
    forged.push_back(static_cast<std::uint8_t>(sealed.back() ^ 1));
    // A snapshot, to show that the failed in-place open wrote nothing.
    const Bytes forged_before = forged;
    EXPECT_FALSE(aead_open_in_place(f.key, f.nonce, forged, f.context).has_value());
    EXPECT_EQ(forged, forged_before);
    const auto opened = aead_open_in_place(f.key, f.nonce, sealed, f.context);
    ASSERT_TRUE(opened.has_value());
    // On success the plaintext sits at the start of the caller's own buffer.
    EXPECT_EQ(opened->data(), sealed.data());
    EXPECT_EQ(test::vec(*opened), plaintext);
  }
}

TEST(AeadOpen, ShortestSealedValueIsTheBareTag) {
  const Fixture f;
  const Bytes sealed = seal_ctx(f.key, f.nonce, {}, f.context);
  ASSERT_EQ(sealed.size(), 32u);
  auto opened = open(f, sealed);
  ASSERT_TRUE(opened.has_value());
  EXPECT_TRUE(opened->empty());
  // Both 31 bytes (shorter than a tag) and an empty input report Decrypt.
  EXPECT_EQ(open(f, std::span(sealed).subspan(1)).error(), ProtocolError::Decrypt);
  EXPECT_EQ(open(f, {}).error(), ProtocolError::Decrypt);
}

TEST(AeadOpen, AnyFlippedBitOfAnyInputFails) {
  const Fixture f;
  const Bytes plaintext = test::text_bytes("twenty bytes of text");
  const Bytes sealed = seal_ctx(f.key, f.nonce, plaintext, f.context);
  ASSERT_TRUE(open(f, sealed).has_value());
  // Flips one bit, expects the open to fail, then flips the bit back. Each trial therefore differs
  // from the valid input in one bit only; the 52 sealed bytes (20 + 32) give 416 trials.
  auto flip_each_bit = [](auto& bytes, auto&& still_opens) {
    for (std::size_t bit = 0; bit < bytes.size() * 8; ++bit) {
      bytes[bit / 8] ^= static_cast<std::uint8_t>(1u << (bit % 8));
      EXPECT_FALSE(still_opens()) << "bit " << bit;
      bytes[bit / 8] ^= static_cast<std::uint8_t>(1u << (bit % 8));
    }
  };
  // g is a mutable copy, so its key, nonce and context can be flipped while f stays valid.
  Fixture g = f;
  Bytes s = sealed;
  flip_each_bit(s, [&] { return open(f, s).has_value(); });
  flip_each_bit(g.key, [&] { return open(g, sealed).has_value(); });
  flip_each_bit(g.nonce, [&] { return open(g, sealed).has_value(); });
  flip_each_bit(g.context, [&] { return open(g, sealed).has_value(); });
  // Truncated or extended by a byte also fails.
  EXPECT_FALSE(open(f, std::span(sealed).first(sealed.size() - 1)).has_value());
  s.push_back(0);
  EXPECT_FALSE(open(f, s).has_value());
}

TEST(AeadOpen, ContextPrefixSeparatesFormatVersions) {
  const Fixture f;
  const ItemsKeyId items_key_id = testing::random_array<16>();
  const NoteId note_id = testing::random_array<16>();
  const Bytes plaintext = test::text_bytes("note");
  const Context v1 = aad_note_content_encrypt(kFormatV1, items_key_id, note_id);
  const Context v2 = aad_note_content_encrypt(kFormatV2, items_key_id, note_id);
  // The two versions' contexts match after the 11-byte prefix (10 characters plus the version
  // byte), so any difference in opening comes from the prefix alone.
  ASSERT_EQ(std::vector(v1.begin() + 11, v1.end()), std::vector(v2.begin() + 11, v2.end()));
  const Bytes sealed_v1 = seal_ctx(f.key, f.nonce, plaintext, v1);
  const Bytes sealed_v2 = seal_ctx(f.key, f.nonce, plaintext, v2);
  EXPECT_TRUE(aead_open_ctx(f.key, f.nonce, sealed_v1, v1).has_value());
  EXPECT_FALSE(aead_open_ctx(f.key, f.nonce, sealed_v1, v2).has_value());
  EXPECT_TRUE(aead_open_ctx(f.key, f.nonce, sealed_v2, v2).has_value());
  EXPECT_FALSE(aead_open_ctx(f.key, f.nonce, sealed_v2, v1).has_value());
}

// Cross-check against libsodium's XChaCha20-Poly1305: the ciphertext is the
// standard one, the stored tag is SHA-256 over key, nonce, context and the
// standard Poly1305 tag, and the standard output itself does not open.
TEST(AeadOpen, StandardXChaCha20Poly1305OutputDoesNotOpen) {
  ASSERT_GE(sodium_init(), 0);
  const Fixture f;
  const Bytes plaintext = test::text_bytes("cross-checked against an independent implementation");
  // The standard output is the plaintext plus a 16-byte Poly1305 tag.
  Bytes standard(plaintext.size() + crypto_aead_xchacha20poly1305_ietf_ABYTES);
  unsigned long long standard_len = 0;
  crypto_aead_xchacha20poly1305_ietf_encrypt(standard.data(), &standard_len, plaintext.data(),
                                             plaintext.size(), f.context.data(), f.context.size(),
                                             nullptr, f.nonce.data(), f.key.data());
  ASSERT_EQ(standard_len, standard.size());
  const auto standard_ct = std::span(standard).first(plaintext.size());
  const auto poly_tag = std::span(standard).last(16);

  const Bytes sealed = seal_ctx(f.key, f.nonce, plaintext, f.context);
  // The ciphertext bytes equal the standard cipher's; only the tag differs.
  EXPECT_TRUE(std::equal(standard_ct.begin(), standard_ct.end(), sealed.begin()));
  Bytes tag_input(f.key.begin(), f.key.end());
  tag_input.insert(tag_input.end(), f.nonce.begin(), f.nonce.end());
  const std::uint32_t n = static_cast<std::uint32_t>(f.context.size());
  // The context length goes before the context bytes as a 4-byte big-endian count.
  for (int shift : {24, 16, 8, 0}) tag_input.push_back(static_cast<std::uint8_t>(n >> shift));
  tag_input.insert(tag_input.end(), f.context.begin(), f.context.end());
  tag_input.insert(tag_input.end(), poly_tag.begin(), poly_tag.end());
  EXPECT_EQ(test::vec(sha256(tag_input)), test::vec(std::span(sealed).last(32)));

  EXPECT_FALSE(open(f, standard).has_value());
  // The length matches a real sealed value (ciphertext plus 32), but the last 32 bytes are not the
  // hash, so this still fails.
  Bytes padded(standard_ct.begin(), standard_ct.end());
  padded.insert(padded.end(), 16, 0);
  padded.insert(padded.end(), poly_tag.begin(), poly_tag.end());
  EXPECT_FALSE(open(f, padded).has_value());
}

TEST(OpenKey32, RequiresExactlyThirtyTwoBytes) {
  const Fixture f;
  for (std::size_t n : {0u, 31u, 32u, 33u, 64u}) {
    const Bytes sealed = seal_ctx(f.key, f.nonce, Bytes(n, 0xAB), f.context);
    const auto key = open_key32(f.key, f.nonce, sealed, f.context);
    // Sealing works at every length; only open_key32 requires a plaintext of exactly 32 bytes.
    EXPECT_EQ(key.has_value(), n == 32) << n;
    if (key) {
      EXPECT_EQ(test::vec(key->span()), Bytes(32, 0xAB));
    }
  }
}

TEST(ContextBuilders, LengthsAndPrefixes) {
  const KdfParams params{.memory_kib = 65536, .iterations = 3, .parallelism = 4, .version = 0x13};
  const ItemsKeyId ikid{};
  const NoteId note{};
  const AttachmentId att{};
  const AccountHash hash{};
  // Each length is the 11-byte prefix plus the fields. Example: password_wrap is 11 + 2 (length) +
  // 13 (label) + 11 (KDF bytes) = 37, and attachment_v2 with an empty content type is 59 + 2 = 61.
  const struct {
    const char* name;
    Context context;
    std::size_t length;
    char version;
  } cases[] = {
      {"password_wrap", aad_password_wrap(kFormatV1, params), 37, '1'},
      {"recovery_wrap", aad_recovery_wrap(kFormatV1, params), 37, '1'},
      {"wrap_v0_2", aad_password_wrap(kFormatV2, params), 37, '2'},
      {"items_key_v1", aad_items_key_wrap(kFormatV1, ikid), 27, '1'},
      {"items_key_v2", aad_items_key_wrap(kFormatV2, ikid), 27, '2'},
      {"group_key", aad_group_key_wrap(kFormatV2, 7, hash), 51, '2'},
      {"note_item_key", aad_note_item_key_wrap(kFormatV1, ikid, note), 43, '1'},
      {"nc05_item_key", aad_note_item_key_wrap(kFormatV2, ikid, note), 43, '2'},
      {"note_content", aad_note_content_encrypt(kFormatV1, ikid, note), 58, '1'},
      {"nc05_content", aad_note_content_encrypt(kFormatV2, ikid, note), 58, '2'},
      {"prefs_blob", aad_singleton_blob(kFormatV1, "prefs-blob", hash), 39, '1'},
      {"catalog_blob", aad_singleton_blob(kFormatV2, "attachments-catalog", hash), 48, '2'},
      {"wrap_attachment", aad_wrap_attachment_key(kFormatV1, ikid, att), 59, '1'},
      {"wrap_attachment_v2", aad_wrap_attachment_key(kFormatV2, ikid, att), 59, '2'},
      {"attachment", aad_encrypt_attachment(kFormatV1, ikid, att, "image/png"), 70, '1'},
      {"attachment_v2", aad_encrypt_attachment(kFormatV2, ikid, att, ""), 61, '2'},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_EQ(c.context.size(), c.length);
    const std::string prefix = std::string("kova.v0.") + c.version + "|";
    EXPECT_EQ(std::string(c.context.begin(), c.context.begin() + 10), prefix);
    // Byte 10 holds the version as a binary number, not as a character.
    EXPECT_EQ(c.context[10], c.version - '0');
  }
}

template <std::size_t N>
std::array<std::uint8_t, N> array_of(std::string_view hex_text) {
  const auto bytes = test::hex(hex_text);
  std::array<std::uint8_t, N> out{};
  std::copy_n(bytes.begin(), N, out.begin());
  return out;
}

// Every context the program builds, written out field by field from the vault
// format, never from the builders: vaults sealed by our own test builders
// still open when a builder swaps, drops or re-encodes a field; real ones do not.
TEST(ContextBuilders, KnownAnswers) {
  // Every field has distinct byte values, so a change in byte order or field order changes the
  // output.
  const KdfParams params{.memory_kib = 0x01020304, .iterations = 0x0A0B0C0D, .parallelism = 4,
                         .version = 0x13};
  const auto ikid = array_of<16>("00112233445566778899aabbccddeeff");
  const auto note = array_of<16>("f0e1d2c3b4a5968778695a4b3c2d1e0f");
  const auto att = array_of<32>("202122232425262728292a2b2c2d2e2f303132333435363738393a3b3c3d3e3f");
  const auto hash = array_of<16>("a0a1a2a3a4a5a6a7a8a9aaabacadaeaf");
  const std::string v1 = "6b6f76612e76302e317c01 ";  // "kova.v0.1|" 0x01
  const std::string v2 = "6b6f76612e76302e327c02 ";  // "kova.v0.2|" 0x02
  const std::string ik = " 00112233445566778899aabbccddeeff";
  const std::string id = " f0e1d2c3b4a5968778695a4b3c2d1e0f";
  const std::string at = " 202122232425262728292a2b2c2d2e2f303132333435363738393a3b3c3d3e3f";
  const std::string hs = " a0a1a2a3a4a5a6a7a8a9aaabacadaeaf";
  // memory_kib and iterations appear big-endian, followed by one byte each for parallelism and
  // version.
  const std::string argon2 = " 01 01020304 0a0b0c0d 04 13";
  // Each length-prefixed string has a big-endian u16 count in front; 0x000d is 13.
  const std::string password = "000d 70617373776f72642d77726170";  // "password-wrap"
  const std::string recovery = "000d 7265636f766572792d77726170";  // "recovery-wrap"
  const std::string markdown = " 000d 746578742f6d61726b646f776e";  // "text/markdown"
  const std::string prefs = "000a 70726566732d626c6f62";            // "prefs-blob"
  const std::string catalog = "0013 6174746163686d656e74732d636174616c6f67";  // "attachments-catalog"
  const struct {
    const char* name;
    Context context;
    std::string hex;
  } cases[] = {
      {"password_wrap", aad_password_wrap(kFormatV1, params), v1 + password + argon2},
      {"recovery_wrap", aad_recovery_wrap(kFormatV1, params), v1 + recovery + argon2},
      {"password_wrap_v2", aad_password_wrap(kFormatV2, params), v2 + password + argon2},
      {"recovery_wrap_v2", aad_recovery_wrap(kFormatV2, params), v2 + recovery + argon2},
      {"items_key_v1", aad_items_key_wrap(kFormatV1, ikid), v1 + ik},
      {"items_key_v2", aad_items_key_wrap(kFormatV2, ikid), v2 + ik},
      {"group_key", aad_group_key_wrap(kFormatV2, 0x0102030405060708ull, hash),
       v2 + "000e 67726f75702d6b65792d77726170 0102030405060708" + hs},
      {"note_item_key", aad_note_item_key_wrap(kFormatV1, ikid, note), v1 + ik + id},
      {"nc05_item_key", aad_note_item_key_wrap(kFormatV2, ikid, note), v2 + ik + id},
      {"note_content", aad_note_content_encrypt(kFormatV1, ikid, note), v1 + ik + id + markdown},
      {"nc05_content", aad_note_content_encrypt(kFormatV2, ikid, note), v2 + ik + id + markdown},
      {"prefs_v1", aad_singleton_blob(kFormatV1, kPrefsBlob.name, hash), v1 + prefs + hs},
      {"prefs_v2", aad_singleton_blob(kFormatV2, kPrefsBlob.name, hash), v2 + prefs + hs},
      {"catalog_v1", aad_singleton_blob(kFormatV1, kAttachmentsCatalogBlob.name, hash),
       v1 + catalog + hs},
      {"catalog_v2", aad_singleton_blob(kFormatV2, kAttachmentsCatalogBlob.name, hash), v2 + catalog + hs},
      {"wrap_attachment", aad_wrap_attachment_key(kFormatV1, ikid, att), v1 + ik + at},
      {"wrap_attachment_v2", aad_wrap_attachment_key(kFormatV2, ikid, att), v2 + ik + at},
      {"attachment", aad_encrypt_attachment(kFormatV1, ikid, att, "image/png"),
       v1 + ik + at + " 0009 696d6167652f706e67"},
      {"attachment_v2", aad_encrypt_attachment(kFormatV2, ikid, att, "image/svg+xml"),
       v2 + ik + at + " 000d 696d6167652f7376672b786d6c"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.context, test::hex(c.hex)) << c.name;
  }
}

TEST(ContextBuildersDeathTest, OverlongLengthPrefixedFieldIsFatal) {
  // 65,536 is one more than a u16 length prefix can hold.
  const std::string content_type(65'536, 'x');
  EXPECT_DEATH((void)aad_encrypt_attachment(kFormatV1, {}, {}, content_type),
               "length-prefixed bytes longer than u16 length-prefix can encode");
  // 65,535 still fits: 61 fixed bytes plus the content type itself.
  EXPECT_EQ(aad_encrypt_attachment(kFormatV1, {}, {}, std::string(65'535, 'x')).size(), 61u + 65'535u);
}

}  // namespace
}  // namespace kova::protocol
