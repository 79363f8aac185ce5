#pragma once
// An OpenSSL algorithm fetched once per process. A provider lookup per use
// would cost more than a short hash or a small seal, and the algorithms never
// change. A fetch that failed (it allocates) is tried again at the next use
// rather than failing every use of the process.

#include <openssl/types.h>

#include <atomic>

namespace kova::common {

template <class T>
T* fetch_kept(std::atomic<T*>& kept, T* (*fetch)(OSSL_LIB_CTX*, const char*, const char*),
              void (*release)(T*), const char* name) noexcept {
  if (T* t = kept.load(std::memory_order_acquire)) return t;
  T* fetched = fetch(nullptr, name, nullptr);
  if (fetched == nullptr) return nullptr;
  T* expected = nullptr;
  if (!kept.compare_exchange_strong(expected, fetched, std::memory_order_acq_rel)) {
    release(fetched);  // another thread's fetch won
    return expected;
  }
  return fetched;
}

}  // namespace kova::common
