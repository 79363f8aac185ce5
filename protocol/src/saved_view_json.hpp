#pragma once
// The small general JSON reader behind the preference record lists (saved
// views, colour groups, paired extensions), and the member lookups their
// conversions share. White space is allowed between tokens here, unlike in
// the rest of the preferences document.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "kova/common/secure_buffer.hpp"
#include "kova/protocol/saved_view.hpp"

namespace kova::protocol::json {

struct JsonMember;

// One parsed value. Strings are kept in wiping buffers because a record list
// may carry secrets (extension pairing tokens).
struct JsonValue {
  enum class Kind : std::uint8_t { Null, Boolean, Integer, String, Array, Object };

  Kind kind = Kind::Null;
  bool boolean = false;
  std::int64_t integer = 0;
  common::SecureBuffer string;
  std::vector<JsonValue> array;
  std::vector<JsonMember> object;  // document order; repeated keys kept

  // The first member named key, or nullptr (also for non-objects).
  [[nodiscard]] const JsonValue* find(std::string_view key) const noexcept;
};

struct JsonMember {
  std::string key;
  JsonValue value;
};

// Arrays and objects open at once, the record list's own array included.
inline constexpr std::size_t kMaxOpen = 64;

struct ParsedValue {
  JsonValue value;
  std::size_t consumed;  // bytes read, leading white space included
};

// Reads one value from the start of text (white space may precede it);
// whatever follows the value is left to the caller.
[[nodiscard]] std::expected<ParsedValue, RecordListError> parse_value(std::string_view text);

// Member lookups on an object; a wrong kind is InvalidKind.
[[nodiscard]] std::expected<const JsonValue*, RecordListError> req(const JsonValue& object,
                                                                   std::string_view key);
[[nodiscard]] std::expected<std::string, RecordListError> req_string(const JsonValue& object,
                                                                     std::string_view key);
[[nodiscard]] std::expected<std::optional<std::string>, RecordListError> opt_string(
    const JsonValue& object, std::string_view key);
[[nodiscard]] std::expected<bool, RecordListError> req_bool(const JsonValue& object,
                                                            std::string_view key);

// Converts the filter node `node` found `depth` levels below the node
// directly under "filters" or "filter" (depth 0).
[[nodiscard]] std::expected<FilterNode, RecordListError> convert_filter(const JsonValue& node,
                                                                        std::size_t depth);

// Parses a record list: one array value whose elements convert with
// `convert`. Shared by the three record-list entry points.
template <class Record, class Convert>
[[nodiscard]] std::expected<RecordList<Record>, RecordListError> parse_record_list(
    std::string_view text, Convert convert) {
  auto parsed = parse_value(text);
  if (!parsed) return std::unexpected(parsed.error());
  if (parsed->value.kind != JsonValue::Kind::Array) {
    return std::unexpected(RecordListError::InvalidKind);
  }
  RecordList<Record> list;
  list.consumed = parsed->consumed;
  list.records.reserve(parsed->value.array.size());
  for (const JsonValue& element : parsed->value.array) {
    if (element.kind != JsonValue::Kind::Object) {
      return std::unexpected(RecordListError::InvalidKind);
    }
    auto record = convert(element);
    if (!record) return std::unexpected(record.error());
    list.records.push_back(std::move(*record));
  }
  return list;
}

}  // namespace kova::protocol::json
