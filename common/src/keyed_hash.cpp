#include "kova/common/keyed_hash.hpp"

#include <sodium.h>

#include <array>
#include <cstdlib>
#include <cstring>

namespace kova::common {
namespace {

// Drawn once, for the keyed hash and apart for the salt.
struct Keys {
  std::array<std::uint8_t, crypto_shorthash_KEYBYTES> hash;
  std::uint64_t salt;
};

Keys draw_keys() noexcept {
  // sodium_init is idempotent and thread-safe; it fails only where the system
  // gives no randomness, where nothing of the program can run safely anyway.
  if (sodium_init() < 0) std::abort();
  Keys keys;
  randombytes_buf(keys.hash.data(), keys.hash.size());
  randombytes_buf(&keys.salt, sizeof keys.salt);
  return keys;
}

const Keys& process_keys() noexcept {
  static const Keys keys = draw_keys();
  return keys;
}

}  // namespace

std::uint64_t keyed_hash(std::span<const std::uint8_t> bytes) noexcept {
  std::array<std::uint8_t, crypto_shorthash_BYTES> out;
  crypto_shorthash(out.data(), bytes.data(), bytes.size(), process_keys().hash.data());
  std::uint64_t v;
  static_assert(sizeof v == out.size());
  std::memcpy(&v, out.data(), sizeof v);
  return v;
}

std::uint64_t keyed_hash(std::string_view text) noexcept {
  return keyed_hash({reinterpret_cast<const std::uint8_t*>(text.data()), text.size()});
}

std::uint64_t hash_salt() noexcept { return process_keys().salt; }

}  // namespace kova::common
