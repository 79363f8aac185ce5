#pragma once
// Colour groups of the preferences document.

#include <expected>
#include <string>
#include <string_view>

#include "kova/common/secure_buffer.hpp"
#include "kova/protocol/saved_view.hpp"

namespace kova::protocol {

struct ColorGroup {
  common::WipingString id;
  common::WipingString name;
  common::WipingString color;
  bool enabled = false;
  FilterNode filter;
};

// Reads the colour-groups array at the start of text (the member's value);
// any reader or conversion failure rejects the list.
[[nodiscard]] std::expected<RecordList<ColorGroup>, RecordListError> parse_color_groups_array(
    std::string_view text);

}  // namespace kova::protocol
