/*
 * Validates, decodes, repairs and escapes UTF-8, and converts between bytes and lowercase hex,
 * including the 8-4-4-4-12 UUID form. Every UTF-8 path goes through decode_sequence, which accepts
 * only shortest-form scalar values and reports how many bytes an invalid sequence spans.
 * lossy_utf8 uses that span to replace bad input, and escape_unprintable runs lossy_utf8 first so
 * that its own decoding never fails. The hex readers share hex_value, whose HexCase argument
 * decides whether uppercase digits count, and format_uuid builds on lower_hex.
 */
#include "kova/common/text.hpp"


#include <algorithm>
#include <array>
#include <bit>

namespace kova::common {

namespace {

// The sequence starting at p (n > 0 bytes there). Only the shortest form of a
// scalar value is accepted: no overlongs, surrogates, values past U+10FFFF or
// cut-short sequences. When invalid, length is 0 and `bad` is the length of the
// maximal invalid subpart, the unit one U+FFFD replaces.
struct Sequence {
  char32_t code_point;
  // Bytes consumed on success, 1 to 4; 0 marks an invalid sequence.
  std::size_t length;
  std::size_t bad;
};

// Reads p[0] before any length check, so callers must pass n of at least 1. The lead byte picks
// the length and payload bits, and each continuation byte adds six more bits. For example, E2 82
// AC gives cp 0x2, then 0x82, then 0x20AC, with length 3.
inline Sequence decode_sequence(const std::uint8_t* p, std::size_t n) noexcept {
  const std::uint8_t b0 = p[0];
  if (b0 < 0x80) return {b0, 1, 0};
  std::size_t len;
  char32_t cp;
  // The second byte's range also rules out overlongs, surrogates and > U+10FFFF.
  std::uint8_t lo = 0x80, hi = 0xBF;
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    len = 2, cp = b0 & 0x1F;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    len = 3, cp = b0 & 0x0F;
    // E0 followed by 80..9F would encode below U+0800, an overlong form, and ED followed by A0..BF
    // would be a surrogate.
    if (b0 == 0xE0) lo = 0xA0;
    if (b0 == 0xED) hi = 0x9F;
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    len = 4, cp = b0 & 0x07;
    // F0 followed by 80..8F would be overlong, and F4 followed by 90..BF would exceed U+10FFFF.
    if (b0 == 0xF0) lo = 0x90;
    if (b0 == 0xF4) hi = 0x8F;
  } else {
    // Continuation bytes, C0, C1 and F5..FF cannot start a sequence, so each is one bad unit of
    // its own.
    return {0, 0, 1};
  }
  for (std::size_t i = 1; i < len; ++i) {
    // Running out of bytes, or a byte out of range, reports the i bytes read so far as one bad
    // unit. For E2 82 with n = 2, bad is 2, and lossy_utf8 emits a single U+FFFD.
    if (i >= n) return {0, 0, i};
    const std::uint8_t b = p[i];
    if (b < lo || b > hi) return {0, 0, i};
    // Only the second byte gets the narrowed range; later continuation bytes accept the full
    // 80..BF.
    lo = 0x80, hi = 0xBF;
    cp = (cp << 6) | (b & 0x3F);
  }
  return {cp, len, 0};
}

const std::uint8_t* bytes_of(std::string_view text) noexcept {
  return reinterpret_cast<const std::uint8_t*>(text.data());
}

// Characters shown as \u{..}: control characters and the Unicode format,
// separator and unassigned-looking ranges that would hide in a terminal.
bool is_unprintable(char32_t cp) {
  if (cp < 0x20 || (cp >= 0x7F && cp <= 0x9F)) return true;
  if (cp == 0xAD || cp == 0x34F || cp == 0x61C || cp == 0x180E) return true;
  if ((cp >= 0x200B && cp <= 0x200F) || (cp >= 0x2028 && cp <= 0x202E) ||
      (cp >= 0x2060 && cp <= 0x206F))
    return true;
  if (cp == 0xFEFF || (cp >= 0xFFF9 && cp <= 0xFFFB)) return true;
  // Never reached from escape_unprintable, whose input cannot decode to a surrogate.
  if (cp >= 0xD800 && cp <= 0xDFFF) return true;
  if ((cp & 0xFFFE) == 0xFFFE) return true;  // noncharacters U+xFFFE/U+xFFFF
  if (cp >= 0xE0000 && cp <= 0xE0FFF) return true;
  return false;
}

}  // namespace

bool is_valid_utf8(std::span<const std::uint8_t> bytes) noexcept {
  std::size_t i = 0;
  const std::size_t n = bytes.size();
  while (i < n) {
    if (bytes[i] >= 0x80) {
      const std::size_t len = decode_sequence(bytes.data() + i, n - i).length;
      if (len == 0) return false;
      i += len;
      continue;
    }
    ++i;
    // ASCII runs dominate note text: skip them eight bytes at a time, then to
    // the first non-ASCII byte.
    while (i + 8 <= n) {
      std::uint64_t w = 0;
      // The bytes are packed little-endian by hand, so byte k sits in bits 8k..8k+7 whatever the
      // host byte order.
      for (int k = 0; k < 8; ++k) w |= std::uint64_t{bytes[i + k]} << (8 * k);
      const std::uint64_t high = w & 0x8080808080808080ull;
      if (high != 0) {
        // The lowest set high bit belongs to the first non-ASCII byte. If bytes[i+3] is C3,
        // countr_zero gives 31, and i moves on by 3 to land on it.
        i += static_cast<std::size_t>(std::countr_zero(high)) / 8;
        break;
      }
      i += 8;
    }
  }
  return true;
}

// pos must be below text.size(), because decode_sequence reads the byte at pos before it looks at
// the length.
std::optional<Utf8Char> decode_utf8(std::string_view text, std::size_t pos) noexcept {
  const Sequence seq = decode_sequence(bytes_of(text) + pos, text.size() - pos);
  if (seq.length == 0) return std::nullopt;
  return Utf8Char{seq.code_point, seq.length};
}

bool is_valid_utf8(std::string_view text) noexcept {
  return is_valid_utf8(std::span<const std::uint8_t>(bytes_of(text), text.size()));
}

std::string lossy_utf8(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  std::size_t i = 0;
  while (i < text.size()) {
    const Sequence seq = decode_sequence(bytes_of(text) + i, text.size() - i);
    if (seq.length == 0) {
      out += "\xEF\xBF\xBD";
      // bad is never below 1, so the loop always advances. E0 80 yields two replacements: 80 fails
      // E0's narrowed range, and then it cannot start a sequence itself.
      i += seq.bad;
    } else {
      out.append(text.substr(i, seq.length));
      i += seq.length;
    }
  }
  return out;
}

// A nonzero quote character is escaped with a backslash; '\0' means no quote is escaped.
std::string escape_unprintable(std::string_view raw, char quote) {
  const std::string text = lossy_utf8(raw);
  std::string out;
  out.reserve(text.size());
  std::size_t i = 0;
  while (i < text.size()) {
    const std::size_t start = i;
    // lossy_utf8's output decodes everywhere; the guard only keeps the loop finite.
    const Sequence seq = decode_sequence(bytes_of(text) + i, text.size() - i);
    const char32_t cp = seq.code_point;
    i += seq.length != 0 ? seq.length : 1;
    switch (cp) {
      case U'\\': out += "\\\\"; break;
      case U'\0': out += "\\0"; break;
      case U'\t': out += "\\t"; break;
      case U'\r': out += "\\r"; break;
      case U'\n': out += "\\n"; break;
      default:
        if (quote != '\0' && cp == static_cast<unsigned char>(quote)) {
          out += '\\';
          out += quote;
        } else if (is_unprintable(cp)) {
          out += "\\u{";
          const std::string_view digits = "0123456789abcdef";
          std::string hex;
          for (char32_t v = cp; hex.empty() || v != 0; v >>= 4) hex.insert(hex.begin(), digits[v & 0xF]);
          out += hex;
          out += "}";
        } else {
          // A printable character is copied as its own bytes, from start to i.
          out.append(text, start, i - start);
        }
    }
  }
  return out;
}

// Matches a fixed list: tab through carriage return, space, and the listed Unicode space and
// separator characters. U+200B is not among them.
bool is_white_space(char32_t c) noexcept {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F ||
         c == 0x205F || c == 0x3000;
}

// Lowercase digits are always accepted, uppercase only with HexCase::Either. For example, 'B'
// gives 11 under Either and nullopt otherwise.
std::optional<std::uint8_t> hex_value(char c, HexCase digits) noexcept {
  if (c >= '0' && c <= '9') return static_cast<std::uint8_t>(c - '0');
  if (c >= 'a' && c <= 'f') return static_cast<std::uint8_t>(c - 'a' + 10);
  if (digits == HexCase::Either && c >= 'A' && c <= 'F')
    return static_cast<std::uint8_t>(c - 'A' + 10);
  return std::nullopt;
}

// An empty string passes, as all_of holds over no characters.
bool is_lower_hex(std::string_view text) noexcept {
  return std::ranges::all_of(text, [](char c) { return lower_hex_value(c).has_value(); });
}

bool parse_hex(std::string_view text, std::span<std::uint8_t> out, HexCase digits) noexcept {
  // Exactly two digits are needed per output byte. A bad digit returns false, with the earlier
  // bytes of out already written.
  if (text.size() != out.size() * 2) return false;
  for (std::size_t i = 0; i < out.size(); ++i) {
    const auto high = hex_value(text[2 * i], digits);
    const auto low = hex_value(text[2 * i + 1], digits);
    if (!high || !low) return false;
    // High nibble first: "3c" gives 0x3c.
    out[i] = static_cast<std::uint8_t>(*high << 4 | *low);
  }
  return true;
}

std::optional<Uuid> parse_uuid(std::string_view text, HexCase digits) noexcept {
  // 8-4-4-4-12 digits: the hyphens at 8, 13, 18 and 23.
  static constexpr std::array<std::size_t, 5> kGroupStart{0, 9, 14, 19, 24};
  static constexpr std::array<std::size_t, 5> kGroupBytes{4, 2, 2, 2, 6};
  // 36 is 32 digits plus 4 hyphens; the groups fill 4+2+2+2+6 = 16 bytes of id in order.
  if (text.size() != 36) return std::nullopt;
  Uuid id{};
  std::size_t at = 0;
  for (std::size_t g = 0; g < kGroupStart.size(); ++g) {
    // The character just before each later group must be the hyphen.
    if (g > 0 && text[kGroupStart[g] - 1] != '-') return std::nullopt;
    if (!parse_hex(text.substr(kGroupStart[g], kGroupBytes[g] * 2),
                   std::span(id).subspan(at, kGroupBytes[g]), digits))
      return std::nullopt;
    at += kGroupBytes[g];
  }
  return id;
}

// Each byte becomes two digits, high nibble first, so the output is exactly twice as long as the
// input.
std::string lower_hex(std::span<const std::uint8_t> bytes) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(bytes.size() * 2);
  for (const std::uint8_t b : bytes) {
    out.push_back(kHex[b >> 4]);
    out.push_back(kHex[b & 0x0f]);
  }
  return out;
}

// Cuts the 32 digits at 8, 12, 16 and 20, which is parse_uuid's layout in reverse.
std::string format_uuid(const Uuid& id) {
  const std::string digits = lower_hex(id);
  return digits.substr(0, 8) + '-' + digits.substr(8, 4) + '-' + digits.substr(12, 4) + '-' +
         digits.substr(16, 4) + '-' + digits.substr(20);
}

}  // namespace kova::common
