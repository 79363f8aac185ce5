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
// absent booleans and numbers are unset rather than false or zero.
struct PrefsView {
  using Strings = std::vector<std::string>;

  std::optional<std::string> active_workspace;
  std::optional<bool> ai_enabled;
  Strings ai_excluded_folders;
  std::optional<std::string> ai_provider;
  std::optional<std::string> ai_provider_consent;
  std::optional<common::SecureBuffer> ai_provider_key;  // a credential: wiped, never printed
  std::optional<std::string> ai_provider_model;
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
  std::optional<std::string> custom_theme;
  std::optional<std::string> daily_date_format;
  std::optional<std::string> daily_folder;
  std::optional<std::string> daily_template;
  std::optional<std::string> date_format;
  Strings deliberate_folders;
  std::optional<bool> developer_mode;
  std::map<std::string, std::string> device_names;
  std::optional<std::string> editor_content_width;
  std::optional<std::string> editor_default_view_mode;
  std::optional<bool> editor_focus_dim_inactive;
  std::optional<bool> editor_focus_typewriter;
  std::optional<std::string> editor_font_family;
  std::optional<EditorLayout> editor_layout;
  std::optional<bool> editor_line_numbers;
  std::optional<std::string> editor_line_spacing;
  Strings editor_slash_hidden;
  Strings editor_slash_order;
  std::optional<std::string> editor_text_size;
  Strings editor_toolbar_hidden;
  Strings editor_toolbar_order;
  std::optional<bool> editor_vim_mode;
  Strings favorites;
  std::map<std::string, std::uint64_t> field_clocks;
  std::map<std::string, std::string> folder_icons;
  std::optional<bool> folder_notes_enabled;
  Strings hidden_bar_items;
  std::optional<std::string> icon;
  std::map<std::string, std::string> item_colors;
  std::map<std::string, Strings> item_order;
  std::map<std::string, Strings> keymap;
  std::optional<std::string> label;
  std::optional<std::uint64_t> last_backup_at;
  std::optional<std::string> new_note_location;
  std::optional<std::string> new_note_location_folder;
  std::vector<PairedExtension> paired_extensions;
  std::map<std::string, std::string> periodic_notes;
  std::optional<std::uint64_t> reminder_horizon_days;
  std::optional<bool> reminders_enabled;
  std::optional<Strings> ribbon_items;  // absent differs from empty
  std::optional<bool> ribbon_visible;
  std::optional<std::string> right_panel_active_tab;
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
  std::optional<std::string> time_format;
  std::optional<std::string> timezone;
  Strings view_order;
  std::optional<std::string> startup_open;
  std::optional<std::string> startup_open_note;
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
