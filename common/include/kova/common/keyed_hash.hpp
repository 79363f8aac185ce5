#pragma once
// A 64-bit hash of bytes under a key drawn once per process (SipHash-2-4,
// libsodium's short-input hash), for tables whose keys come from input: a
// vault may be hostile, and it cannot line its keys up on one slot without
// knowing the key.

#include <cstddef>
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

// For tables keyed by integers from input (op counters and actor numbers):
// the identity hash that std::hash gives them lets an input pick keys that are
// all multiples of the table's bucket count. Salted, then mixed so that every
// bit of the key moves every bit of the slot (the SplitMix64 finalizer).
struct SaltedIntHash {
  std::uint64_t salt = hash_salt();
  std::size_t operator()(std::uint64_t key) const noexcept {
    std::uint64_t z = key ^ salt;
    z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9u;
    z = (z ^ (z >> 27)) * 0x94d049bb133111ebu;
    return static_cast<std::size_t>(z ^ (z >> 31));
  }
};

}  // namespace kova::common
