#include "kova/protocol/aead.hpp"

#include <array>

#include "kova/common/byte_cursor.hpp"
#include "kova/protocol/primitives.hpp"

namespace kova::protocol {

namespace {

using common::SecureBuffer;

constexpr std::array<std::uint8_t, 16> kZeroPad{};

std::span<const std::uint8_t> pad16(std::size_t length) {
  return std::span<const std::uint8_t>(kZeroPad).first((16 - length % 16) % 16);
}

std::array<std::uint8_t, 8> u64le(std::uint64_t v) {
  std::array<std::uint8_t, 8> out;
  for (std::size_t i = 0; i < 8; ++i) out[i] = static_cast<std::uint8_t>(v >> (8 * i));
  return out;
}

// Poly1305 over the RFC 8439 AEAD input, then SHA-256 over key, nonce,
// context length, context and that tag. False only on a library failure.
bool compute_tag(std::span<const std::uint8_t, 32> key, std::span<const std::uint8_t, 24> nonce,
                 std::span<const std::uint8_t, 32> one_time_key,
                 std::span<const std::uint8_t> context, std::span<const std::uint8_t> ciphertext,
                 Digest32& tag) {
  Poly1305Tag poly_tag{};
  {
    Poly1305 mac(one_time_key);
    const auto context_len = u64le(context.size());
    const auto cipher_len = u64le(ciphertext.size());
    if (!mac.update(context) || !mac.update(pad16(context.size())) || !mac.update(ciphertext) ||
        !mac.update(pad16(ciphertext.size())) || !mac.update(context_len) ||
        !mac.update(cipher_len) || !mac.finish(poly_tag)) {
      return false;
    }
  }
  std::array<std::uint8_t, 4> context_len_be;
  common::store_u32be(context_len_be.data(), static_cast<std::uint32_t>(context.size()));
  Sha256 h;
  h.update(key);
  h.update(nonce);
  h.update(context_len_be);
  h.update(context);
  h.update(poly_tag);
  tag = h.finish();
  common::wipe(poly_tag.data(), poly_tag.size());
  return true;
}

}  // namespace

ProtocolResult<SecureBuffer> aead_open_ctx(std::span<const std::uint8_t, 32> key,
                                           std::span<const std::uint8_t, 24> nonce,
                                           std::span<const std::uint8_t> sealed,
                                           std::span<const std::uint8_t> context) {
  const auto fail = std::unexpected(ProtocolError::Decrypt);
  if (context.size() > kMaxContextSize || sealed.size() < kSealedTagSize) return fail;
  const auto ciphertext = sealed.first(sealed.size() - kSealedTagSize);
  const auto stored_tag = sealed.last<kSealedTagSize>();
  if (ciphertext.size() > kMaxSealedPlaintext) return fail;

  XChaCha20 stream(key, nonce, 0);
  if (!stream.ok()) return fail;
  // Block 0: its first half is the one-time Poly1305 key; the stream then sits at block 1.
  std::array<std::uint8_t, 64> block0{};
  const bool keyed = stream.apply(block0, block0);
  Digest32 tag{};
  const bool tagged =
      keyed && compute_tag(key, nonce, std::span(block0).first<32>(), context, ciphertext, tag);
  common::wipe(block0.data(), block0.size());
  const bool match = tagged && equal_32_ct(tag, stored_tag);
  common::wipe(tag.data(), tag.size());
  if (!match) return fail;

  auto plaintext = SecureBuffer::uninitialized(ciphertext.size());
  if (!stream.apply(ciphertext, plaintext.span())) return fail;  // plaintext wipes itself
  return plaintext;
}

ProtocolResult<common::Key32> open_key32(std::span<const std::uint8_t, 32> key,
                                         std::span<const std::uint8_t, 24> nonce,
                                         std::span<const std::uint8_t> sealed,
                                         std::span<const std::uint8_t> context) {
  auto opened = aead_open_ctx(key, nonce, sealed, context);
  if (!opened) return std::unexpected(opened.error());
  if (opened->size() != 32) return std::unexpected(ProtocolError::Decrypt);
  return common::Key32::adopt(std::move(*opened));
}

}  // namespace kova::protocol
