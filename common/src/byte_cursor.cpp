#include "kova/common/byte_cursor.hpp"

#include <cstring>

namespace kova::common {

CursorResult<std::uint8_t> ByteCursor::u8() noexcept {
  if (remaining() < 1) return std::unexpected(truncated());
  return bytes_[pos_++];
}

CursorResult<std::uint16_t> ByteCursor::u16be() noexcept {
  if (remaining() < 2) return std::unexpected(truncated());
  const auto v = load_u16be(bytes_.data() + pos_);
  pos_ += 2;
  return v;
}

CursorResult<std::uint64_t> ByteCursor::u64be() noexcept {
  if (remaining() < 8) return std::unexpected(truncated());
  const auto v = load_u64be(bytes_.data() + pos_);
  pos_ += 8;
  return v;
}

CursorResult<std::span<const std::uint8_t>> ByteCursor::bytes(std::size_t n) noexcept {
  if (remaining() < n) return std::unexpected(truncated());
  auto out = bytes_.subspan(pos_, n);
  pos_ += n;
  return out;
}

CursorResult<void> ByteCursor::expect(std::span<const std::uint8_t> literal) noexcept {
  if (remaining() < literal.size()) return std::unexpected(truncated());
  if (!literal.empty() && std::memcmp(bytes_.data() + pos_, literal.data(), literal.size()) != 0)
    return std::unexpected(malformed());
  pos_ += literal.size();
  return {};
}

CursorResult<std::uint64_t> ByteCursor::uleb128() noexcept {
  std::uint64_t value = 0;
  std::size_t i = 0;
  for (;; ++i) {
    if (pos_ + i >= bytes_.size()) return std::unexpected(truncated());
    const std::uint8_t byte = bytes_[pos_ + i];
    const std::uint64_t low = byte & 0x7f;
    if (i == 9 && low > 1) return std::unexpected(malformed());  // wider than 64 bits
    if (i > 9) return std::unexpected(malformed());
    value |= low << (7 * i);
    if ((byte & 0x80) == 0) {
      // A final zero byte after other bytes adds nothing: overlong.
      if (i > 0 && byte == 0) return std::unexpected(malformed());
      break;
    }
  }
  pos_ += i + 1;
  return value;
}

CursorResult<std::int64_t> ByteCursor::sleb128() noexcept {
  std::uint64_t value = 0;
  std::size_t i = 0;
  std::uint8_t byte = 0;
  for (;; ++i) {
    if (pos_ + i >= bytes_.size()) return std::unexpected(truncated());
    if (i > 9) return std::unexpected(malformed());
    byte = bytes_[pos_ + i];
    const std::uint64_t low = byte & 0x7f;
    if (i == 9) {
      // The tenth byte holds only bit 63 plus sign extension: 0x00 or 0x7f.
      if (low != 0 && low != 0x7f) return std::unexpected(malformed());
    }
    value |= low << (7 * i);
    if ((byte & 0x80) == 0) break;
  }
  const std::size_t used = i + 1;
  const unsigned shift = static_cast<unsigned>(7 * used);
  if (shift < 64 && (byte & 0x40) != 0) value |= ~std::uint64_t{0} << shift;
  if (used > 1) {
    // Overlong: the last byte only repeats the sign of the one before it.
    const std::uint8_t prev = bytes_[pos_ + i - 1];
    if ((byte == 0x00 && (prev & 0x40) == 0) || (byte == 0x7f && (prev & 0x40) != 0))
      return std::unexpected(malformed());
  }
  pos_ += used;
  return static_cast<std::int64_t>(value);
}

}  // namespace kova::common
