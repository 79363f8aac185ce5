#pragma once
// Incremental SHA-256 over OpenSSL EVP, owning its context.

#include <openssl/evp.h>

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>

namespace kova::format {

class Sha256Stream {
 public:
  // nullopt when OpenSSL cannot set up the digest.
  [[nodiscard]] static std::optional<Sha256Stream> start() noexcept {
    Sha256Stream s;
    s.ctx_.reset(EVP_MD_CTX_new());
    if (!s.ctx_ || EVP_DigestInit_ex(s.ctx_.get(), EVP_sha256(), nullptr) != 1) return std::nullopt;
    return s;
  }
  [[nodiscard]] bool update(std::span<const std::uint8_t> bytes) noexcept {
    return EVP_DigestUpdate(ctx_.get(), bytes.data(), bytes.size()) == 1;
  }
  [[nodiscard]] std::optional<std::array<std::uint8_t, 32>> finish() noexcept {
    std::array<std::uint8_t, 32> out{};
    unsigned int len = 0;
    if (EVP_DigestFinal_ex(ctx_.get(), out.data(), &len) != 1 || len != out.size())
      return std::nullopt;
    return out;
  }

 private:
  struct Free {
    void operator()(EVP_MD_CTX* c) const noexcept { EVP_MD_CTX_free(c); }
  };
  Sha256Stream() = default;
  std::unique_ptr<EVP_MD_CTX, Free> ctx_;
};

}  // namespace kova::format
