// The note phase of the walk: list the note files, then export them one at a
// time in id order.

#include <algorithm>

#include "events.hpp"
#include "kova/common/fs.hpp"
#include "kova/common/secure_buffer.hpp"
#include "kova/common/text.hpp"
#include "kova/format/staging_dir.hpp"
#include "kova/format/notes/decode.hpp"
#include "kova/format/notes/export_mtime.hpp"
#include "kova/format/notes/frontmatter.hpp"
#include "walk_state.hpp"

namespace kova::format {

namespace {

// "{uuid}.kov" with a lower-case version 7 UUID; anything else is not a note.
std::optional<common::Uuid> note_id_from_name(std::string_view name) {
  if (name.size() != 40 || !name.ends_with(".kov")) return std::nullopt;
  const std::string_view text = name.substr(0, 36);
  for (const char c : text) {
    if (!(c == '-' || (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z'))) return std::nullopt;
  }
  auto id = common::parse_uuid(text);
  if (!id || ((*id)[6] >> 4) != 7) return std::nullopt;
  return id;
}

struct NoteMeta {
  // Slices of the note's text, nullopt when the folder filter rejects it.
  std::optional<std::vector<std::string_view>> segments;
  bool trashed = false;
  common::WipedString file_name;
  std::optional<notes::TimePoint> updated;
};

// "{title}.md", built in one buffer so that no copy of the title is left behind.
common::WipedString file_name_for(std::string_view title) {
  const common::WipedString safe(
      sanitize_export_component(title, "attachment", kMaxComponentBytes - 3));
  common::WipedString name;
  name.text.reserve(safe.text.size() + 3);
  name.text = safe.text;
  name.text += ".md";
  return name;
}

NoteMeta read_note_meta(const StageParams& params, std::string_view text) {
  NoteMeta meta;
  const auto fm = notes::scan_frontmatter(text);
  const std::string_view front = fm ? *fm : std::string_view();
  const auto folder = fm ? notes::fm_scalar(front, "folder:") : std::nullopt;
  meta.segments = apply_folder_filter(params.folder_filter, folder ? *folder : std::string_view());
  meta.trashed = fm && notes::fm_rfc3339_field_in(front, "trashed:").has_value();
  const auto title = fm ? notes::fm_scalar(front, "title:") : std::nullopt;
  meta.file_name = (title && !title->empty()) ? file_name_for(*title)
                                              : common::WipedString("Untitled.md");
  meta.updated = fm ? notes::fm_rfc3339_field_in(front, "updated:") : std::nullopt;
  return meta;
}

WalkResult<void> export_one_note(WalkState& state, const common::Uuid& id, std::uint32_t done,
                                 std::uint32_t total) {
  const StageParams& params = state.params;
  const std::string id_text = common::format_uuid(id);
  const std::string file_name = id_text + ".kov";
  std::vector<std::uint8_t> bytes;
  if (auto r = params.source->read(VaultArea::Notes, file_name, bytes); !r) {
    if (!r.error().refusal) return std::unexpected(read_failure(VaultArea::Notes, r.error().io));
    record_unreadable(state, item_path(VaultArea::Notes, file_name), *r.error().refusal);
    state.hooks.tick(done, total, "notes");
    return {};
  }

  auto text =
      notes::decode_note_any(bytes, id, state.vault.items_key(), state.vault.items_key_id());
  if (!text) {
    events::note_cannot_decrypt();
    if (auto r = preserve_undecodable(state, file_name, bytes); !r) return r;
    state.hooks.tick(done, total, "notes");
    return {};
  }
  if (!common::is_valid_utf8(text->span())) {
    events::note_plaintext_not_utf8();
    return std::unexpected(VaultExportError::of(ExportErrorKind::InvalidPlaintextEncoding));
  }

  // The title and folder are plaintext: read as slices of the note's wiping
  // buffer, and every string built from them is wiped when the note is done.
  const NoteMeta meta = read_note_meta(params, text->view());
  if (!meta.segments) {
    state.hooks.tick(done, total, "notes");
    return {};
  }

  const auto placed = place_note(state, *meta.segments, meta.trashed);
  if (!placed) return std::unexpected(placed.error());
  TakenSet& taken = state.folders.names_in(placed->dir);
  auto picked = take_deduped(taken, meta.file_name.text);
  if (!picked) return std::unexpected(picked.error());
  const common::WipedString chosen(std::move(*picked));

  const auto spans = extract_att_embed_spans(text->view());
  if (!spans.empty()) {
    if (auto r = resolve_embeds(state, spans); !r) return r;
  }

  const auto dir = state.staging.make_dirs(placed->relative.text);
  if (!dir) return std::unexpected(write_failure(state, dir.error()));
  common::SecureBuffer rewritten;
  if (!spans.empty()) rewritten = rewrite_embeds_to_final_names(text->view(), spans, state.assigned);
  const auto content = spans.empty() ? text->span() : rewritten.span();
  auto file = write_new_file_at(*dir, chosen.text, content);
  if (!file) return std::unexpected(write_failure(state, file.error()));
  notes::apply_updated_mtime(file->get(), meta.updated);
  if (auto r = file->close(); !r) return std::unexpected(write_failure(state, r.error()));
  state.hooks.tick(done, total, "notes");
  ++(meta.trashed ? state.counters.trashed : state.counters.notes);
  return {};
}

}  // namespace

WalkResult<std::vector<common::Uuid>> list_note_files(const VaultSource& source) {
  auto entries = source.list(VaultArea::Notes);
  if (!entries) return std::unexpected(read_failure(VaultArea::Notes, entries.error()));
  std::vector<common::Uuid> ids;
  for (const auto& entry : *entries) {
    if (auto id = note_id_from_name(common::lossy_utf8(entry.name))) ids.push_back(*id);
  }
  std::sort(ids.begin(), ids.end());
  return ids;
}

WalkResult<void> export_notes(WalkState& state, const std::vector<common::Uuid>& notes) {
  const auto total = static_cast<std::uint32_t>(notes.size());
  for (std::uint32_t i = 0; i < total; ++i) {
    if (auto cancel = state.hooks.check_cancel()) return std::unexpected(*cancel);
    if (auto r = export_one_note(state, notes[i], i + 1, total); !r) return r;
  }
  return {};
}

}  // namespace kova::format
