#pragma once
// SHA-256 through OpenSSL EVP, the one wrapper every layer hashes with. The
// algorithm is fetched once per process and a fresh state set up once per thread,
// and a context is reused from one message to the next, restarted by copying
// that state in: many small inputs cost no provider lookup, no engine query
// and no context allocation per hash (OpenSSL 3.0 still allocates the digest state).

#include <array>
#include <cstdint>
#include <optional>
#include <span>

namespace kova::common {

using Sha256Digest = std::array<std::uint8_t, 32>;

// Incremental SHA-256. finish() starts a new message on the same context; the
// state is wiped on destruction. OpenSSL fails here only when it cannot
// allocate: the object then stays failed and the message under way (or, when
// only the restart after a digest failed, the next one) finishes as nullopt.
class Sha256 {
 public:
  Sha256() noexcept;
  ~Sha256();
  Sha256(Sha256&& other) noexcept;
  Sha256& operator=(Sha256&& other) noexcept;
  Sha256(const Sha256&) = delete;
  Sha256& operator=(const Sha256&) = delete;

  void update(std::span<const std::uint8_t> bytes) noexcept;
  // The digest of everything updated since construction or the last finish();
  // nullopt when the library failed at any step.
  [[nodiscard]] std::optional<Sha256Digest> finish() noexcept;
  // False once failed: nothing more it hashes will finish.
  [[nodiscard]] bool ok() const noexcept { return ctx_ != nullptr; }

 private:
  void drop() noexcept;  // frees the context (wiping its state) and marks the object failed
  void* ctx_ = nullptr;  // EVP_MD_CTX, or null once failed
};

// One-shot SHA-256 over a context kept per thread; nullopt as finish().
[[nodiscard]] std::optional<Sha256Digest> sha256(std::span<const std::uint8_t> bytes) noexcept;
// The same over a message held in two parts, first then second, on the same
// per-thread context (a header built apart from the body it precedes).
[[nodiscard]] std::optional<Sha256Digest> sha256(std::span<const std::uint8_t> first,
                                                 std::span<const std::uint8_t> second) noexcept;

}  // namespace kova::common
