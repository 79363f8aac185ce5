#pragma once
// UTF-8 decoding and checks, the White_Space property, and UUID text forms.
// Valid UTF-8 here is the shortest form of a scalar value: overlongs,
// surrogates, values past U+10FFFF and cut-short sequences are all invalid.

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace kova::common {

struct Utf8Char {
  char32_t code_point;
  std::size_t length;  // 1 to 4 bytes
};

// The character whose encoding starts at text[pos] (pos < text.size()), or
// nullopt when no valid sequence starts there.
[[nodiscard]] std::optional<Utf8Char> decode_utf8(std::string_view text, std::size_t pos) noexcept;

[[nodiscard]] bool is_valid_utf8(std::span<const std::uint8_t> bytes) noexcept;
[[nodiscard]] bool is_valid_utf8(std::string_view text) noexcept;
// Invalid sequences become U+FFFD, one per maximal invalid subpart.
[[nodiscard]] std::string lossy_utf8(std::string_view bytes);
// text (decoded lossily) with \\ \0 \t \r \n escapes and \u{..} for other control,
// format and separator characters, so it shows on one line as what it is; quote,
// when not NUL, is escaped with a backslash too.
[[nodiscard]] std::string escape_unprintable(std::string_view text, char quote = '\0');

// The Unicode White_Space property.
[[nodiscard]] bool is_white_space(char32_t c) noexcept;

using Uuid = std::array<std::uint8_t, 16>;

// Which hexadecimal digits a parser accepts.
enum class HexCase : std::uint8_t { Lower, Either };

// The 36-character hyphenated form, hexadecimal digits as `digits` allows.
[[nodiscard]] std::optional<Uuid> parse_uuid(std::string_view text,
                                             HexCase digits = HexCase::Either) noexcept;
// Lower-case hyphenated form.
[[nodiscard]] std::string format_uuid(const Uuid& id);

// Two lower-case hexadecimal digits per byte.
[[nodiscard]] std::string lower_hex(std::span<const std::uint8_t> bytes);
// The value of one hexadecimal digit; nullopt for any other character.
[[nodiscard]] std::optional<std::uint8_t> hex_value(char c, HexCase digits) noexcept;
// Lower-case hexadecimal digits only; nullopt for any other shape.
[[nodiscard]] inline std::optional<std::uint8_t> lower_hex_value(char c) noexcept {
  return hex_value(c, HexCase::Lower);
}
// Whether every character of text is a lower-case hexadecimal digit.
[[nodiscard]] bool is_lower_hex(std::string_view text) noexcept;
// Exactly 2 * out.size() digits as `digits` allows, two per byte, into out;
// false (out then unspecified) for any other text.
[[nodiscard]] bool parse_hex(std::string_view text, std::span<std::uint8_t> out,
                             HexCase digits) noexcept;

}  // namespace kova::common
