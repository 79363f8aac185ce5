#include "prefs_values.hpp"

#include <limits>
#include <utility>

#include "prefs_string.hpp"

namespace kova::protocol::detail {

namespace {

bool at(std::string_view text, std::size_t pos, char c) noexcept {
  return pos < text.size() && text[pos] == c;
}

Position literal(std::string_view text, std::size_t pos, std::string_view word) noexcept {
  if (pos > text.size() || text.substr(pos, word.size()) != word) return std::nullopt;
  return pos + word.size();
}

// `{}` or `{` key `:` value (`,` key `:` value)* `}`; a repeated key replaces
// the earlier value.
template <class Value, class ReadValue>
Position read_map_of(std::string_view text, std::size_t pos, std::map<std::string, Value>& out,
                     ReadValue read_value) {
  if (!at(text, pos, '{')) return std::nullopt;
  ++pos;
  if (at(text, pos, '}')) return pos + 1;
  while (true) {
    std::string key;
    auto end = read_string(text, pos, key);
    if (!end || !at(text, *end, ':')) return std::nullopt;
    Value value{};
    end = read_value(text, *end + 1, value);
    if (!end) return std::nullopt;
    out.insert_or_assign(std::move(key), std::move(value));
    pos = *end;
    if (at(text, pos, '}')) return pos + 1;
    if (!at(text, pos, ',')) return std::nullopt;
    ++pos;
  }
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

Position read_string(std::string_view text, std::size_t pos, std::string& out) {
  return decode_string(text, pos, out);
}

Position read_string_list(std::string_view text, std::size_t pos, std::vector<std::string>& out) {
  if (!at(text, pos, '[')) return std::nullopt;
  ++pos;
  if (at(text, pos, ']')) return pos + 1;
  while (true) {
    std::string item;
    const auto end = read_string(text, pos, item);
    if (!end) return std::nullopt;
    out.push_back(std::move(item));
    pos = *end;
    if (at(text, pos, ']')) return pos + 1;
    if (!at(text, pos, ',')) return std::nullopt;
    ++pos;
  }
}

Position read_map(std::string_view text, std::size_t pos, std::map<std::string, std::string>& out) {
  return read_map_of(text, pos, out, read_string);
}

Position read_map(std::string_view text, std::size_t pos,
                  std::map<std::string, std::uint64_t>& out) {
  return read_map_of(text, pos, out, read_u64);
}

Position read_map(std::string_view text, std::size_t pos,
                  std::map<std::string, std::vector<std::string>>& out) {
  return read_map_of(text, pos, out, read_string_list);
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
