#pragma once
// Thin wrappers over the cryptographic libraries, kept in one place so the
// choice of implementation stays visible: OpenSSL libcrypto (EVP) for the bulk
// primitives, libsodium for HChaCha20, the few-block and short-input cases
// (no context setup), constant-time comparison and random bytes, libargon2 for
// Argon2id. Nothing here implements a primitive itself.

#include <array>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string_view>

#include "kova/common/sha256.hpp"

namespace kova::protocol {

using Digest32 = common::Sha256Digest;
using Poly1305Tag = std::array<std::uint8_t, 16>;

// Idempotent; every wrapper below that needs libsodium calls it.
void ensure_sodium() noexcept;

// The first of the libcrypto algorithms used here (SHA-256, ChaCha20, Poly1305,
// HKDF) that no loaded provider offers, as its name; nullopt when all are
// offered. Without it, a configuration that loads no default provider would
// read as a lack of memory at the algorithm's first use. A fetch that fails
// for want of memory counts as offered: its use tries again.
[[nodiscard]] std::optional<std::string_view> unsupported_algorithm() noexcept;

// XChaCha20 under one key and nonce: the HChaCha20 subkey is derived once
// and wiped on destruction. Every call starts at a given 32-bit block counter.
class XChaCha20 {
 public:
  XChaCha20(std::span<const std::uint8_t, 32> key, std::span<const std::uint8_t, 24> nonce) noexcept;
  ~XChaCha20();
  XChaCha20(const XChaCha20&) = delete;
  XChaCha20& operator=(const XChaCha20&) = delete;

  // out = in XOR the key stream from block `counter` on; in and out may be the
  // same memory. False when the library fails or out is too short.
  [[nodiscard]] bool xor_from(std::uint32_t counter, std::span<const std::uint8_t> in,
                              std::span<std::uint8_t> out) noexcept;

 private:
  std::array<std::uint8_t, 32> subkey_;
  // ChaCha20's 96-bit nonce: 4 zero bytes, then the last 8 bytes of the extended nonce.
  std::array<std::uint8_t, 12> chacha_nonce_{};
};

// Poly1305 of one short contiguous input through libsodium: no EVP context to
// set up, which dominates for a wrapped key or a small value.
void poly1305_short(Poly1305Tag& tag, std::span<const std::uint8_t> bytes,
                    std::span<const std::uint8_t, 32> one_time_key) noexcept;

// One-shot-key Poly1305 (RFC 8439) as an EVP MAC, for bulk input in pieces.
class Poly1305 {
 public:
  explicit Poly1305(std::span<const std::uint8_t, 32> one_time_key);
  ~Poly1305();
  Poly1305(const Poly1305&) = delete;
  Poly1305& operator=(const Poly1305&) = delete;

  [[nodiscard]] bool update(std::span<const std::uint8_t> bytes) noexcept;
  [[nodiscard]] bool finish(Poly1305Tag& tag) noexcept;
  [[nodiscard]] bool ok() const noexcept { return ctx_ != nullptr; }

 private:
  void* ctx_ = nullptr;  // EVP_MAC_CTX
};

// SHA-256 through common::sha256. A library failure (it can only fail to
// allocate) throws std::bad_alloc, as running out of memory does anywhere.
[[nodiscard]] Digest32 sha256(std::span<const std::uint8_t> bytes);

// HKDF-SHA256 (RFC 5869) extract-and-expand into out. False when the library fails.
[[nodiscard]] bool hkdf_sha256(std::span<const std::uint8_t> salt, std::span<const std::uint8_t> ikm,
                               std::span<const std::uint8_t> info,
                               std::span<std::uint8_t> out) noexcept;

// HChaCha20 of key and the 16-byte input.
void hchacha20(std::span<std::uint8_t, 32> out, std::span<const std::uint8_t, 32> key,
               std::span<const std::uint8_t, 16> input) noexcept;

// Constant-time equality of two 32-byte values.
[[nodiscard]] bool equal_32_ct(std::span<const std::uint8_t, 32> a,
                               std::span<const std::uint8_t, 32> b) noexcept;

void random_bytes(std::span<std::uint8_t> out) noexcept;

// Argon2id with every input of the full libargon2 context: one lane per unit
// of parallelism, each on a thread of its own. Where a process limit refuses
// those threads the lanes run on the calling thread instead, with the same
// output (it depends on the lanes, not on the threads that fill them).
struct Argon2idInput {
  std::span<const std::uint8_t> password;
  std::span<const std::uint8_t> salt;
  std::span<const std::uint8_t> secret;
  std::span<const std::uint8_t> associated_data;
  std::uint32_t memory_kib;
  std::uint32_t iterations;
  std::uint32_t parallelism;
  std::uint32_t version;
};
// Refused: libargon2 refuses the inputs. NoMemory: the working memory could
// not be had, which says nothing of the inputs.
enum class Argon2Failure : std::uint8_t { Refused, NoMemory };
[[nodiscard]] std::expected<void, Argon2Failure> argon2id_hash(const Argon2idInput& input,
                                                               std::span<std::uint8_t> out) noexcept;

}  // namespace kova::protocol
