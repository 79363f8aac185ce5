#pragma once
// libcrypto's own allocations made to fail on demand, for tests that show a
// library short of memory told apart from a value that does not decrypt.
// Header-only, so that every test program can use it whatever it links.

#include <openssl/crypto.h>

#include <cstddef>
#include <cstdlib>

namespace kova::testing {

// How many more of libcrypto's allocations on this thread succeed; every one
// fails at 0, and none while it is below 0.
inline thread_local long libcrypto_allocations_left = -1;
// How many of them failed on this thread.
inline thread_local long libcrypto_allocations_refused = 0;

namespace detail {

inline bool libcrypto_allocation_refused(std::size_t size) noexcept {
  if (size == 0 || libcrypto_allocations_left < 0) return false;  // a zero-size realloc frees
  if (libcrypto_allocations_left == 0) {
    ++libcrypto_allocations_refused;
    return true;
  }
  --libcrypto_allocations_left;
  return false;
}

}  // namespace detail

// Puts libcrypto's allocations under libcrypto_allocations_left. libcrypto
// takes this only before it first allocates in the process: false after that,
// so it is done first thing in a process of its own.
[[nodiscard]] inline bool govern_libcrypto_allocations() noexcept {
  return CRYPTO_set_mem_functions(
             [](std::size_t size, const char*, int) -> void* {
               return detail::libcrypto_allocation_refused(size) ? nullptr : std::malloc(size);
             },
             [](void* p, std::size_t size, const char*, int) -> void* {
               return detail::libcrypto_allocation_refused(size) ? nullptr : std::realloc(p, size);
             },
             [](void* p, const char*, int) { std::free(p); }) == 1;
}

}  // namespace kova::testing
