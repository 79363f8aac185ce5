#include "kova/protocol/saved_view.hpp"

#include <limits>
#include <utility>

#include "saved_view_json.hpp"

namespace kova::protocol {

namespace {

using json::JsonValue;
using Result = std::expected<SavedView, RecordListError>;

std::optional<ViewType> view_type_of(std::string_view text) noexcept {
  if (text == "table") return ViewType::Table;
  if (text == "cards") return ViewType::Cards;
  if (text == "list") return ViewType::List;
  return std::nullopt;
}

std::expected<std::optional<ViewSort>, RecordListError> sort_of(const JsonValue& view) {
  const JsonValue* sort = view.find("sort");
  if (sort == nullptr) return std::optional<ViewSort>();
  if (sort->kind != JsonValue::Kind::Object) return std::unexpected(RecordListError::InvalidKind);
  auto key = json::req_string(*sort, "key");
  if (!key) return std::unexpected(key.error());
  auto direction = json::req_string(*sort, "direction");
  if (!direction) return std::unexpected(direction.error());
  if (*direction != "asc" && *direction != "desc") {
    return std::unexpected(RecordListError::InvalidValue);
  }
  return ViewSort{std::move(*key), *direction == "asc" ? SortDirection::Asc : SortDirection::Desc};
}

std::expected<std::optional<std::uint32_t>, RecordListError> card_size_of(const JsonValue& view) {
  const JsonValue* size = view.find("card_size");
  if (size == nullptr) return std::optional<std::uint32_t>();
  if (size->kind != JsonValue::Kind::Integer) return std::unexpected(RecordListError::InvalidKind);
  if (size->integer < 0 || size->integer > std::numeric_limits<std::uint32_t>::max()) {
    return std::unexpected(RecordListError::InvalidValue);
  }
  return static_cast<std::uint32_t>(size->integer);
}

std::expected<std::vector<common::WipingString>, RecordListError> columns_of(
    const JsonValue& view) {
  std::vector<common::WipingString> columns;
  const JsonValue* list = view.find("columns");
  if (list == nullptr) return columns;
  if (list->kind != JsonValue::Kind::Array) return std::unexpected(RecordListError::InvalidKind);
  for (const JsonValue& column : list->array) {
    if (column.kind != JsonValue::Kind::String)
      return std::unexpected(RecordListError::InvalidKind);
    columns.emplace_back(column.string.view());
  }
  return columns;
}

Result convert_view(const JsonValue& object) {
  SavedView view;
  auto id = json::req_string(object, "id");
  if (!id) return std::unexpected(id.error());
  view.id = std::move(*id);
  auto name = json::req_string(object, "name");
  if (!name) return std::unexpected(name.error());
  view.name = std::move(*name);
  auto type_text = json::req_string(object, "view_type");
  if (!type_text) return std::unexpected(type_text.error());
  const auto type = view_type_of(*type_text);
  if (!type) return std::unexpected(RecordListError::InvalidValue);
  view.view_type = *type;

  auto card_size = card_size_of(object);
  if (!card_size) return std::unexpected(card_size.error());
  view.card_size = *card_size;
  auto columns = columns_of(object);
  if (!columns) return std::unexpected(columns.error());
  view.columns = std::move(*columns);
  auto sort = sort_of(object);
  if (!sort) return std::unexpected(sort.error());
  view.sort = std::move(*sort);

  auto filters = json::req(object, "filters");
  if (!filters) return std::unexpected(filters.error());
  auto root = json::convert_filter(**filters, 0);
  if (!root) return std::unexpected(root.error());
  view.filters = std::move(*root);

  for (auto [key, field] :
       {std::pair{"group_by", &SavedView::group_by}, std::pair{"image", &SavedView::image},
        std::pair{"image_aspect_ratio", &SavedView::image_aspect_ratio}}) {
    auto text = json::opt_string(object, key);
    if (!text) return std::unexpected(text.error());
    view.*field = std::move(*text);
  }
  return view;
}

}  // namespace

std::expected<RecordList<SavedView>, RecordListError> parse_saved_views_array(
    std::string_view text) {
  return json::parse_record_list<SavedView>(text, convert_view);
}

}  // namespace kova::protocol
