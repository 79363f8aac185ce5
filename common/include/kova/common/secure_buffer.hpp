#pragma once
// Owned memory for keys, credentials and plaintext. Every byte ever held is
// overwritten with zeros before the memory goes back to the allocator: on
// destruction, on reassignment and when the buffer grows.
//
// Keys and the credential additionally ask for locked memory: pages that hold
// nothing else, kept out of swap (mlock) and out of core dumps
// (MADV_DONTDUMP). Bulk plaintext stays in ordinary memory, since locking
// megabytes would exhaust RLIMIT_MEMLOCK for little gain.

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include "kova/common/keyed_hash.hpp"

namespace kova::common {

// Overwrites n bytes at p with zeros in a way the optimizer keeps.
void wipe(void* p, std::size_t n) noexcept;
// Overwrites a string's whole buffer with zeros and empties it.
void wipe_string(std::string& s) noexcept;

// A std::string for the short plaintexts (a title, a folder path) that
// string-based helpers have to build: wiped when released or moved from, and
// not copyable. Growing it past its capacity leaves the old block unwiped, so
// reserve first.
struct WipedString {
  std::string text;

  WipedString() = default;
  explicit WipedString(std::string s) noexcept : text(std::move(s)) {}
  WipedString(WipedString&& o) noexcept : text(std::move(o.text)) { wipe_string(o.text); }
  WipedString& operator=(WipedString&& o) noexcept {
    wipe_string(text);
    text = std::move(o.text);
    wipe_string(o.text);
    return *this;
  }
  WipedString(const WipedString&) = delete;
  WipedString& operator=(const WipedString&) = delete;
  ~WipedString() { wipe_string(text); }
};

// An allocator that wipes every block before handing it back, so a container
// of plaintext-derived strings (de-duplication keys) leaves nothing behind,
// neither when it is released nor when a string or a hash table grows.
template <class T>
struct WipingAllocator {
  using value_type = T;

  WipingAllocator() noexcept = default;
  template <class U>
  WipingAllocator(const WipingAllocator<U>&) noexcept {}  // NOLINT: rebinding is implicit

  [[nodiscard]] T* allocate(std::size_t n) { return std::allocator<T>{}.allocate(n); }
  void deallocate(T* p, std::size_t n) noexcept {
    wipe(p, n * sizeof(T));
    std::allocator<T>{}.deallocate(p, n);
  }
  template <class U>
  bool operator==(const WipingAllocator<U>&) const noexcept {
    return true;
  }
};

using WipingStringBase = std::basic_string<char, std::char_traits<char>, WipingAllocator<char>>;

// A string whose every heap block is wiped when freed, and whose inline
// buffer (short strings live in the object itself, on the stack or in a
// container's node) is wiped when it goes away.
class WipingString : public WipingStringBase {
 public:
  using WipingStringBase::WipingStringBase;
  WipingString() noexcept = default;
  WipingString(const WipingStringBase& s) : WipingStringBase(s) {}  // NOLINT: implicit like a string
  WipingString(WipingStringBase&& s) noexcept : WipingStringBase(std::move(s)) {}  // NOLINT
  WipingString(const WipingString&) = default;
  // A moved-from short string keeps its characters inline until its own
  // destructor wipes them.
  WipingString(WipingString&&) noexcept = default;
  WipingString& operator=(const WipingString&) = default;
  WipingString& operator=(WipingString&&) noexcept = default;
  using WipingStringBase::operator=;
  ~WipingString() {
    clear();
    // A heap block goes back to the allocator, which wipes it; the
    // characters are then inline, where every byte of the buffer is wiped.
    shrink_to_fit();
    wipe(data(), capacity() + 1);
  }
};

// Hash and equality over string views, for lookups by any spelling of a key.
// The keys are names and ids from a vault, which may be hostile: hashed under
// the per-run key, since std::hash has a fixed seed and admits texts that all
// share one value whatever the seed (each insert would then walk them all).
struct TextHash {
  using is_transparent = void;
  std::size_t operator()(std::string_view s) const noexcept { return keyed_hash(s); }
};
struct TextEq {
  using is_transparent = void;
  bool operator()(std::string_view a, std::string_view b) const noexcept { return a == b; }
};

// A growable byte buffer that wipes its whole capacity when released.
class SecureBuffer {
 public:
  SecureBuffer() noexcept = default;
  // n zero bytes.
  explicit SecureBuffer(std::size_t n);
  // n bytes left unset, for a buffer the caller overwrites whole at once
  // (a decryption target): skips a zero-filling pass over large plaintexts.
  // Still wiped on release like any other.
  static SecureBuffer uninitialized(std::size_t n);
  static SecureBuffer copy_of(std::span<const std::uint8_t> bytes);
  static SecureBuffer copy_of(std::string_view text);
  // n zero bytes in locked memory; the buffer stays locked when it grows.
  // Where locking is refused (the RLIMIT_MEMLOCK limit reached) the pages
  // are still excluded from core dumps and the buffer works as usual.
  static SecureBuffer locked(std::size_t n = 0);

  SecureBuffer(SecureBuffer&& other) noexcept;
  SecureBuffer& operator=(SecureBuffer&& other) noexcept;
  SecureBuffer(const SecureBuffer&) = delete;
  SecureBuffer& operator=(const SecureBuffer&) = delete;
  ~SecureBuffer();

  [[nodiscard]] std::uint8_t* data() noexcept { return data_; }
  [[nodiscard]] const std::uint8_t* data() const noexcept { return data_; }
  [[nodiscard]] std::size_t size() const noexcept { return size_; }
  [[nodiscard]] std::size_t capacity() const noexcept { return capacity_; }
  [[nodiscard]] bool empty() const noexcept { return size_ == 0; }
  [[nodiscard]] std::span<std::uint8_t> span() noexcept { return {data_, size_}; }
  [[nodiscard]] std::span<const std::uint8_t> span() const noexcept { return {data_, size_}; }
  [[nodiscard]] std::string_view view() const noexcept {
    return {reinterpret_cast<const char*>(data_), size_};
  }
  std::uint8_t& operator[](std::size_t i) noexcept { return data_[i]; }
  const std::uint8_t& operator[](std::size_t i) const noexcept { return data_[i]; }

  // Ensures room for n bytes; moving to a larger block wipes the old one.
  void reserve(std::size_t n);
  // New bytes are zero; shrinking wipes the bytes cut off.
  void resize(std::size_t n);
  // resize without zero-filling the new bytes, for a read target about to be
  // overwritten; their content is unspecified until then.
  void resize_for_overwrite(std::size_t n);
  void append(std::span<const std::uint8_t> bytes);
  void append(std::string_view text);
  void push_back(std::uint8_t byte);
  // Wipes and releases everything.
  void clear() noexcept;

 private:
  std::uint8_t* data_ = nullptr;
  std::size_t size_ = 0;
  std::size_t capacity_ = 0;
  bool locked_ = false;
};

// A fixed-size secret (a key) on the heap, so moving it never leaves a copy
// behind. A moved-from Secret is empty; using it is a programming error.
template <std::size_t N>
class Secret {
 public:
  Secret() : buf_(SecureBuffer::locked(N)) {}
  static Secret copy_of(std::span<const std::uint8_t, N> bytes) {
    Secret s;
    for (std::size_t i = 0; i < N; ++i) s.buf_[i] = bytes[i];
    return s;
  }
  Secret(Secret&&) noexcept = default;
  Secret& operator=(Secret&&) noexcept = default;

  [[nodiscard]] std::uint8_t* data() noexcept { return buf_.data(); }
  [[nodiscard]] const std::uint8_t* data() const noexcept { return buf_.data(); }
  [[nodiscard]] std::span<std::uint8_t, N> span() noexcept {
    return std::span<std::uint8_t, N>(buf_.data(), N);
  }
  [[nodiscard]] std::span<const std::uint8_t, N> span() const noexcept {
    return std::span<const std::uint8_t, N>(buf_.data(), N);
  }
  static constexpr std::size_t size() noexcept { return N; }
  [[nodiscard]] bool empty() const noexcept { return buf_.size() != N; }

 private:
  SecureBuffer buf_;
};

using Key32 = Secret<32>;

}  // namespace kova::common
