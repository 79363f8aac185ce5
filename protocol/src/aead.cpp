#include "kova/protocol/aead.hpp"

#include <algorithm>
#include <array>
#include <new>
#include <optional>

#include "kova/common/byte_cursor.hpp"
#include "kova/protocol/primitives.hpp"

namespace kova::protocol {

namespace {

using common::SecureBuffer;

// The primitives fail only when libcrypto cannot allocate (a fetch, a context,
// its set-up): that throws std::bad_alloc, as our own allocations do, and is
// never read as a value that does not open.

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
  const auto context_len = u64le(context.size());
  const auto cipher_len = u64le(ciphertext.size());
  Poly1305Tag poly_tag{};
  constexpr std::size_t kShortInput = 512;
  if (context.size() + ciphertext.size() <= kShortInput) {
    // Wrapped keys and small values: the whole MAC input in one buffer, one call.
    std::array<std::uint8_t, kShortInput + 2 * 15 + 16> input;
    std::size_t used = 0;
    for (const auto part : {context, pad16(context.size()), ciphertext, pad16(ciphertext.size()),
                            std::span<const std::uint8_t>(context_len),
                            std::span<const std::uint8_t>(cipher_len)}) {
      std::copy(part.begin(), part.end(), input.begin() + used);
      used += part.size();
    }
    poly1305_short(poly_tag, std::span(input).first(used), one_time_key);
  } else {
    Poly1305 mac(one_time_key);
    if (!mac.update(context) || !mac.update(pad16(context.size())) || !mac.update(ciphertext) ||
        !mac.update(pad16(ciphertext.size())) || !mac.update(context_len) ||
        !mac.update(cipher_len) || !mac.finish(poly_tag)) {
      return false;
    }
  }
  std::array<std::uint8_t, 4> context_len_be;
  common::store_u32be(context_len_be.data(), static_cast<std::uint32_t>(context.size()));
  // Contexts are short: the whole hash input in one buffer, one update instead
  // of five small copies into the hash's block buffer.
  constexpr std::size_t kInlineContext = 256;
  std::optional<common::Sha256Digest> digest;
  if (context.size() <= kInlineContext) {
    std::array<std::uint8_t, 32 + 24 + 4 + kInlineContext + 16> input;
    auto* at = std::copy(key.begin(), key.end(), input.begin());
    at = std::copy(nonce.begin(), nonce.end(), at);
    at = std::copy(context_len_be.begin(), context_len_be.end(), at);
    at = std::copy(context.begin(), context.end(), at);
    at = std::copy(poly_tag.begin(), poly_tag.end(), at);
    const auto used = static_cast<std::size_t>(at - input.begin());
    digest = common::sha256(std::span(input).first(used));
    common::wipe(input.data(), used);
  } else {
    common::Sha256 h;
    h.update(key);
    h.update(nonce);
    h.update(context_len_be);
    h.update(context);
    h.update(poly_tag);
    digest = h.finish();
  }
  common::wipe(poly_tag.data(), poly_tag.size());
  if (!digest) return false;
  tag = *digest;
  return true;
}

// Checks the sizes and the tag; returns the ciphertext when it matches. Block 0
// of the stream keys Poly1305; the content starts at block 1.
std::optional<std::span<const std::uint8_t>> verify_sealed(std::span<const std::uint8_t, 32> key,
                                                           std::span<const std::uint8_t, 24> nonce,
                                                           std::span<const std::uint8_t> sealed,
                                                           std::span<const std::uint8_t> context,
                                                           XChaCha20& stream) {
  if (context.size() > kMaxContextSize || sealed.size() < kSealedTagSize) return std::nullopt;
  const auto ciphertext = sealed.first(sealed.size() - kSealedTagSize);
  const auto stored_tag = sealed.last<kSealedTagSize>();
  if (ciphertext.size() > kMaxSealedPlaintext) return std::nullopt;
  // The first half of block 0 is the one-time Poly1305 key.
  std::array<std::uint8_t, 64> block0{};
  const bool keyed = stream.xor_from(0, block0, block0);
  Digest32 tag{};
  const bool tagged =
      keyed && compute_tag(key, nonce, std::span(block0).first<32>(), context, ciphertext, tag);
  common::wipe(block0.data(), block0.size());
  const bool match = tagged && equal_32_ct(tag, stored_tag);
  common::wipe(tag.data(), tag.size());
  if (!tagged) throw std::bad_alloc();
  if (!match) return std::nullopt;
  return ciphertext;
}

}  // namespace

ProtocolResult<SecureBuffer> aead_open_ctx(std::span<const std::uint8_t, 32> key,
                                           std::span<const std::uint8_t, 24> nonce,
                                           std::span<const std::uint8_t> sealed,
                                           std::span<const std::uint8_t> context) {
  XChaCha20 stream(key, nonce);
  const auto ciphertext = verify_sealed(key, nonce, sealed, context, stream);
  if (!ciphertext) return std::unexpected(ProtocolError::Decrypt);
  auto plaintext = SecureBuffer::uninitialized(ciphertext->size());
  // On failure the partial plaintext wipes itself.
  if (!stream.xor_from(1, *ciphertext, plaintext.span())) throw std::bad_alloc();
  return plaintext;
}

ProtocolResult<std::span<std::uint8_t>> aead_open_in_place(std::span<const std::uint8_t, 32> key,
                                                           std::span<const std::uint8_t, 24> nonce,
                                                           std::span<std::uint8_t> sealed,
                                                           std::span<const std::uint8_t> context) {
  XChaCha20 stream(key, nonce);
  const auto ciphertext = verify_sealed(key, nonce, sealed, context, stream);
  if (!ciphertext) return std::unexpected(ProtocolError::Decrypt);
  const auto plaintext = sealed.first(ciphertext->size());
  if (!stream.xor_from(1, plaintext, plaintext)) {
    common::wipe(plaintext.data(), plaintext.size());  // part key stream, part plaintext
    throw std::bad_alloc();
  }
  return plaintext;
}

ProtocolResult<common::Key32> open_key32(std::span<const std::uint8_t, 32> key,
                                         std::span<const std::uint8_t, 24> nonce,
                                         std::span<const std::uint8_t> sealed,
                                         std::span<const std::uint8_t> context) {
  XChaCha20 stream(key, nonce);
  const auto ciphertext = verify_sealed(key, nonce, sealed, context, stream);
  if (!ciphertext || ciphertext->size() != 32) return std::unexpected(ProtocolError::Decrypt);
  // Straight into locked memory: the key never passes through an ordinary buffer.
  common::Key32 opened;
  if (!stream.xor_from(1, *ciphertext, opened.span())) throw std::bad_alloc();
  return opened;
}

}  // namespace kova::protocol
