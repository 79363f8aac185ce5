#pragma once
// A small line-oriented reader for the "---" front matter block at the top of
// a note: the block itself, plain scalars and strict timestamps. Not YAML: no
// nesting, no multi-line values, no escapes. Every malformed shape is absent.

#include <cstdint>
#include <optional>
#include <string_view>

namespace kova::format::notes {

// An instant at or after 1970-01-01T00:00:00Z.
struct TimePoint {
  std::int64_t seconds;  // never negative
  std::uint32_t nanos;   // 0 to 999,999,999
  friend bool operator==(const TimePoint&, const TimePoint&) = default;
};

// The text between an opening "---\n" at byte 0 and the first line that is
// exactly "---" (a slice of text, may be empty); absent without both fences.
[[nodiscard]] std::optional<std::string_view> scan_frontmatter(std::string_view text) noexcept;

// The value on the first line starting with key ("title:"), as a slice of fm:
// trimmed, one pair of matching outer quotes removed; absent when that line
// is missing, empty after trimming, or a block scalar ("|" or ">"). Not
// decoded: bytes that are not UTF-8 stay as they are, so a caller that needs
// text checks fm first (the export checks every note's whole text).
[[nodiscard]] std::optional<std::string_view> fm_scalar(std::string_view fm,
                                                        std::string_view key) noexcept;

// The RFC 3339 timestamp on the first line starting with key, optionally
// quoted and followed by a " # comment"; absent for any other shape and for
// instants before the epoch.
[[nodiscard]] std::optional<TimePoint> fm_rfc3339_field_in(std::string_view fm,
                                                           std::string_view key) noexcept;

// Days from 1970-01-01 to the proleptic Gregorian date (exact for years 0 to 9999).
[[nodiscard]] std::int64_t days_from_civil(std::int64_t y, unsigned m, unsigned d) noexcept;

}  // namespace kova::format::notes
