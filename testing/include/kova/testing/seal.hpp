#pragma once
// The sealing side of the context-bound AEAD and of the singleton blob
// envelope, for building test vaults. The tool itself never seals.

#include <cstdint>
#include <array>
#include <string_view>
#include <span>
#include <vector>

#include "kova/protocol/envelope.hpp"
#include "kova/protocol/primitives.hpp"
#include "kova/protocol/types.hpp"

namespace kova::testing {

using Bytes = std::vector<std::uint8_t>;

// ciphertext ‖ 32-byte tag, the exact inverse of protocol::aead_open_ctx.
[[nodiscard]] Bytes seal_ctx(std::span<const std::uint8_t, 32> key,
                             std::span<const std::uint8_t, 24> nonce,
                             std::span<const std::uint8_t> plaintext,
                             std::span<const std::uint8_t> context);

// Random bytes for keys, nonces and ids. After seed_random(seed) the bytes
// are a fixed function of the seed, so tools can write reproducible vaults.
void fill_random(std::span<std::uint8_t> out);
void seed_random(std::uint64_t seed);

[[nodiscard]] protocol::Nonce24 random_nonce();
template <std::size_t N>
[[nodiscard]] std::array<std::uint8_t, N> random_array() {
  std::array<std::uint8_t, N> out;
  fill_random(out);
  return out;
}

// A whole singleton blob file of the kind and format version: header, nonce,
// sealed length and sealed value.
[[nodiscard]] Bytes seal_singleton_blob(const protocol::SingletonKind& kind,
                                        protocol::FormatVersion version,
                                        std::span<const std::uint8_t, 32> subkey,
                                        const protocol::AccountHash& account_hash,
                                        std::span<const std::uint8_t> plaintext);

[[nodiscard]] inline std::span<const std::uint8_t> bytes_of(std::string_view text) {
  return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

}  // namespace kova::testing
