#pragma once
// A 64-bit hash of bytes under a key drawn once per process (SipHash-2-4,
// libsodium's short-input hash), for tables whose keys come from input: a
// vault may be hostile, and it cannot line its keys up on one slot without
// knowing the key.

#include <cstdint>
#include <span>
#include <string_view>

namespace kova::common {

[[nodiscard]] std::uint64_t keyed_hash(std::span<const std::uint8_t> bytes) noexcept;
[[nodiscard]] std::uint64_t keyed_hash(std::string_view text) noexcept;

// 64 bits of that key, for keys that are digests already: their bits cannot
// be chosen, only ground for, and mixed with a value the input does not know
// no grinding can aim them at one slot.
[[nodiscard]] std::uint64_t hash_salt() noexcept;

}  // namespace kova::common
