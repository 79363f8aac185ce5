#pragma once
// Character-level helpers over UTF-8 text shared by the naming and front-matter
// readers. Invalid bytes are never an error here: each one is treated as a
// one-byte unit that is neither white space nor special, so it is kept as is.

#include <cstddef>
#include <string_view>

namespace kova::format::detail {

struct Utf8Unit {
  char32_t code_point;  // kInvalidUnit for a byte that starts no valid sequence
  std::size_t length;   // 1 to 4 bytes
};

inline constexpr char32_t kInvalidUnit = 0xFFFFFFFF;

// The character starting at text[pos] (pos < text.size()).
[[nodiscard]] Utf8Unit decode_at(std::string_view text, std::size_t pos) noexcept;

// Offset where the last character of text[0, end) starts (end > 0).
[[nodiscard]] std::size_t last_unit_start(std::string_view text, std::size_t end) noexcept;

// text without White_Space characters at either end.
[[nodiscard]] std::string_view trim_white_space(std::string_view text) noexcept;

// The largest offset <= limit that does not split a UTF-8 sequence.
[[nodiscard]] std::size_t char_boundary_at_or_before(std::string_view text,
                                                     std::size_t limit) noexcept;

}  // namespace kova::format::detail
