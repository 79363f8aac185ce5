// Built as objects of their own and linked into a test program whole, never
// from an archive: the replacements must be in the program whether or not a
// test refers to them, and in no program that does not ask for them.

#include "kova/testing/freed_blocks.hpp"

#include <malloc.h>
#include <string.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <new>

#include "kova/common/sanitizers.hpp"

// The C library's own free, for a replacement of free() that only looks.
// AddressSanitizer's free() is the one every block must go back to there.
#if defined(__GLIBC__) && !defined(KOVA_ASAN)
#define KOVA_REPLACES_FREE 1
extern "C" void __libc_free(void* p) noexcept;
#else
#define KOVA_REPLACES_FREE 0
#endif

namespace kova::testing::freed_blocks {
namespace {

struct Scan {
  std::atomic<bool> on{false};
  std::atomic<bool> of_free{false};
  std::string_view marker;
  std::atomic<std::size_t> blocks{0};
};
Scan g_scan;

struct Watch {
  const void* block = nullptr;
  std::size_t size = 0;
  unsigned char byte = 0;
  WatchedBlock seen{false, 0};
};
Watch g_watch;

void inspect(void* p, Frees by) noexcept {
  if (p == nullptr) return;
  if (by == Frees::OfDelete && p == g_watch.block) {
    const auto* bytes = static_cast<const unsigned char*>(p);
    g_watch.seen = {true, static_cast<std::size_t>(
                              std::count(bytes, bytes + g_watch.size, g_watch.byte))};
  }
  if (!g_scan.on.load(std::memory_order_acquire)) return;
  if (by == Frees::AlsoOfFree && !g_scan.of_free.load(std::memory_order_relaxed)) return;
  const std::string_view m = g_scan.marker;
  if (::memmem(p, ::malloc_usable_size(p), m.data() + 1, m.size() - 1) != nullptr)
    g_scan.blocks.fetch_add(1, std::memory_order_relaxed);
}

void release(void* p) noexcept {
  inspect(p, Frees::OfDelete);
#if KOVA_REPLACES_FREE
  __libc_free(p);  // seen already
#else
  std::free(p);
#endif
}

}  // namespace

bool sees_free() noexcept { return KOVA_REPLACES_FREE != 0; }

void start_scan(std::string_view marker, Frees frees) noexcept {
  g_scan.marker = marker;
  g_scan.blocks.store(0, std::memory_order_relaxed);
  g_scan.of_free.store(frees == Frees::AlsoOfFree, std::memory_order_relaxed);
  g_scan.on.store(true, std::memory_order_release);
}

std::size_t stop_scan() noexcept {
  g_scan.on.store(false, std::memory_order_release);
  return g_scan.blocks.load(std::memory_order_relaxed);
}

void watch_block(const void* block, std::size_t size, unsigned char byte) noexcept {
  g_watch = {block, size, byte, {false, 0}};
}

WatchedBlock watched_block() noexcept { return g_watch.seen; }

}  // namespace kova::testing::freed_blocks

namespace {
void* allocate(std::size_t n) noexcept { return std::malloc(n == 0 ? 1 : n); }
void* allocate_or_throw(std::size_t n) {
  if (void* p = allocate(n)) return p;
  throw std::bad_alloc();
}
using kova::testing::freed_blocks::release;
}  // namespace

#if KOVA_REPLACES_FREE
extern "C" void free(void* p) noexcept {
  kova::testing::freed_blocks::inspect(p, kova::testing::freed_blocks::Frees::AlsoOfFree);
  __libc_free(p);
}
#endif

// Every unaligned form, so that no block is allocated by one allocator and freed by
// another (the sanitizers' own forms would pair with their free()).
void* operator new(std::size_t n) { return allocate_or_throw(n); }
void* operator new[](std::size_t n) { return allocate_or_throw(n); }
void* operator new(std::size_t n, const std::nothrow_t&) noexcept { return allocate(n); }
void* operator new[](std::size_t n, const std::nothrow_t&) noexcept { return allocate(n); }
void operator delete(void* p) noexcept { release(p); }
void operator delete[](void* p) noexcept { release(p); }
void operator delete(void* p, std::size_t) noexcept { release(p); }
void operator delete[](void* p, std::size_t) noexcept { release(p); }
void operator delete(void* p, const std::nothrow_t&) noexcept { release(p); }
void operator delete[](void* p, const std::nothrow_t&) noexcept { release(p); }
