#include "kova/common/sha256.hpp"

#include <openssl/evp.h>

#include <atomic>
#include <utility>

#include "kova/common/openssl_fetch.hpp"

namespace kova::common {

namespace {

const EVP_MD* sha256_md() noexcept {
  static std::atomic<EVP_MD*> md{nullptr};
  return fetch_kept(md, EVP_MD_fetch, EVP_MD_free, "SHA256");
}

// The state every message starts from, set up once per thread and only read
// after that. Copying it into a used context is the cheapest way EVP offers to
// start the next message: re-initialising also asks for an engine and runs the
// library's init checks each time. One per thread, as OpenSSL does not promise
// that several threads may copy from one context at once. A setup that failed
// is tried again at the next use.
const EVP_MD_CTX* fresh_state() noexcept {
  struct Fresh {
    EVP_MD_CTX* ctx = nullptr;
    ~Fresh() { EVP_MD_CTX_free(std::exchange(ctx, nullptr)); }
  };
  thread_local Fresh fresh;
  if (fresh.ctx == nullptr) {
    const EVP_MD* md = sha256_md();
    EVP_MD_CTX* made = md ? EVP_MD_CTX_new() : nullptr;
    if (made == nullptr || EVP_DigestInit_ex2(made, md, nullptr) != 1) {
      EVP_MD_CTX_free(made);
      return nullptr;
    }
    fresh.ctx = made;
  }
  return fresh.ctx;
}

EVP_MD_CTX* as_ctx(void* p) noexcept { return static_cast<EVP_MD_CTX*>(p); }

// Sets ctx to the start of a message; OpenSSL wipes the state it replaces.
bool restart(EVP_MD_CTX* ctx) noexcept {
  const EVP_MD_CTX* fresh = fresh_state();
  return fresh != nullptr && EVP_MD_CTX_copy_ex(ctx, fresh) == 1;
}

}  // namespace

Sha256::Sha256() noexcept {
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  if (ctx && restart(ctx)) {
    ctx_ = ctx;
  } else {
    EVP_MD_CTX_free(ctx);
  }
}

Sha256::~Sha256() { drop(); }

Sha256::Sha256(Sha256&& other) noexcept : ctx_(std::exchange(other.ctx_, nullptr)) {}

Sha256& Sha256::operator=(Sha256&& other) noexcept {
  if (this != &other) {
    drop();
    ctx_ = std::exchange(other.ctx_, nullptr);
  }
  return *this;
}

void Sha256::drop() noexcept { EVP_MD_CTX_free(as_ctx(std::exchange(ctx_, nullptr))); }

void Sha256::update(std::span<const std::uint8_t> bytes) noexcept {
  // A failed call poisons the object so finish() cannot return a wrong digest.
  if (ctx_ && EVP_DigestUpdate(as_ctx(ctx_), bytes.data(), bytes.size()) != 1) drop();
}

std::optional<Sha256Digest> Sha256::finish() noexcept {
  Sha256Digest out{};
  unsigned int len = 0;
  if (!ctx_ || EVP_DigestFinal_ex(as_ctx(ctx_), out.data(), &len) != 1 || len != out.size()) {
    drop();
    return std::nullopt;
  }
  // The finished state is wiped as the fresh one replaces it, so no input (a
  // key, for the AEAD tags) lingers in a context kept for the next message.
  // A fresh state that cannot be had costs the next message, not this digest:
  // freeing the context wipes the finished state all the same.
  if (!restart(as_ctx(ctx_))) drop();
  return out;
}

std::optional<Sha256Digest> sha256(std::span<const std::uint8_t> bytes) noexcept {
  return sha256(bytes, {});
}

std::optional<Sha256Digest> sha256(std::span<const std::uint8_t> first,
                                   std::span<const std::uint8_t> second) noexcept {
  thread_local Sha256 hasher;
  // A context lost to an allocation failure is set up again for this message,
  // so one failure does not stick to the thread.
  if (!hasher.ok()) hasher = Sha256();
  hasher.update(first);
  if (!second.empty()) hasher.update(second);
  return hasher.finish();
}

}  // namespace kova::common
