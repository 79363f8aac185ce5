#include "kova/protocol/color_group.hpp"

#include <utility>

#include "saved_view_json.hpp"

namespace kova::protocol {

namespace {

std::expected<ColorGroup, RecordListError> convert_group(const json::JsonValue& object) {
  ColorGroup group;
  for (auto [key, field] : {std::pair{"id", &ColorGroup::id}, std::pair{"name", &ColorGroup::name},
                            std::pair{"color", &ColorGroup::color}}) {
    auto text = json::req_string(object, key);
    if (!text) return std::unexpected(text.error());
    group.*field = std::move(*text);
  }
  auto enabled = json::req_bool(object, "enabled");
  if (!enabled) return std::unexpected(enabled.error());
  group.enabled = *enabled;
  auto filter = json::req(object, "filter");
  if (!filter) return std::unexpected(filter.error());
  auto root = json::convert_filter(**filter, 0);
  if (!root) return std::unexpected(root.error());
  group.filter = std::move(*root);
  return group;
}

}  // namespace

std::expected<RecordList<ColorGroup>, RecordListError> parse_color_groups_array(
    std::string_view text) {
  return json::parse_record_list<ColorGroup>(text, convert_group);
}

}  // namespace kova::protocol
