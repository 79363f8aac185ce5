#include "kova/common/secure_buffer.hpp"

#include <sodium.h>
#include <sys/mman.h>
#include <unistd.h>

#include "kova/common/platform.hpp"
#include "kova/common/sanitizers.hpp"
#ifdef KOVA_ASAN
#include <sanitizer/asan_interface.h>
#endif

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <memory>
#include <mutex>
#include <new>
#include <utility>

namespace kova::common {

void wipe(void* p, std::size_t n) noexcept {
  if (p != nullptr && n != 0) sodium_memzero(p, n);
}

void wipe_string(std::string& s) noexcept {
  s.resize(s.capacity());  // within capacity: no allocation, so no throw
  wipe(s.data(), s.size());
  s.clear();
}

namespace {

struct Block {
  std::uint8_t* data = nullptr;
  std::size_t capacity = 0;
};

std::size_t page_size() noexcept {
  static const std::size_t size = static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
  return size;
}

// Large buffers (attachment plaintexts up to 64 MiB) get their own mapping:
// huge pages take thousands of page faults off every fresh buffer, and the
// memory goes back to the system at release instead of lingering in the heap.
constexpr std::size_t kMappedBytes = std::size_t{4} << 20;

bool is_mapped(std::size_t capacity) noexcept { return capacity >= kMappedBytes; }

// Fresh pages of our own, zero-filled by the kernel.
std::uint8_t* map_anonymous(std::size_t n) {
  void* p = ::mmap(nullptr, n, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (p == MAP_FAILED) throw std::bad_alloc();
  return static_cast<std::uint8_t*>(p);
}

std::uint8_t* map_unlocked(std::size_t n) {
  std::uint8_t* p = map_anonymous(n);
  platform::advise_huge_pages(p, n);
  return p;
}

// Locked memory comes in whole pages of our own: mlock and MADV_DONTDUMP work
// on pages, and unlocking one buffer must never unlock a neighbour that shares
// its page.
std::uint8_t* map_locked_pages(std::size_t length) {
  std::uint8_t* p = map_anonymous(length);
  // Refused beyond RLIMIT_MEMLOCK; the pages are still marked not to be dumped.
  (void)sodium_mlock(p, length);
  return p;
}

// Free slots are poisoned in sanitizer builds, so a key used after its release
// is still caught although the memory never goes back to the allocator.
void poison_slot([[maybe_unused]] std::uint8_t* slot, [[maybe_unused]] std::size_t n) noexcept {
#ifdef KOVA_ASAN
  __asan_poison_memory_region(slot, n);
#endif
}
void unpoison_slot([[maybe_unused]] std::uint8_t* slot, [[maybe_unused]] std::size_t n) noexcept {
#ifdef KOVA_ASAN
  __asan_unpoison_memory_region(slot, n);
#endif
}

// Keys are small and made per note: mapping and locking a page for each costs
// tens of microseconds, so they share locked pages that are kept for the life
// of the process. A free slot holds only the link to the next free slot.
constexpr std::size_t kSlotSize = 64;

struct SlotPool {
  std::mutex mutex;
  std::uint8_t* free_head = nullptr;
};
constinit SlotPool g_slots;  // trivially destructible: usable until the very end

std::uint8_t* take_slot() {
  std::lock_guard lock(g_slots.mutex);
  if (g_slots.free_head == nullptr) {
    const std::size_t page = page_size();
    std::uint8_t* fresh = map_locked_pages(page);
    for (std::size_t at = page; at >= kSlotSize; at -= kSlotSize) {
      std::memcpy(fresh + at - kSlotSize, &g_slots.free_head, sizeof(std::uint8_t*));
      g_slots.free_head = fresh + at - kSlotSize;
      poison_slot(g_slots.free_head, kSlotSize);
    }
  }
  std::uint8_t* slot = g_slots.free_head;
  unpoison_slot(slot, kSlotSize);
  std::memcpy(&g_slots.free_head, slot, sizeof(std::uint8_t*));
  std::memset(slot, 0, kSlotSize);
  return slot;
}

void return_slot(std::uint8_t* slot) noexcept {
  wipe(slot, kSlotSize);
  std::lock_guard lock(g_slots.mutex);
  std::memcpy(slot, &g_slots.free_head, sizeof(std::uint8_t*));
  g_slots.free_head = slot;
  poison_slot(slot, kSlotSize);
}

Block allocate(std::size_t n, bool locked) {
  if (n == 0) return {};
  if (!locked) {
    if (is_mapped(n)) return {map_unlocked(n), n};
    return {static_cast<std::uint8_t*>(::operator new(n)), n};
  }
  if (n <= kSlotSize) return {take_slot(), kSlotSize};
  const std::size_t page = page_size();
  if (n > SIZE_MAX - page) throw std::bad_alloc();
  const std::size_t length = (n + page - 1) / page * page;
  return {map_locked_pages(length), length};
}

// A locked block's capacity tells its kind: one slot, or whole pages.
void release(std::uint8_t* p, std::size_t n, bool locked) noexcept {
  if (p == nullptr) return;
  if (locked && n == kSlotSize) {
    return_slot(p);
  } else if (locked) {
    (void)sodium_munlock(p, n);  // wipes before unlocking
    ::munmap(p, n);
  } else if (is_mapped(n)) {
    wipe(p, n);
    ::munmap(p, n);
  } else {
    wipe(p, n);
    ::operator delete(p);
  }
}

}  // namespace

SecureBuffer::SecureBuffer(std::size_t n) : data_(allocate(n, false).data), size_(n), capacity_(n) {
  if (n != 0 && !is_mapped(n)) std::memset(data_, 0, n);  // a fresh mapping is zero already
}

SecureBuffer SecureBuffer::uninitialized(std::size_t n) {
  SecureBuffer b;
  b.data_ = allocate(n, false).data;
  b.size_ = n;
  b.capacity_ = n;
  return b;
}

SecureBuffer SecureBuffer::locked(std::size_t n) {
  SecureBuffer b;
  b.locked_ = true;
  b.resize(n);
  return b;
}

SecureBuffer SecureBuffer::copy_of(std::span<const std::uint8_t> bytes) {
  SecureBuffer b;
  b.append(bytes);
  return b;
}

SecureBuffer SecureBuffer::copy_of(std::string_view text) {
  SecureBuffer b;
  b.append(text);
  return b;
}

SecureBuffer::SecureBuffer(SecureBuffer&& other) noexcept
    : data_(std::exchange(other.data_, nullptr)),
      size_(std::exchange(other.size_, 0)),
      capacity_(std::exchange(other.capacity_, 0)),
      locked_(other.locked_) {}

SecureBuffer& SecureBuffer::operator=(SecureBuffer&& other) noexcept {
  if (this != &other) {
    release(data_, capacity_, locked_);
    data_ = std::exchange(other.data_, nullptr);
    size_ = std::exchange(other.size_, 0);
    capacity_ = std::exchange(other.capacity_, 0);
    locked_ = other.locked_;
  }
  return *this;
}

SecureBuffer::~SecureBuffer() { release(data_, capacity_, locked_); }

void SecureBuffer::reserve(std::size_t n) {
  if (n <= capacity_) return;
  const Block fresh = allocate(n, locked_);
  if (size_ != 0) std::memcpy(fresh.data, data_, size_);
  release(data_, capacity_, locked_);
  data_ = fresh.data;
  capacity_ = fresh.capacity;
}

void SecureBuffer::resize(std::size_t n) {
  if (n > capacity_) reserve(std::max(n, capacity_ + capacity_ / 2));
  if (n > size_) {
    std::memset(data_ + size_, 0, n - size_);
  } else if (n < size_) {
    wipe(data_ + n, size_ - n);
  }
  size_ = n;
}

void SecureBuffer::resize_for_overwrite(std::size_t n) {
  if (n > capacity_) reserve(std::max(n, capacity_ + capacity_ / 2));
  if (n < size_) wipe(data_ + n, size_ - n);
  size_ = n;
}

void SecureBuffer::append(std::span<const std::uint8_t> bytes) {
  if (bytes.empty()) return;
  const std::size_t need = size_ + bytes.size();
  if (need > capacity_) reserve(std::max(need, capacity_ + capacity_ / 2));
  std::memcpy(data_ + size_, bytes.data(), bytes.size());
  size_ = need;
}

void SecureBuffer::append(std::string_view text) {
  append(std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(text.data()),
                                       text.size()));
}

void SecureBuffer::push_back(std::uint8_t byte) { append(std::span<const std::uint8_t>(&byte, 1)); }

void SecureBuffer::clear() noexcept {
  release(data_, capacity_, locked_);
  data_ = nullptr;
  size_ = 0;
  capacity_ = 0;
}

}  // namespace kova::common
