#include "prefs_members.hpp"

#include <utility>

#include "kova/protocol/color_group.hpp"
#include "kova/protocol/paired_extension.hpp"
#include "kova/protocol/saved_view.hpp"
#include "prefs_string.hpp"

namespace kova::protocol::detail {

namespace {

using Text = PrefsView::Text;
using Strings = PrefsView::Strings;

// One `store` per field type: reads the value at pos into the field.

Position store(std::string_view text, std::size_t pos, std::optional<Text>& field) {
  Text value;
  const auto end = read_string(text, pos, value);
  if (end) field = std::move(value);
  return end;
}

Position store(std::string_view text, std::size_t pos, std::optional<common::SecureBuffer>& field) {
  common::SecureBuffer value;
  const auto end = decode_string(text, pos, value);
  if (end) field = std::move(value);
  return end;
}

Position store(std::string_view text, std::size_t pos, std::optional<bool>& field) {
  bool value = false;
  const auto end = read_bool(text, pos, value);
  if (end) field = value;
  return end;
}

Position store(std::string_view text, std::size_t pos, std::optional<std::uint32_t>& field) {
  std::uint32_t value = 0;
  const auto end = read_u32(text, pos, value);
  if (end) field = value;
  return end;
}

Position store(std::string_view text, std::size_t pos, std::optional<std::uint64_t>& field) {
  std::uint64_t value = 0;
  const auto end = read_u64(text, pos, value);
  if (end) field = value;
  return end;
}

Position store(std::string_view text, std::size_t pos, Strings& field) {
  return read_string_list(text, pos, field);
}

Position store(std::string_view text, std::size_t pos, std::optional<Strings>& field) {
  Strings value;
  const auto end = read_string_list(text, pos, value);
  if (end) field = std::move(value);
  return end;
}

template <class Value>
Position store(std::string_view text, std::size_t pos, std::map<Text, Value>& field) {
  return read_map(text, pos, field);
}

Position store(std::string_view text, std::size_t pos, std::optional<EditorLayout>& field) {
  EditorLayout value;
  const auto end = read_editor_layout(text, pos, value);
  if (end) field = value;
  return end;
}

// Record lists are read by their own JSON reader, limited to the body.
template <class Record, class Parse>
Position store_records(std::string_view text, std::size_t pos, std::vector<Record>& field,
                       Parse parse) {
  auto list = parse(text.substr(pos));
  if (!list) return std::nullopt;
  field = std::move(list->records);
  return pos + list->consumed;
}

Position store(std::string_view text, std::size_t pos, std::vector<SavedView>& field) {
  return store_records(text, pos, field, parse_saved_views_array);
}

Position store(std::string_view text, std::size_t pos, std::vector<ColorGroup>& field) {
  return store_records(text, pos, field, parse_color_groups_array);
}

Position store(std::string_view text, std::size_t pos, std::vector<PairedExtension>& field) {
  return store_records(text, pos, field, parse_paired_extensions_array);
}

template <class T>
constexpr bool kScalar = false;
template <>
constexpr bool kScalar<std::optional<bool>> = true;
template <>
constexpr bool kScalar<std::optional<std::uint32_t>> = true;
template <>
constexpr bool kScalar<std::optional<std::uint64_t>> = true;

template <auto Field>
Position read_member(std::string_view body, std::size_t pos, PrefsView& view) {
  return store(body, pos, view.*Field);
}

// The marker is made from the field name, so the two cannot drift apart.
#define KOVA_PREFS_MEMBER(name, mode)                                       \
  MemberRule {                                                              \
    "\"" #name "\":", MemberMode::mode, kScalar<decltype(PrefsView::name)>, \
        &read_member<&PrefsView::name>                                      \
  }

constexpr MemberRule kLeadingMembers[] = {
    KOVA_PREFS_MEMBER(active_workspace, Next),
    KOVA_PREFS_MEMBER(ai_enabled, Next),
    KOVA_PREFS_MEMBER(ai_excluded_folders, Next),
    KOVA_PREFS_MEMBER(ai_provider, Next),
    KOVA_PREFS_MEMBER(ai_provider_consent, Next),
    KOVA_PREFS_MEMBER(ai_provider_key, Next),
    KOVA_PREFS_MEMBER(ai_provider_model, Next),
    KOVA_PREFS_MEMBER(archive_disabled, Next),
    KOVA_PREFS_MEMBER(archived_folders, Next),
    KOVA_PREFS_MEMBER(attachment_compression_enabled, Next),
    KOVA_PREFS_MEMBER(attachment_ocr_enabled, Next),
    KOVA_PREFS_MEMBER(auto_lock_seconds, Next),
    KOVA_PREFS_MEMBER(auto_tag_enabled, TopLevel),
    KOVA_PREFS_MEMBER(bar_items_order, TopLevel),
    KOVA_PREFS_MEMBER(chat_history_budget, TopLevel),
    KOVA_PREFS_MEMBER(cli_enabled, TopLevel),
    KOVA_PREFS_MEMBER(cli_excluded_folders, TopLevel),
    KOVA_PREFS_MEMBER(cli_rate_limit_disabled, TopLevel),
    KOVA_PREFS_MEMBER(color_groups, TopLevel),
    KOVA_PREFS_MEMBER(custom_theme, TopLevel),
    KOVA_PREFS_MEMBER(daily_date_format, TopLevel),
    KOVA_PREFS_MEMBER(daily_folder, TopLevel),
    KOVA_PREFS_MEMBER(daily_template, TopLevel),
    KOVA_PREFS_MEMBER(date_format, TopLevel),
    KOVA_PREFS_MEMBER(deliberate_folders, TopLevel),
    KOVA_PREFS_MEMBER(developer_mode, TopLevel),
    KOVA_PREFS_MEMBER(device_names, TopLevel),
    KOVA_PREFS_MEMBER(editor_content_width, TopLevel),
    KOVA_PREFS_MEMBER(editor_default_view_mode, TopLevel),
    KOVA_PREFS_MEMBER(editor_focus_dim_inactive, TopLevel),
    KOVA_PREFS_MEMBER(editor_focus_typewriter, TopLevel),
    KOVA_PREFS_MEMBER(editor_font_family, TopLevel),
    KOVA_PREFS_MEMBER(editor_layout, TopLevel),
    KOVA_PREFS_MEMBER(editor_line_numbers, TopLevel),
    KOVA_PREFS_MEMBER(editor_line_spacing, TopLevel),
    KOVA_PREFS_MEMBER(editor_slash_hidden, TopLevel),
    KOVA_PREFS_MEMBER(editor_slash_order, TopLevel),
    KOVA_PREFS_MEMBER(editor_text_size, TopLevel),
    KOVA_PREFS_MEMBER(editor_toolbar_hidden, TopLevel),
    KOVA_PREFS_MEMBER(editor_toolbar_order, TopLevel),
    KOVA_PREFS_MEMBER(editor_vim_mode, TopLevel),
    KOVA_PREFS_MEMBER(favorites, TopLevel),
    KOVA_PREFS_MEMBER(field_clocks, TopLevel),
    KOVA_PREFS_MEMBER(folder_icons, TopLevel),
    KOVA_PREFS_MEMBER(folder_notes_enabled, TopLevel),
    KOVA_PREFS_MEMBER(hidden_bar_items, TopLevel),
    KOVA_PREFS_MEMBER(icon, TopLevel),
    KOVA_PREFS_MEMBER(item_colors, TopLevel),
    KOVA_PREFS_MEMBER(item_order, TopLevel),
    KOVA_PREFS_MEMBER(keymap, TopLevel),
    KOVA_PREFS_MEMBER(label, TopLevel),
    KOVA_PREFS_MEMBER(last_backup_at, TopLevel),
    KOVA_PREFS_MEMBER(new_note_location, TopLevel),
    KOVA_PREFS_MEMBER(new_note_location_folder, TopLevel),
    KOVA_PREFS_MEMBER(paired_extensions, TopLevel),
    KOVA_PREFS_MEMBER(periodic_notes, TopLevel),
    KOVA_PREFS_MEMBER(reminder_horizon_days, TopLevel),
    KOVA_PREFS_MEMBER(reminders_enabled, TopLevel),
    KOVA_PREFS_MEMBER(ribbon_items, TopLevel),
    KOVA_PREFS_MEMBER(ribbon_visible, TopLevel),
    KOVA_PREFS_MEMBER(right_panel_active_tab, TopLevel),
    KOVA_PREFS_MEMBER(right_panel_hidden_tabs, TopLevel),
    KOVA_PREFS_MEMBER(right_panel_tab_order, TopLevel),
    KOVA_PREFS_MEMBER(saved_views, TopLevel),
};

#undef KOVA_PREFS_MEMBER

// The value at the first occurrence of marker in region, if any.
std::optional<std::size_t> value_after(std::string_view region, std::string_view marker) noexcept {
  const std::size_t at = region.find(marker);
  if (at == std::string_view::npos) return std::nullopt;
  return at + marker.size();
}

// A trailing boolean counts only when it starts with true or false; anything
// else leaves the member absent.
std::optional<bool> trailing_bool(std::string_view region, std::string_view marker) noexcept {
  const auto pos = value_after(region, marker);
  bool value = false;
  if (!pos || !read_bool(region, *pos, value)) return std::nullopt;
  return value;
}

// A trailing string that does not decode counts as absent.
std::optional<Text> trailing_string(std::string_view region, std::string_view marker) {
  const auto pos = value_after(region, marker);
  Text value;
  if (!pos || !read_string(region, *pos, value)) return std::nullopt;
  return value;
}

// A trailing list must decode when present.
bool trailing_list(std::string_view region, std::string_view marker, PrefsView::Strings& out) {
  const auto pos = value_after(region, marker);
  return !pos || read_string_list(region, *pos, out).has_value();
}

}  // namespace

std::span<const MemberRule> leading_member_rules() noexcept { return kLeadingMembers; }

bool read_trailing_members(std::string_view region, PrefsView& view) {
  if (const auto theme = trailing_string(region, R"("theme":)")) {
    if (*theme == "light") view.theme = Theme::Light;
    if (*theme == "dark") view.theme = Theme::Dark;
    if (*theme == "amoled") view.theme = Theme::Amoled;
  }
  view.spell_enabled = trailing_bool(region, R"("spell_enabled":)");
  if (!trailing_list(region, R"("spell_languages":)", view.spell_languages)) return false;
  view.show_note_timestamps = trailing_bool(region, R"("show_note_timestamps":)").value_or(true);
  view.show_task_marker = trailing_bool(region, R"("show_task_marker":)").value_or(true);
  view.transcription_enabled = trailing_bool(region, R"("transcription_enabled":)").value_or(true);
  view.time_format = trailing_string(region, R"("time_format":)");
  view.timezone = trailing_string(region, R"("timezone":)");
  if (!trailing_list(region, R"("view_order":)", view.view_order)) return false;
  view.startup_open = trailing_string(region, R"("startup_open":)");
  view.startup_open_note = trailing_string(region, R"("startup_open_note":)");
  return true;
}

}  // namespace kova::protocol::detail
