#include "kova/protocol/primitives.hpp"

#include <argon2.h>
#include <openssl/core_names.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/kdf.h>
#include <openssl/params.h>
#include <sodium.h>
#include <pthread.h>
#include <sys/mman.h>

#include <algorithm>
#include <atomic>
#include <climits>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <new>
#include <utility>

#include "kova/common/openssl_fetch.hpp"
#include "kova/common/platform.hpp"
#include "kova/common/secure_buffer.hpp"

namespace kova::protocol {

void ensure_sodium() noexcept {
  static std::once_flag once;
  // Without a working libsodium no key can be handled safely.
  std::call_once(once, [] {
    if (sodium_init() < 0) std::abort();
  });
}

namespace {

EVP_CIPHER* chacha20_cipher() noexcept {
  static std::atomic<EVP_CIPHER*> cipher{nullptr};
  return common::fetch_kept(cipher, EVP_CIPHER_fetch, EVP_CIPHER_free, "ChaCha20");
}
EVP_MAC* poly1305_mac() noexcept {
  static std::atomic<EVP_MAC*> mac{nullptr};
  return common::fetch_kept(mac, EVP_MAC_fetch, EVP_MAC_free, "POLY1305");
}
EVP_KDF* hkdf_kdf() noexcept {
  static std::atomic<EVP_KDF*> kdf{nullptr};
  return common::fetch_kept(kdf, EVP_KDF_fetch, EVP_KDF_free, "HKDF");
}

// EVP's update lengths are int; larger inputs go in slices.
constexpr std::size_t kSlice = std::size_t{1} << 30;

}  // namespace

std::optional<std::string_view> unsupported_algorithm() noexcept {
  // Through the fetches every use goes through, which this first call then keeps.
  using Fetched = bool (*)() noexcept;
  constexpr std::pair<std::string_view, Fetched> kAlgorithms[] = {
      {"SHA-256", []() noexcept { return common::sha256({}).has_value(); }},
      {"ChaCha20", []() noexcept { return chacha20_cipher() != nullptr; }},
      {"Poly1305", []() noexcept { return poly1305_mac() != nullptr; }},
      {"HKDF", []() noexcept { return hkdf_kdf() != nullptr; }},
  };
  std::optional<std::string_view> missing;
  for (const auto& [name, fetched] : kAlgorithms) {
    ERR_clear_error();
    if (!fetched() && ERR_GET_REASON(ERR_peek_last_error()) == ERR_R_UNSUPPORTED) {
      missing = name;
      break;
    }
  }
  ERR_clear_error();
  return missing;
}

XChaCha20::XChaCha20(std::span<const std::uint8_t, 32> key,
                     std::span<const std::uint8_t, 24> nonce) noexcept {
  hchacha20(subkey_, key, nonce.first<16>());
  std::copy(nonce.begin() + 16, nonce.end(), chacha_nonce_.begin() + 4);
}

XChaCha20::~XChaCha20() { common::wipe(subkey_.data(), subkey_.size()); }

bool XChaCha20::xor_from(std::uint32_t counter, std::span<const std::uint8_t> in,
                         std::span<std::uint8_t> out) noexcept {
  if (out.size() < in.size()) return false;
  if (in.empty()) return true;  // libsodium wants non-null pointers even for no bytes
  // A cipher context costs more to set up than a few blocks cost to compute;
  // in bulk OpenSSL's vector code is several times faster than libsodium's.
  constexpr std::size_t kFewBlocks = 256;
  if (in.size() <= kFewBlocks) {
    return crypto_stream_chacha20_ietf_xor_ic(out.data(), in.data(), in.size(),
                                              chacha_nonce_.data(), counter, subkey_.data()) == 0;
  }
  // EVP ChaCha20 IV: the 32-bit little-endian block counter, then the nonce.
  std::array<std::uint8_t, 16> iv;
  for (int i = 0; i < 4; ++i) iv[i] = static_cast<std::uint8_t>(counter >> (8 * i));
  std::copy(chacha_nonce_.begin(), chacha_nonce_.end(), iv.begin() + 4);
  const EVP_CIPHER* cipher = chacha20_cipher();
  EVP_CIPHER_CTX* ctx = cipher ? EVP_CIPHER_CTX_new() : nullptr;
  bool ok = ctx && EVP_EncryptInit_ex2(ctx, cipher, subkey_.data(), iv.data(), nullptr) == 1;
  for (std::size_t done = 0; ok && done < in.size();) {
    const std::size_t n = std::min(kSlice, in.size() - done);
    int written = 0;
    ok = EVP_EncryptUpdate(ctx, out.data() + done, &written, in.data() + done, static_cast<int>(n)) == 1 &&
         static_cast<std::size_t>(written) == n;
    done += n;
  }
  // Freeing resets the context, which clears its copy of the key and the partial block.
  EVP_CIPHER_CTX_free(ctx);
  return ok;
}

void poly1305_short(Poly1305Tag& tag, std::span<const std::uint8_t> bytes,
                    std::span<const std::uint8_t, 32> one_time_key) noexcept {
  ensure_sodium();
  crypto_onetimeauth_poly1305(tag.data(), bytes.data(), bytes.size(), one_time_key.data());
}

Poly1305::Poly1305(std::span<const std::uint8_t, 32> one_time_key) {
  EVP_MAC* mac = poly1305_mac();
  EVP_MAC_CTX* ctx = mac ? EVP_MAC_CTX_new(mac) : nullptr;
  if (ctx && EVP_MAC_init(ctx, one_time_key.data(), one_time_key.size(), nullptr) == 1) {
    ctx_ = ctx;
  } else {
    EVP_MAC_CTX_free(ctx);
  }
}

Poly1305::~Poly1305() { EVP_MAC_CTX_free(static_cast<EVP_MAC_CTX*>(ctx_)); }

bool Poly1305::update(std::span<const std::uint8_t> bytes) noexcept {
  if (!ctx_) return false;
  for (std::size_t done = 0; done < bytes.size();) {
    const std::size_t n = std::min(kSlice, bytes.size() - done);
    if (EVP_MAC_update(static_cast<EVP_MAC_CTX*>(ctx_), bytes.data() + done, n) != 1) return false;
    done += n;
  }
  return true;
}

bool Poly1305::finish(Poly1305Tag& tag) noexcept {
  if (!ctx_) return false;
  std::size_t len = 0;
  return EVP_MAC_final(static_cast<EVP_MAC_CTX*>(ctx_), tag.data(), &len, tag.size()) == 1 &&
         len == tag.size();
}

Digest32 sha256(std::span<const std::uint8_t> bytes) {
  const auto digest = common::sha256(bytes);
  if (!digest) throw std::bad_alloc();
  return *digest;
}

bool hkdf_sha256(std::span<const std::uint8_t> salt, std::span<const std::uint8_t> ikm,
                 std::span<const std::uint8_t> info, std::span<std::uint8_t> out) noexcept {
  EVP_KDF* kdf = hkdf_kdf();
  if (!kdf) return false;
  EVP_KDF_CTX* ctx = EVP_KDF_CTX_new(kdf);
  if (!ctx) return false;
  char digest[] = "SHA256";
  // OSSL_PARAM wants non-const pointers; the library only reads these.
  auto* salt_p = const_cast<std::uint8_t*>(salt.data());
  auto* ikm_p = const_cast<std::uint8_t*>(ikm.data());
  auto* info_p = const_cast<std::uint8_t*>(info.data());
  const OSSL_PARAM params[] = {
      OSSL_PARAM_construct_utf8_string(OSSL_KDF_PARAM_DIGEST, digest, 0),
      OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_SALT, salt_p, salt.size()),
      OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_KEY, ikm_p, ikm.size()),
      OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_INFO, info_p, info.size()),
      OSSL_PARAM_construct_end(),
  };
  const bool ok = EVP_KDF_derive(ctx, out.data(), out.size(), params) == 1;
  EVP_KDF_CTX_free(ctx);
  return ok;
}

void hchacha20(std::span<std::uint8_t, 32> out, std::span<const std::uint8_t, 32> key,
               std::span<const std::uint8_t, 16> input) noexcept {
  ensure_sodium();
  crypto_core_hchacha20(out.data(), input.data(), key.data(), nullptr);
}

bool equal_32_ct(std::span<const std::uint8_t, 32> a, std::span<const std::uint8_t, 32> b) noexcept {
  // Touches all 32 byte pairs and decides once; the comparison is opaque to the optimizer.
  return crypto_verify_32(a.data(), b.data()) == 0;
}

void random_bytes(std::span<std::uint8_t> out) noexcept {
  if (out.empty()) return;  // an empty span may carry a null pointer, which libsodium refuses
  ensure_sodium();
  randombytes_buf(out.data(), out.size());
}

namespace {

// Argon2 working memory in a mapping of its own, kept out of core dumps and
// faulted in by the lanes themselves as the first pass writes it: the kernel
// zeroes pages on every lane's thread at once, where pre-faulting zeroed all
// of it on one thread before the first pass (about 95 ms for 256 MiB). Huge
// pages are not asked for: on a virtual machine their first touch cost more
// kernel time than they saved in the passes. libargon2 wipes the memory
// before handing it back.

// How many lane threads the next run starts at once, and whether they could
// not all be had.
thread_local unsigned argon2_threads = 1;
thread_local bool argon2_threads_refused = false;

// Whether n threads can be alive at once, with the memory already mapped.
// libargon2 (before 20190702) does not wait for the lanes it started when a
// later one cannot start: they run on in its returned frame and crash the
// process. So they are tried first, each waiting on a lock until all are up;
// their stacks stay in the C library's cache for the lanes to take.
bool lane_threads_start(unsigned n) noexcept {
  pthread_mutex_t hold = PTHREAD_MUTEX_INITIALIZER;
  (void)::pthread_mutex_lock(&hold);
  const auto wait = [](void* m) -> void* {
    (void)::pthread_mutex_lock(static_cast<pthread_mutex_t*>(m));
    (void)::pthread_mutex_unlock(static_cast<pthread_mutex_t*>(m));
    return nullptr;
  };
  const std::unique_ptr<pthread_t[]> started(new (std::nothrow) pthread_t[n]);
  unsigned up = 0;
  while (started && up < n && ::pthread_create(&started[up], nullptr, wait, &hold) == 0) ++up;
  (void)::pthread_mutex_unlock(&hold);
  for (unsigned i = 0; i < up; ++i) (void)::pthread_join(started[i], nullptr);
  return up == n;
}

int map_argon2_memory(std::uint8_t** memory, std::size_t n) {
  *memory = nullptr;  // what libargon2 checks, whatever is returned
  void* p = ::mmap(nullptr, n, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (p == MAP_FAILED) return ARGON2_MEMORY_ALLOCATION_ERROR;
  if (argon2_threads > 1 && !lane_threads_start(argon2_threads)) {
    (void)::munmap(p, n);
    argon2_threads_refused = true;
    return ARGON2_MEMORY_ALLOCATION_ERROR;
  }
  common::platform::advise_no_dump(p, n);
  *memory = static_cast<std::uint8_t*>(p);
  return ARGON2_OK;
}

void unmap_argon2_memory(std::uint8_t* memory, std::size_t n) { (void)::munmap(memory, n); }

}  // namespace

std::expected<void, Argon2Failure> argon2id_hash(const Argon2idInput& in,
                                                 std::span<std::uint8_t> out) noexcept {
  constexpr auto kMax = std::size_t{UINT32_MAX};
  if (in.password.size() > kMax || in.salt.size() > kMax || in.secret.size() > kMax ||
      in.associated_data.size() > kMax || out.size() > kMax) {
    return std::unexpected(Argon2Failure::Refused);
  }
  argon2_context ctx{};
  ctx.out = out.data();
  ctx.outlen = static_cast<std::uint32_t>(out.size());
  // libargon2 takes non-const pointers but only writes them under the
  // ARGON2_FLAG_CLEAR_* flags, which stay off.
  ctx.pwd = const_cast<std::uint8_t*>(in.password.data());
  ctx.pwdlen = static_cast<std::uint32_t>(in.password.size());
  ctx.salt = const_cast<std::uint8_t*>(in.salt.data());
  ctx.saltlen = static_cast<std::uint32_t>(in.salt.size());
  ctx.secret = in.secret.empty() ? nullptr : const_cast<std::uint8_t*>(in.secret.data());
  ctx.secretlen = static_cast<std::uint32_t>(in.secret.size());
  ctx.ad = in.associated_data.empty() ? nullptr : const_cast<std::uint8_t*>(in.associated_data.data());
  ctx.adlen = static_cast<std::uint32_t>(in.associated_data.size());
  ctx.t_cost = in.iterations;
  ctx.m_cost = in.memory_kib;
  ctx.lanes = in.parallelism;
  ctx.threads = in.parallelism;
  ctx.version = in.version;
  ctx.allocate_cbk = map_argon2_memory;
  ctx.free_cbk = unmap_argon2_memory;
  ctx.flags = ARGON2_DEFAULT_FLAGS;
  argon2_threads = ctx.threads;
  argon2_threads_refused = false;
  int rc = argon2_ctx(&ctx, Argon2_id);
  // A process limit (RLIMIT_NPROC, a cgroup's pids.max, the address space
  // for their stacks) refused the lanes' threads: they take turns on this
  // one, which starts none. Refused before any lane started, the memory is
  // handed back; refused later (another process took the room meanwhile),
  // libargon2 keeps the mapping its started lanes may still write to.
  if ((argon2_threads_refused || rc == ARGON2_THREAD_FAIL) && ctx.threads > 1) {
    argon2_threads = ctx.threads = 1;
    rc = argon2_ctx(&ctx, Argon2_id);
  }
  if (rc == ARGON2_OK) return {};
  common::wipe(out.data(), out.size());
  return std::unexpected(rc == ARGON2_MEMORY_ALLOCATION_ERROR ? Argon2Failure::NoMemory
                                                              : Argon2Failure::Refused);
}

}  // namespace kova::protocol
