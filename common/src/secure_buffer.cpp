#include "kova/common/secure_buffer.hpp"

#include <sodium.h>
#include <sys/mman.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <new>
#include <utility>

namespace kova::common {

void wipe(void* p, std::size_t n) noexcept {
  if (p != nullptr && n != 0) sodium_memzero(p, n);
}

namespace {

// Large buffers (attachment plaintexts up to 64 MiB) get their own mapping:
// huge pages take thousands of page faults off every fresh buffer, and the
// memory goes back to the system at release instead of lingering in the heap.
constexpr std::size_t kMappedBytes = std::size_t{4} << 20;

bool is_mapped(std::size_t capacity) noexcept { return capacity >= kMappedBytes; }

std::uint8_t* allocate(std::size_t n) {
  if (n == 0) return nullptr;
  if (is_mapped(n)) {
    void* p = ::mmap(nullptr, n, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (p == MAP_FAILED) throw std::bad_alloc();
    ::madvise(p, n, MADV_HUGEPAGE);  // a hint; refused where huge pages are off
    return static_cast<std::uint8_t*>(p);
  }
  return static_cast<std::uint8_t*>(::operator new(n));
}

void release(std::uint8_t* p, std::size_t n) noexcept {
  if (p == nullptr) return;
  wipe(p, n);
  if (is_mapped(n)) {
    ::munmap(p, n);
  } else {
    ::operator delete(p);
  }
}

}  // namespace

SecureBuffer::SecureBuffer(std::size_t n) : data_(allocate(n)), size_(n), capacity_(n) {
  if (n != 0 && !is_mapped(n)) std::memset(data_, 0, n);  // a fresh mapping is zero already
}

SecureBuffer SecureBuffer::uninitialized(std::size_t n) {
  SecureBuffer b;
  b.data_ = allocate(n);
  b.size_ = n;
  b.capacity_ = n;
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
      capacity_(std::exchange(other.capacity_, 0)) {}

SecureBuffer& SecureBuffer::operator=(SecureBuffer&& other) noexcept {
  if (this != &other) {
    release(data_, capacity_);
    data_ = std::exchange(other.data_, nullptr);
    size_ = std::exchange(other.size_, 0);
    capacity_ = std::exchange(other.capacity_, 0);
  }
  return *this;
}

SecureBuffer::~SecureBuffer() { release(data_, capacity_); }

void SecureBuffer::reserve(std::size_t n) {
  if (n <= capacity_) return;
  std::uint8_t* fresh = allocate(n);
  if (size_ != 0) std::memcpy(fresh, data_, size_);
  release(data_, capacity_);
  data_ = fresh;
  capacity_ = n;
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
  release(data_, capacity_);
  data_ = nullptr;
  size_ = 0;
  capacity_ = 0;
}

}  // namespace kova::common
