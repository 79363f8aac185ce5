#include "utf8_scan.hpp"

#include <cstdint>

namespace kova::format::detail {

namespace {

bool is_continuation(unsigned char b) noexcept { return (b & 0xC0) == 0x80; }

}  // namespace

Utf8Unit decode_at(std::string_view text, std::size_t pos) noexcept {
  const auto b0 = static_cast<unsigned char>(text[pos]);
  if (b0 < 0x80) return {b0, 1};
  std::size_t len;
  char32_t cp;
  char32_t min;
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    len = 2, cp = b0 & 0x1F, min = 0x80;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    len = 3, cp = b0 & 0x0F, min = 0x800;
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    len = 4, cp = b0 & 0x07, min = 0x10000;
  } else {
    return {kInvalidUnit, 1};
  }
  if (text.size() - pos < len) return {kInvalidUnit, 1};
  for (std::size_t i = 1; i < len; ++i) {
    const auto b = static_cast<unsigned char>(text[pos + i]);
    if (!is_continuation(b)) return {kInvalidUnit, 1};
    cp = (cp << 6) | (b & 0x3F);
  }
  // Overlong forms, surrogates and values past U+10FFFF are not characters.
  if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return {kInvalidUnit, 1};
  return {cp, len};
}

std::size_t last_unit_start(std::string_view text, std::size_t end) noexcept {
  std::size_t start = end - 1;
  for (std::size_t back = 0; back < 3 && start > 0 &&
                             is_continuation(static_cast<unsigned char>(text[start]));
       ++back) {
    --start;
  }
  // Only a valid sequence that ends exactly at `end` is one character.
  if (decode_at(text, start).length == end - start) return start;
  return end - 1;
}

bool is_white_space(char32_t c) noexcept {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F ||
         c == 0x205F || c == 0x3000;
}

std::string_view trim_white_space(std::string_view text) noexcept {
  std::size_t begin = 0;
  while (begin < text.size()) {
    const Utf8Unit u = decode_at(text, begin);
    if (!is_white_space(u.code_point)) break;
    begin += u.length;
  }
  std::size_t end = text.size();
  while (end > begin) {
    const std::size_t start = last_unit_start(text, end);
    if (!is_white_space(decode_at(text, start).code_point)) break;
    end = start;
  }
  return text.substr(begin, end - begin);
}

std::size_t char_boundary_at_or_before(std::string_view text, std::size_t limit) noexcept {
  if (limit >= text.size()) return text.size();
  std::size_t cut = limit;
  for (std::size_t back = 0;
       back < 3 && cut > 0 && is_continuation(static_cast<unsigned char>(text[cut])); ++back) {
    --cut;
  }
  return cut;
}

}  // namespace kova::format::detail
