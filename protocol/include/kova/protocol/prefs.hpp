#pragma once
// The vault preferences document, decoded from its canonical JSON form.
// Only deliberate_folders is used by the export; every other member is
// decoded so that a malformed document is recognised and rejected whole.

#include <cstdint>
#include <expected>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "kova/common/secure_buffer.hpp"
#include "kova/protocol/color_group.hpp"
#include "kova/protocol/envelope.hpp"
#include "kova/protocol/paired_extension.hpp"
#include "kova/protocol/saved_view.hpp"

#include "kova/protocol/types.hpp"

namespace kova::protocol {

enum class Theme : std::uint8_t { Light, Dark, Amoled };

struct EditorLayout {
  bool left_collapsed = false;
  std::uint32_t left_width = 0;
  bool right_collapsed = false;
  std::uint32_t right_width = 0;
};

// One field per member, named by its key. Absent members stay unset or empty;
// absent booleans and numbers are unset rather than false or zero. Every text
// is plaintext (folder names, labels, templates), kept in wiping strings down
// to map keys and list elements.
struct PrefsView {
  using Text = common::WipingString;
  using Strings = std::vector<Text>;

  std::optional<Text> active_workspace;
  std::optional<bool> ai_enabled;
  Strings ai_excluded_folders;
  std::optional<Text> ai_provider;
  std::optional<Text> ai_provider_consent;
  std::optional<common::SecureBuffer> ai_provider_key;  // a credential: wiped, never printed
  std::optional<Text> ai_provider_model;
  std::optional<bool> archive_disabled;
  Strings archived_folders;
  std::optional<bool> attachment_compression_enabled;
  std::optional<bool> attachment_ocr_enabled;
  std::optional<std::uint32_t> auto_lock_seconds;
  std::optional<bool> auto_tag_enabled;
  Strings bar_items_order;
  std::optional<std::uint32_t> chat_history_budget;
  std::optional<bool> cli_enabled;
  Strings cli_excluded_folders;
  std::optional<bool> cli_rate_limit_disabled;
  std::vector<ColorGroup> color_groups;
  std::optional<Text> custom_theme;
  std::optional<Text> daily_date_format;
  std::optional<Text> daily_folder;
  std::optional<Text> daily_template;
  std::optional<Text> date_format;
  Strings deliberate_folders;
  std::optional<bool> developer_mode;
  std::map<Text, Text> device_names;
  std::optional<Text> editor_content_width;
  std::optional<Text> editor_default_view_mode;
  std::optional<bool> editor_focus_dim_inactive;
  std::optional<bool> editor_focus_typewriter;
  std::optional<Text> editor_font_family;
  std::optional<EditorLayout> editor_layout;
  std::optional<bool> editor_line_numbers;
  std::optional<Text> editor_line_spacing;
  Strings editor_slash_hidden;
  Strings editor_slash_order;
  std::optional<Text> editor_text_size;
  Strings editor_toolbar_hidden;
  Strings editor_toolbar_order;
  std::optional<bool> editor_vim_mode;
  Strings favorites;
  std::map<Text, std::uint64_t> field_clocks;
  std::map<Text, Text> folder_icons;
  std::optional<bool> folder_notes_enabled;
  Strings hidden_bar_items;
  std::optional<Text> icon;
  std::map<Text, Text> item_colors;
  std::map<Text, Strings> item_order;
  std::map<Text, Strings> keymap;
  std::optional<Text> label;
  std::optional<std::uint64_t> last_backup_at;
  std::optional<Text> new_note_location;
  std::optional<Text> new_note_location_folder;
  std::vector<PairedExtension> paired_extensions;
  std::map<Text, Text> periodic_notes;
  std::optional<std::uint64_t> reminder_horizon_days;
  std::optional<bool> reminders_enabled;
  std::optional<Strings> ribbon_items;  // absent differs from empty
  std::optional<bool> ribbon_visible;
  std::optional<Text> right_panel_active_tab;
  Strings right_panel_hidden_tabs;
  Strings right_panel_tab_order;
  std::vector<SavedView> saved_views;
  bool screen_capture_protection = false;
  std::optional<Theme> theme;
  std::optional<bool> spell_enabled;
  Strings spell_languages;
  bool show_note_timestamps = true;
  bool show_task_marker = true;
  bool transcription_enabled = true;
  std::optional<Text> time_format;
  std::optional<Text> timezone;
  Strings view_order;
  std::optional<Text> startup_open;
  std::optional<Text> startup_open_note;
};

namespace prefs {

// Decodes the preferences plaintext, relying on its canonical form (members
// found by their exact `"key":` markers, no white space outside record
// lists). A missing screen_capture_protection or any malformed member that
// must be read gives Malformed; no partial view is returned.
[[nodiscard]] std::expected<PrefsView, EnvelopeError> canonical_json_decode(
    std::span<const std::uint8_t> plaintext);

// Opens vault.prefs (its magic chooses the format profile) and
// decodes it; the plaintext is wiped whatever the outcome.
[[nodiscard]] std::expected<PrefsView, EnvelopeError> decode_prefs_blob(
    std::span<const std::uint8_t, 32> prefs_key, const AccountHash& account_hash,
    std::span<const std::uint8_t> file);

}  // namespace prefs
}  // namespace kova::protocol
