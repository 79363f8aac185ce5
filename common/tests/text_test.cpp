#include "kova/common/text.hpp"

#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace kova::common {
namespace {

struct Utf8Case {
  std::string_view bytes;
  std::optional<char32_t> first;  // what decode_utf8 gives at offset 0
  std::string_view lossy;         // "~" stands for U+FFFD
};

std::string with_replacement(std::string_view pattern) {
  std::string out;
  for (const char c : pattern) out += c == '~' ? std::string("\xEF\xBF\xBD") : std::string(1, c);
  return out;
}

// Every way a sequence can be malformed, next to the valid extremes it borders.
TEST(Utf8, DecodesShortestFormsAndRejectsEveryOtherSequence) {
  const Utf8Case cases[] = {
      {"A", U'A', "A"},
      {"\x7F", U'\x7F', "\x7F"},
      {"\xC2\x80", U'\x80', "\xC2\x80"},
      {"\xDF\xBF", U'\x7FF', "\xDF\xBF"},
      {"\xE0\xA0\x80", U'\x800', "\xE0\xA0\x80"},
      {"\xED\x9F\xBF", U'\xD7FF', "\xED\x9F\xBF"},
      {"\xEE\x80\x80", U'\xE000', "\xEE\x80\x80"},
      {"\xF0\x90\x80\x80", U'\x10000', "\xF0\x90\x80\x80"},
      {"\xF4\x8F\xBF\xBF", U'\x10FFFF', "\xF4\x8F\xBF\xBF"},
      {"\x80", std::nullopt, "~"},                // stray continuation
      {"\xC0\x80", std::nullopt, "~~"},           // overlong NUL
      {"\xC1\xBF", std::nullopt, "~~"},           // overlong two-byte
      {"\xE0\x9F\xBF", std::nullopt, "~~~"},      // overlong three-byte
      {"\xF0\x8F\xBF\xBF", std::nullopt, "~~~~"}, // overlong four-byte
      {"\xED\xA0\x80", std::nullopt, "~~~"},      // high surrogate
      {"\xED\xBF\xBF", std::nullopt, "~~~"},      // low surrogate
      {"\xF4\x90\x80\x80", std::nullopt, "~~~~"}, // past U+10FFFF
      {"\xF5\x80\x80\x80", std::nullopt, "~~~~"}, // lead byte past F4
      {"\xFF", std::nullopt, "~"},
      {"\xC2", std::nullopt, "~"},                // cut short at the end
      {"\xE2\x82", std::nullopt, "~"},
      {"\xF0\x9F\x98", std::nullopt, "~"},
      {"\xE2\x82x", std::nullopt, "~x"},          // cut short by an ASCII byte
      {"\xF0\x9F\x98\xF0\x9F\x98\x80", std::nullopt, "~\xF0\x9F\x98\x80"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(lower_hex({reinterpret_cast<const std::uint8_t*>(c.bytes.data()), c.bytes.size()}));
    const auto decoded = decode_utf8(c.bytes, 0);
    EXPECT_EQ(decoded ? std::optional(decoded->code_point) : std::nullopt, c.first);
    if (decoded) {
      EXPECT_EQ(decoded->length, c.bytes.size());
    }
    EXPECT_EQ(lossy_utf8(c.bytes), with_replacement(c.lossy));
    EXPECT_EQ(is_valid_utf8(c.bytes), c.first.has_value());
    // The validity check skips ASCII in words: the same sequence deep inside
    // ASCII, and just before the end, must be judged the same.
    const std::string padded = std::string(13, 'a') + std::string(c.bytes) + std::string(9, 'b');
    EXPECT_EQ(is_valid_utf8(padded), c.first.has_value());
    EXPECT_EQ(is_valid_utf8(std::string(16, 'a') + std::string(c.bytes)), c.first.has_value());
  }
}

TEST(WhiteSpace, MatchesThePropertyAtEveryRangeEdge) {
  const char32_t white[] = {0x09, 0x0D, 0x20, 0x85, 0xA0, 0x1680, 0x2000,
                            0x200A, 0x2028, 0x2029, 0x202F, 0x205F, 0x3000};
  // Neighbours, and the look-alikes that are not White_Space (Mongolian vowel
  // separator, zero-width space and joiners, word joiner, BOM).
  const char32_t not_white[] = {0x00, 0x08, 0x0E, 0x1F, 0x21, 0x84, 0x86, 0x9F, 0xA1, 0x167F,
                                0x1681, 0x180E, 0x1FFF, 0x200B, 0x200D, 0x2027, 0x202A, 0x2030,
                                0x205E, 0x2060, 0x2FFF, 0x3001, 0xFEFF, 0x10FFFF};
  for (const char32_t c : white) EXPECT_TRUE(is_white_space(c)) << std::hex << std::uint32_t{c};
  for (const char32_t c : not_white) EXPECT_FALSE(is_white_space(c)) << std::hex << std::uint32_t{c};
}

// Every hex and UUID reader in the tree goes through these two: each digit
// lands in its own nibble, and each shape fault is refused.
TEST(Text, HexAndUuidParsing) {
  const Uuid expected{0x01, 0x23, 0x45, 0x67, 0x89, 0xab, 0xcd, 0xef,
                      0xfe, 0xdc, 0xba, 0x98, 0x76, 0x54, 0x32, 0x10};
  const struct {
    std::string_view text;
    bool lower;   // accepted with HexCase::Lower
    bool either;  // accepted with HexCase::Either
  } cases[] = {
      {"01234567-89ab-cdef-fedc-ba9876543210", true, true},
      {"01234567-89AB-CDEF-FEDC-BA9876543210", false, true},
      {"01234567-89ab-cdef-fedc-ba987654321", false, false},    // short
      {"01234567-89ab-cdef-fedc-ba98765432100", false, false},  // long
      {"0123456789ab-cdef-fedc-ba98-76543210", false, false},   // hyphens moved
      {"01234567-89ab-cdef-fedc_ba9876543210", false, false},
      {"01234567-89ab-cdef-fedc-ba987654321g", false, false},
      {"0123456-789ab-cdef-fedc-ba9876543210", false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    const auto lower = parse_uuid(c.text, HexCase::Lower);
    const auto either = parse_uuid(c.text, HexCase::Either);
    EXPECT_EQ(lower.has_value(), c.lower);
    EXPECT_EQ(either.has_value(), c.either);
    if (either) {
      EXPECT_EQ(*either, expected);
    }
  }

  std::array<std::uint8_t, 2> two{};
  EXPECT_TRUE(parse_hex("0aF9", two, HexCase::Either));
  EXPECT_EQ(two, (std::array<std::uint8_t, 2>{0x0a, 0xf9}));
  EXPECT_FALSE(parse_hex("0aF9", two, HexCase::Lower));
  EXPECT_FALSE(parse_hex("0a9", two, HexCase::Either));
  EXPECT_FALSE(parse_hex("0a9f0", two, HexCase::Either));
  EXPECT_TRUE(is_lower_hex("09af"));
  EXPECT_FALSE(is_lower_hex("09aF"));
}

}  // namespace
}  // namespace kova::common
