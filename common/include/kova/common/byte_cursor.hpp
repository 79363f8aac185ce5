#pragma once
// A read cursor over untrusted bytes. Every read checks the bytes that remain
// before touching them and advances only on success.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <span>
#include <string_view>

namespace kova::common {

enum class CursorErrorKind : std::uint8_t { Truncated, Malformed };

struct CursorError {
  CursorErrorKind kind;
  std::size_t offset;  // where the failing read started
  friend bool operator==(const CursorError&, const CursorError&) = default;
};

template <class T>
using CursorResult = std::expected<T, CursorError>;

class ByteCursor {
 public:
  explicit ByteCursor(std::span<const std::uint8_t> bytes) noexcept : bytes_(bytes) {}

  [[nodiscard]] std::size_t offset() const noexcept { return pos_; }
  [[nodiscard]] std::size_t remaining() const noexcept { return bytes_.size() - pos_; }
  [[nodiscard]] bool at_end() const noexcept { return pos_ == bytes_.size(); }
  [[nodiscard]] std::span<const std::uint8_t> rest() const noexcept { return bytes_.subspan(pos_); }

  [[nodiscard]] CursorResult<std::uint8_t> u8() noexcept;
  [[nodiscard]] CursorResult<std::uint16_t> u16be() noexcept;
  [[nodiscard]] CursorResult<std::uint64_t> u64be() noexcept;
  [[nodiscard]] CursorResult<std::span<const std::uint8_t>> bytes(std::size_t n) noexcept;
  // Malformed when the next bytes differ from literal, Truncated when too few remain.
  [[nodiscard]] CursorResult<void> expect(std::span<const std::uint8_t> literal) noexcept;
  // LEB128, rejecting encodings longer than needed and values wider than 64 bits.
  [[nodiscard]] CursorResult<std::uint64_t> uleb128() noexcept;
  [[nodiscard]] CursorResult<std::int64_t> sleb128() noexcept;

 private:
  [[nodiscard]] CursorError truncated() const noexcept {
    return {CursorErrorKind::Truncated, pos_};
  }
  [[nodiscard]] CursorError malformed() const noexcept {
    return {CursorErrorKind::Malformed, pos_};
  }

  std::span<const std::uint8_t> bytes_;
  std::size_t pos_ = 0;
};

// Big-endian helpers for fixed offsets in a buffer whose length the caller checked.
[[nodiscard]] inline std::uint16_t load_u16be(const std::uint8_t* p) noexcept {
  return static_cast<std::uint16_t>((p[0] << 8) | p[1]);
}
[[nodiscard]] inline std::uint32_t load_u32be(const std::uint8_t* p) noexcept {
  return (std::uint32_t{p[0]} << 24) | (std::uint32_t{p[1]} << 16) | (std::uint32_t{p[2]} << 8) |
         std::uint32_t{p[3]};
}
[[nodiscard]] inline std::uint64_t load_u64be(const std::uint8_t* p) noexcept {
  return (std::uint64_t{load_u32be(p)} << 32) | load_u32be(p + 4);
}
inline void store_u16be(std::uint8_t* p, std::uint16_t v) noexcept {
  p[0] = static_cast<std::uint8_t>(v >> 8);
  p[1] = static_cast<std::uint8_t>(v);
}
inline void store_u32be(std::uint8_t* p, std::uint32_t v) noexcept {
  for (int i = 3; i >= 0; --i, v >>= 8) p[i] = static_cast<std::uint8_t>(v);
}
inline void store_u64be(std::uint8_t* p, std::uint64_t v) noexcept {
  for (int i = 7; i >= 0; --i, v >>= 8) p[i] = static_cast<std::uint8_t>(v);
}

// Views text as bytes and bytes as text without copying.
[[nodiscard]] inline std::span<const std::uint8_t> as_bytes(std::string_view s) noexcept {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}
[[nodiscard]] inline std::string_view as_text(std::span<const std::uint8_t> b) noexcept {
  return {reinterpret_cast<const char*>(b.data()), b.size()};
}

}  // namespace kova::common
