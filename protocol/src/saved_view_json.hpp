#pragma once
// The preference record lists (saved views, colour groups, paired
// extensions) read through the JSON reader, and the member lookups their
// conversions share. White space is allowed between tokens here, unlike in
// the rest of the preferences document.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "json_reader.hpp"
#include "kova/protocol/saved_view.hpp"

namespace kova::protocol::json {

// The record lists' grammar: white space between tokens, signed numbers, and
// at most kMaxOpen arrays and objects open at once, the list's own array included.
inline constexpr std::size_t kMaxOpen = 64;
inline constexpr JsonGrammar kRecordListGrammar{.white_space = true,
                                                .negative_numbers = true,
                                                .leading_zeros = true,
                                                .max_open = kMaxOpen};

// Member lookups on an object; a wrong kind is InvalidKind.
[[nodiscard]] std::expected<const JsonValue*, RecordListError> req(const JsonValue& object,
                                                                   std::string_view key);
// Strings come back in wiping storage: they are vault plaintext.
[[nodiscard]] std::expected<common::WipingString, RecordListError> req_string(
    const JsonValue& object, std::string_view key);
[[nodiscard]] std::expected<std::optional<common::WipingString>, RecordListError> opt_string(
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
  auto parsed = parse_value(text, kRecordListGrammar);
  if (!parsed) {
    return std::unexpected(parsed.error() == JsonReadError::TooDeep ? RecordListError::TooDeep
                                                                     : RecordListError::Syntax);
  }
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
