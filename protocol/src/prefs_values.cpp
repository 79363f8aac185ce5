#include "prefs_values.hpp"

#include <limits>
#include <utility>

#include "json_reader.hpp"
#include "prefs_string.hpp"

namespace kova::protocol::detail {

namespace {

Position literal(std::string_view text, std::size_t pos, std::string_view word) noexcept {
  if (pos > text.size() || text.substr(pos, word.size()) != word) return std::nullopt;
  return pos + word.size();
}

using json::JsonValue;

// Maps and lists are compact like the rest of the document, and their numbers
// may carry leading zeros as the scalars' do. A map of lists is the deepest shape.
constexpr json::JsonGrammar kPrefsGrammar{.white_space = false,
                                          .negative_numbers = false,
                                          .leading_zeros = true,
                                          .max_open = 2};

// The value at text[pos], or nullopt when none of the grammar starts there.
std::optional<json::ParsedValue> read_value(std::string_view text, std::size_t pos) {
  if (pos > text.size()) return std::nullopt;
  auto parsed = json::parse_value(text.substr(pos), kPrefsGrammar);
  if (!parsed) return std::nullopt;
  return std::move(*parsed);
}

using Text = PrefsView::Text;
using Strings = PrefsView::Strings;

bool convert(const JsonValue& value, Text& out) {
  if (value.kind != JsonValue::Kind::String) return false;
  out = value.string.view();
  return true;
}

bool convert(const JsonValue& value, std::uint64_t& out) {
  if (value.kind != JsonValue::Kind::Unsigned) return false;
  out = value.unsigned_integer;
  return true;
}

// Appends the strings of a list of strings.
bool convert(const JsonValue& value, Strings& out) {
  if (value.kind != JsonValue::Kind::Array) return false;
  for (const JsonValue& element : value.array) {
    if (element.kind != JsonValue::Kind::String) return false;
  }
  for (const JsonValue& element : value.array) out.emplace_back(element.string.view());
  return true;
}

// An object whose values all convert; a repeated key replaces the earlier value.
template <class Value>
Position read_map_of(std::string_view text, std::size_t pos, std::map<Text, Value>& out) {
  const auto parsed = read_value(text, pos);
  if (!parsed || parsed->value.kind != JsonValue::Kind::Object) return std::nullopt;
  for (const auto& [key, element] : parsed->value.object) {
    Value value{};
    if (!convert(element, value)) return std::nullopt;
    out.insert_or_assign(key, std::move(value));
  }
  return pos + parsed->consumed;
}

}  // namespace

Position read_bool(std::string_view text, std::size_t pos, bool& out) noexcept {
  if (auto end = literal(text, pos, "true")) {
    out = true;
    return end;
  }
  if (auto end = literal(text, pos, "false")) {
    out = false;
    return end;
  }
  return std::nullopt;
}

Position read_u64(std::string_view text, std::size_t pos, std::uint64_t& out) noexcept {
  const std::size_t start = pos;
  std::uint64_t value = 0;
  while (pos < text.size() && text[pos] >= '0' && text[pos] <= '9') {
    const auto digit = static_cast<std::uint64_t>(text[pos] - '0');
    if (value > (std::numeric_limits<std::uint64_t>::max() - digit) / 10) return std::nullopt;
    value = value * 10 + digit;
    ++pos;
  }
  if (pos == start) return std::nullopt;
  out = value;
  return pos;
}

Position read_u32(std::string_view text, std::size_t pos, std::uint32_t& out) noexcept {
  std::uint64_t wide = 0;
  const auto end = read_u64(text, pos, wide);
  if (!end || wide > std::numeric_limits<std::uint32_t>::max()) return std::nullopt;
  out = static_cast<std::uint32_t>(wide);
  return end;
}

Position read_string(std::string_view text, std::size_t pos, Text& out) {
  return decode_string(text, pos, out);
}

Position read_string_list(std::string_view text, std::size_t pos, Strings& out) {
  const auto parsed = read_value(text, pos);
  if (!parsed || !convert(parsed->value, out)) return std::nullopt;
  return pos + parsed->consumed;
}

Position read_map(std::string_view text, std::size_t pos, std::map<Text, Text>& out) {
  return read_map_of(text, pos, out);
}

Position read_map(std::string_view text, std::size_t pos,
                  std::map<Text, std::uint64_t>& out) {
  return read_map_of(text, pos, out);
}

Position read_map(std::string_view text, std::size_t pos,
                  std::map<Text, Strings>& out) {
  return read_map_of(text, pos, out);
}

Position read_editor_layout(std::string_view text, std::size_t pos, EditorLayout& out) noexcept {
  Position end = literal(text, pos, R"({"left_collapsed":)");
  if (end) end = read_bool(text, *end, out.left_collapsed);
  if (end) end = literal(text, *end, R"(,"left_width":)");
  if (end) end = read_u32(text, *end, out.left_width);
  if (end) end = literal(text, *end, R"(,"right_collapsed":)");
  if (end) end = read_bool(text, *end, out.right_collapsed);
  if (end) end = literal(text, *end, R"(,"right_width":)");
  if (end) end = read_u32(text, *end, out.right_width);
  if (end) end = literal(text, *end, "}");
  return end;
}

}  // namespace kova::protocol::detail
