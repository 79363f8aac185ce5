#include "prefs_string.hpp"

#include <array>

#include "kova/common/text.hpp"

namespace kova::protocol::detail {

std::optional<std::uint32_t> hex4(std::string_view text, std::size_t pos) noexcept {
  if (pos > text.size() || text.size() - pos < 4) return std::nullopt;
  std::array<std::uint8_t, 2> bytes{};
  if (!common::parse_hex(text.substr(pos, 4), bytes, common::HexCase::Either)) return std::nullopt;
  return static_cast<std::uint32_t>(bytes[0] << 8 | bytes[1]);
}

std::size_t decode_escape(std::string_view text, std::size_t& pos, char (&utf8)[3]) noexcept {
  if (pos >= text.size()) return 0;
  const char letter = text[pos++];
  char simple;
  switch (letter) {
    case '"': simple = '"'; break;
    case '\\': simple = '\\'; break;
    case '/': simple = '/'; break;
    case 'b': simple = '\b'; break;
    case 'f': simple = '\f'; break;
    case 'n': simple = '\n'; break;
    case 'r': simple = '\r'; break;
    case 't': simple = '\t'; break;
    case 'u': {
      const auto cp = hex4(text, pos);
      // No surrogate pairs: a UTF-16 half on its own names no character.
      if (!cp || (*cp >= 0xD800 && *cp <= 0xDFFF)) return 0;
      pos += 4;
      if (*cp < 0x80) {
        utf8[0] = static_cast<char>(*cp);
        return 1;
      }
      if (*cp < 0x800) {
        utf8[0] = static_cast<char>(0xC0 | (*cp >> 6));
        utf8[1] = static_cast<char>(0x80 | (*cp & 0x3F));
        return 2;
      }
      utf8[0] = static_cast<char>(0xE0 | (*cp >> 12));
      utf8[1] = static_cast<char>(0x80 | ((*cp >> 6) & 0x3F));
      utf8[2] = static_cast<char>(0x80 | (*cp & 0x3F));
      return 3;
    }
    default: return 0;
  }
  utf8[0] = simple;
  return 1;
}

}  // namespace kova::protocol::detail
