#pragma once
// The members of the preferences document that precede
// screen_capture_protection, in the order the decoder looks for them, and the
// readers of the members that follow it.

#include <cstddef>
#include <span>
#include <string_view>

#include "kova/protocol/prefs.hpp"
#include "prefs_values.hpp"

namespace kova::protocol::detail {

enum class MemberMode : std::uint8_t {
  Next,      // matched only as the very next member, and followed by ","
  TopLevel,  // searched forward among top-level members, walked by the JSON reader
};

struct MemberRule {
  std::string_view marker;  // `"key":`
  MemberMode mode;
  bool scalar;  // a boolean or number, which must be followed by ","
  // Reads the value starting at body[pos] into the view.
  Position (*read)(std::string_view body, std::size_t pos, PrefsView& view);
};

// Every member before screen_capture_protection, in table order.
[[nodiscard]] std::span<const MemberRule> leading_member_rules() noexcept;

// Reads the members that may follow screen_capture_protection, each found by
// a plain search of `region` (from that member's value to the end of the
// body). False when a present list member is malformed.
[[nodiscard]] bool read_trailing_members(std::string_view region, PrefsView& view);

}  // namespace kova::protocol::detail
