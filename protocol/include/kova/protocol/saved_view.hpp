#pragma once
// Saved views of the preferences document, their filter trees, and the
// result and failure types shared by the three preference record lists.
// Their texts (view names, queries, tags, folder paths) are vault plaintext,
// hence wiping strings.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "kova/common/secure_buffer.hpp"

namespace kova::protocol {

// Why a record list was rejected. Callers above the preferences decoder only
// learn that the document is malformed; the reasons serve tests and debugging.
enum class RecordListError : std::uint8_t {
  Syntax,         // not JSON of the record-list grammar
  TooDeep,        // more than 64 open arrays/objects, or a filter 65 levels deep
  InvalidKind,    // a value of the wrong JSON kind
  MissingMember,  // a required member is absent
  InvalidValue,   // a string or number outside its allowed set
};

// Records in document order, and how many bytes of text their array took.
template <class Record>
struct RecordList {
  std::vector<Record> records;
  std::size_t consumed = 0;
};

enum class PropertyOp : std::uint8_t {
  Equal,           // "=="
  NotEqual,        // "!="
  Greater,         // ">"
  Less,            // "<"
  GreaterOrEqual,  // ">="
  LessOrEqual,     // "<="
  Contains,        // "contains"
};

struct FilterNode;

struct FilterAnd {
  std::vector<FilterNode> children;
};
struct FilterOr {
  std::vector<FilterNode> children;
};
struct FilterNot {
  std::unique_ptr<FilterNode> child;
};
struct FilterAll {};
struct FilterHasTag {
  common::WipingString tag;
};
struct FilterSearch {
  common::WipingString query;
};
struct FilterInFolder {
  common::WipingString path;
};
struct FilterProperty {
  common::WipingString key;
  PropertyOp op = PropertyOp::Equal;
  common::WipingString value;
};

struct FilterNode {
  std::variant<FilterAnd, FilterOr, FilterNot, FilterAll, FilterHasTag, FilterSearch,
               FilterInFolder, FilterProperty>
      node;
};

// A filter node at this depth (the node under "filters"/"filter" is depth 0)
// is rejected.
inline constexpr std::size_t kMaxFilterDepth = 65;

enum class ViewType : std::uint8_t { Table, Cards, List };
enum class SortDirection : std::uint8_t { Asc, Desc };

struct ViewSort {
  common::WipingString key;
  SortDirection direction = SortDirection::Asc;
};

struct SavedView {
  common::WipingString id;
  common::WipingString name;
  ViewType view_type = ViewType::Table;
  std::optional<std::uint32_t> card_size;
  std::vector<common::WipingString> columns;
  std::optional<ViewSort> sort;
  FilterNode filters;
  std::optional<common::WipingString> group_by;
  std::optional<common::WipingString> image;
  std::optional<common::WipingString> image_aspect_ratio;
};

// Reads the saved-views array at the start of text (the member's value) and
// converts every element; any reader or conversion failure rejects the list.
[[nodiscard]] std::expected<RecordList<SavedView>, RecordListError> parse_saved_views_array(
    std::string_view text);

}  // namespace kova::protocol
