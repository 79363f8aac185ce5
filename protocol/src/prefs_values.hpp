#pragma once
// Value grammars of the preferences document (no white space anywhere).
// Each reader takes the text and the position where the value starts and
// returns the position just after the value, or nullopt when the value does
// not match its grammar. Outputs may be partly written on failure.

#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "kova/protocol/prefs.hpp"

namespace kova::protocol::detail {

using Position = std::optional<std::size_t>;

[[nodiscard]] Position read_bool(std::string_view text, std::size_t pos, bool& out) noexcept;
[[nodiscard]] Position read_u64(std::string_view text, std::size_t pos,
                                std::uint64_t& out) noexcept;
[[nodiscard]] Position read_u32(std::string_view text, std::size_t pos,
                                std::uint32_t& out) noexcept;
[[nodiscard]] Position read_string(std::string_view text, std::size_t pos, PrefsView::Text& out);
[[nodiscard]] Position read_string_list(std::string_view text, std::size_t pos,
                                        PrefsView::Strings& out);
[[nodiscard]] Position read_map(std::string_view text, std::size_t pos,
                                std::map<PrefsView::Text, PrefsView::Text>& out);
[[nodiscard]] Position read_map(std::string_view text, std::size_t pos,
                                std::map<PrefsView::Text, std::uint64_t>& out);
[[nodiscard]] Position read_map(std::string_view text, std::size_t pos,
                                std::map<PrefsView::Text, PrefsView::Strings>& out);
[[nodiscard]] Position read_editor_layout(std::string_view text, std::size_t pos,
                                          EditorLayout& out) noexcept;

}  // namespace kova::protocol::detail
