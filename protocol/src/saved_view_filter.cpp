// Filter trees shared by saved views and colour groups.

#include <array>
#include <utility>

#include "saved_view_json.hpp"

namespace kova::protocol::json {

namespace {

using Result = std::expected<FilterNode, RecordListError>;

std::optional<PropertyOp> property_op(std::string_view text) noexcept {
  static constexpr std::array<std::pair<std::string_view, PropertyOp>, 7> kOps{{
      {"==", PropertyOp::Equal},
      {"!=", PropertyOp::NotEqual},
      {">", PropertyOp::Greater},
      {"<", PropertyOp::Less},
      {">=", PropertyOp::GreaterOrEqual},
      {"<=", PropertyOp::LessOrEqual},
      {"contains", PropertyOp::Contains},
  }};
  for (const auto& [name, op] : kOps) {
    if (name == text) return op;
  }
  return std::nullopt;
}

std::expected<std::vector<FilterNode>, RecordListError> children_of(const JsonValue& node,
                                                                    std::size_t depth) {
  auto list = req(node, "children");
  if (!list) return std::unexpected(list.error());
  if ((*list)->kind != JsonValue::Kind::Array) return std::unexpected(RecordListError::InvalidKind);
  std::vector<FilterNode> children;
  children.reserve((*list)->array.size());
  for (const JsonValue& child : (*list)->array) {
    auto converted = convert_filter(child, depth + 1);
    if (!converted) return std::unexpected(converted.error());
    children.push_back(std::move(*converted));
  }
  return children;
}

// A variant holding one string member, such as {"kind":"hasTag","tag":...}.
template <class Variant>
Result single_string(const JsonValue& node, std::string_view key) {
  auto text = req_string(node, key);
  if (!text) return std::unexpected(text.error());
  return FilterNode{Variant{std::move(*text)}};
}

}  // namespace

std::expected<FilterNode, RecordListError> convert_filter(const JsonValue& node,
                                                          std::size_t depth) {
  if (depth >= kMaxFilterDepth) return std::unexpected(RecordListError::TooDeep);
  if (node.kind != JsonValue::Kind::Object) return std::unexpected(RecordListError::InvalidKind);
  auto kind = req_string(node, "kind");
  if (!kind) return std::unexpected(kind.error());

  if (*kind == "and" || *kind == "or") {
    auto children = children_of(node, depth);
    if (!children) return std::unexpected(children.error());
    if (*kind == "and") return FilterNode{FilterAnd{std::move(*children)}};
    return FilterNode{FilterOr{std::move(*children)}};
  }
  if (*kind == "not") {
    auto child = req(node, "child");
    if (!child) return std::unexpected(child.error());
    auto converted = convert_filter(**child, depth + 1);
    if (!converted) return std::unexpected(converted.error());
    return FilterNode{FilterNot{std::make_unique<FilterNode>(std::move(*converted))}};
  }
  if (*kind == "all") return FilterNode{FilterAll{}};
  if (*kind == "hasTag") return single_string<FilterHasTag>(node, "tag");
  if (*kind == "search") return single_string<FilterSearch>(node, "query");
  if (*kind == "inFolder") return single_string<FilterInFolder>(node, "path");
  if (*kind == "property") {
    auto key = req_string(node, "key");
    if (!key) return std::unexpected(key.error());
    auto op_text = req_string(node, "op");
    if (!op_text) return std::unexpected(op_text.error());
    const auto op = property_op(*op_text);
    if (!op) return std::unexpected(RecordListError::InvalidValue);
    auto value = req_string(node, "value");
    if (!value) return std::unexpected(value.error());
    return FilterNode{FilterProperty{std::move(*key), *op, std::move(*value)}};
  }
  return std::unexpected(RecordListError::InvalidValue);
}

}  // namespace kova::protocol::json
