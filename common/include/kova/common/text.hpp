#pragma once
// UTF-8 checks, lossy decoding, and UUID text forms.

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace kova::common {

[[nodiscard]] bool is_valid_utf8(std::span<const std::uint8_t> bytes) noexcept;
[[nodiscard]] bool is_valid_utf8(std::string_view text) noexcept;
// Invalid sequences become U+FFFD, one per maximal invalid subpart.
[[nodiscard]] std::string lossy_utf8(std::string_view bytes);
// text (decoded lossily) with \\ \0 \t \r \n escapes and \u{..} for other control,
// format and separator characters, so it shows on one line as what it is; quote,
// when not NUL, is escaped with a backslash too.
[[nodiscard]] std::string escape_unprintable(std::string_view text, char quote = '\0');

using Uuid = std::array<std::uint8_t, 16>;

// The 36-character hyphenated form, hexadecimal digits in either case.
[[nodiscard]] std::optional<Uuid> parse_uuid(std::string_view text) noexcept;
// Lower-case hyphenated form.
[[nodiscard]] std::string format_uuid(const Uuid& id);
// A random version 4 UUID from the operating system's random source.
[[nodiscard]] Uuid random_uuid_v4() noexcept;

// Two lower-case hexadecimal digits per byte.
[[nodiscard]] std::string lower_hex(std::span<const std::uint8_t> bytes);
// Lower-case hexadecimal digits only; nullopt for any other shape.
[[nodiscard]] std::optional<std::uint8_t> lower_hex_value(char c) noexcept;

}  // namespace kova::common
