#include "kova/protocol/prefs.hpp"

#include <optional>
#include <string_view>
#include <utility>

#include "kova/common/byte_cursor.hpp"
#include "json_reader.hpp"
#include "prefs_members.hpp"

namespace kova::protocol::prefs {

namespace {

using detail::MemberMode;
using detail::MemberRule;

constexpr std::string_view kScreenCaptureMarker = R"("screen_capture_protection":)";

// The top level is walked as JSON so that strings and nested values are
// stepped over and a key inside a value is never matched. Since the walk only
// passes members by, it allows white space between tokens and nesting as deep
// as the record lists do; a member it cannot read (a negative number or a
// fraction, say) ends the search there.
constexpr json::JsonGrammar kTopLevelGrammar{.white_space = true,
                                             .negative_numbers = false,
                                             .leading_zeros = true,
                                             .max_open = 64};

// The position of the value of the first top-level member from `from` whose
// key is written as marker, or nullopt.
std::optional<std::size_t> find_top_level(std::string_view body, std::size_t from,
                                          std::string_view marker) {
  json::JsonCursor cursor(body.substr(from), kTopLevelGrammar);
  if (!cursor.find_member(marker)) return std::nullopt;
  return from + cursor.position();
}

bool followed_by_comma(std::string_view body, std::size_t pos) noexcept {
  return pos < body.size() && body[pos] == ',';
}

// Reads the members before screen_capture_protection; returns the cursor
// where the search for it starts, or nullopt on a malformed member.
std::optional<std::size_t> read_leading_members(std::string_view body, PrefsView& view) {
  std::size_t cursor = 0;
  for (const MemberRule& rule : detail::leading_member_rules()) {
    if (rule.mode == MemberMode::Next) {
      if (body.substr(cursor, rule.marker.size()) != rule.marker) continue;
      const auto end = rule.read(body, cursor + rule.marker.size(), view);
      if (!end || !followed_by_comma(body, *end)) return std::nullopt;
      cursor = *end + 1;
      continue;
    }
    const auto value_at = find_top_level(body, cursor, rule.marker);
    if (!value_at) continue;
    const auto end = rule.read(body, *value_at, view);
    if (!end || (rule.scalar && !followed_by_comma(body, *end))) return std::nullopt;
    // A scalar leaves the cursor on its comma, anything else just after the value.
    cursor = *end;
  }
  return cursor;
}

}  // namespace

std::expected<PrefsView, EnvelopeError> canonical_json_decode(
    std::span<const std::uint8_t> plaintext) {
  const auto malformed = std::unexpected(EnvelopeError::Malformed);
  const std::string_view text = common::as_text(plaintext);
  if (text.size() < 2 || text.front() != '{' || text.back() != '}') return malformed;
  const std::string_view body = text.substr(1, text.size() - 2);

  PrefsView view;
  const auto cursor = read_leading_members(body, view);
  if (!cursor) return malformed;

  // screen_capture_protection is found by plain search, even inside values.
  const std::size_t marker_at = body.find(kScreenCaptureMarker, *cursor);
  if (marker_at == std::string_view::npos) return malformed;
  const std::size_t value_at = marker_at + kScreenCaptureMarker.size();
  bool protection = false;
  const auto value_end = detail::read_bool(body, value_at, protection);
  if (!value_end || (*value_end != body.size() && body[*value_end] != ',')) return malformed;
  view.screen_capture_protection = protection;

  if (!detail::read_trailing_members(body.substr(value_at), view)) return malformed;
  return view;
}

}  // namespace kova::protocol::prefs
