#pragma once
// Colour groups of the preferences document.

#include <expected>
#include <string>
#include <string_view>

#include "kova/protocol/saved_view.hpp"

namespace kova::protocol {

struct ColorGroup {
  std::string id;
  std::string name;
  std::string color;
  bool enabled = false;
  FilterNode filter;
};

// Reads the colour-groups array at the start of text (the member's value);
// any reader or conversion failure rejects the list.
[[nodiscard]] std::expected<RecordList<ColorGroup>, RecordListError> parse_color_groups_array(
    std::string_view text);

}  // namespace kova::protocol
