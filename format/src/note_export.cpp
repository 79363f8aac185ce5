// The note phase of the walk: list the note files, then export them one at a
// time in id order, decoded ahead by the workers.

#include <algorithm>

#include "events.hpp"
#include "kova/common/fs.hpp"
#include "kova/common/secure_buffer.hpp"
#include "kova/common/text.hpp"
#include "kova/format/staging_dir.hpp"
#include "kova/format/notes/frontmatter.hpp"
#include "ordered_pool.hpp"
#include "staged_files.hpp"
#include "walk_state.hpp"

namespace kova::format {

namespace {

// A lower-case version 7 UUID in its 36-character form.
std::optional<common::Uuid> note_id_from_text(std::string_view text) {
  if (text.size() != 36) return std::nullopt;
  for (const char c : text) {
    if (!(c == '-' || (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z'))) return std::nullopt;
  }
  auto id = common::parse_uuid(text);
  if (!id || ((*id)[6] >> 4) != 7) return std::nullopt;
  return id;
}

// "{id}.kov" is a note's own file; "{id}" followed by more than ".kov" and
// ending in ".kov" is a copy a sync service made of it when two edits met
// ("{id} (conflicted copy).kov", "{id} 2.kov"). Anything else is not a note.
// A copy's name is kept in other_names. A note's own name is not: its 36
// characters passed the lower-case check, so it is the id's own "{id}.kov".
std::optional<NoteFile> note_file_from_name(std::string name,
                                            std::vector<std::string>& other_names) {
  if (name.size() < 40 || !name.ends_with(".kov")) return std::nullopt;
  const auto id = note_id_from_text(std::string_view(name).substr(0, 36));
  if (!id) return std::nullopt;
  const bool copy = name.size() > 40;
  NoteFile file{*id, 0, copy};
  if (copy) {
    other_names.push_back(std::move(name));
    file.other_name = static_cast<std::uint32_t>(other_names.size());
  }
  return file;
}
struct NoteMeta {
  std::vector<std::string_view> segments;  // slices of the note's text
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

NoteMeta read_note_meta(std::string_view text) {
  NoteMeta meta;
  const auto fm = notes::scan_frontmatter(text);
  const std::string_view front = fm ? *fm : std::string_view();
  const auto folder = fm ? notes::fm_scalar(front, "folder:") : std::nullopt;
  meta.segments = split_folder_path(folder ? *folder : std::string_view());
  meta.trashed = fm && notes::fm_rfc3339_field_in(front, "trashed:").has_value();
  const auto title = fm ? notes::fm_scalar(front, "title:") : std::nullopt;
  meta.file_name = (title && !title->empty()) ? file_name_for(*title)
                                              : common::WipedString("Untitled.md");
  meta.updated = fm ? notes::fm_rfc3339_field_in(front, "updated:") : std::nullopt;
  return meta;
}

// A note as a worker hands it over: read, decoded, and what the walk needs
// from its text (title, folder, dates, embeds) read already, so that the
// walk's thread only names and creates. meta and spans are slices of the
// decoded text, which stays where it is while the item moves.
struct PreparedNote {
  // The note file's raw name, built once here: it names the file to read
  // and, on the walk's thread, the note in the failure list. It starts with
  // the note's id in its text form, which tells the note apart past the
  // counter's cap.
  std::string name;
  DecodedItem decoded;
  NoteMeta meta;                 // when the text is exported
  std::vector<EmbedSpan> spans;
};

PreparedNote prepare_note(const WalkState& state, const NoteFiles& notes, const NoteFile& note) {
  std::string name = notes.name(note);
  DecodedItem decoded = read_and_decode(state, VaultArea::Notes, name, note.id);
  PreparedNote prepared{std::move(name), std::move(decoded), {}, {}};
  if (!prepared.decoded.utf8) return prepared;
  const std::string_view text = prepared.decoded.plain->view();
  prepared.meta = read_note_meta(text);
  prepared.spans = extract_att_embed_spans(text);
  return prepared;
}

// A note whose every name is taken (conflict copies share the id that tags
// names past the counter's cap) is listed and kept raw, like any note that
// cannot be exported: the others go on.
WalkResult<void> list_unnamed(WalkState& state, const std::string& name, std::uint32_t done,
                              std::uint32_t total) {
  // Its raw bytes went when it decoded: read again to be kept.
  std::vector<std::uint8_t> raw;
  if (!state.params.source->read(VaultArea::Notes, name, raw)) raw.clear();
  if (auto r = record_unexported(state, item_path(VaultArea::Notes, name), kNoNameLeft, raw); !r)
    return r;
  state.hooks.tick(done, total, "notes");
  return {};
}

// A note read but without text to export is kept raw and listed with why;
// true when it was.
WalkResult<bool> keep_if_not_exportable(WalkState& state, const std::string& name,
                                        const DecodedItem& decoded) {
  const std::vector<std::uint8_t>& bytes = decoded.raw;
  WalkResult<void> kept;
  if (decoded.out_of_memory) {
    kept = record_out_of_memory(state, item_path(VaultArea::Notes, name), bytes);
  } else if (!decoded.plain) {
    events::note_cannot_decrypt();
    kept = preserve_undecodable(state, safe_vault_name(name), bytes);
  } else if (!decoded.utf8) {
    events::note_plaintext_not_utf8();
    kept = record_not_utf8(state, item_path(VaultArea::Notes, name), bytes, decoded.plain->span());
  } else {
    return false;
  }
  if (!kept) return std::unexpected(kept.error());
  return true;
}

// Writes one note prepared by prepare_note.
WalkResult<void> export_one_note(WalkState& state, FileWriter& writer, const NoteFile& note,
                                 PreparedNote prepared, std::uint32_t done, std::uint32_t total) {
  const std::string& name = prepared.name;
  DecodedItem& decoded = prepared.decoded;
  if (!decoded.read) {
    record_unreadable(state, item_path(VaultArea::Notes, name), decoded.read.error());
    state.hooks.tick(done, total, "notes");
    return {};
  }

  const auto kept = keep_if_not_exportable(state, name, decoded);
  if (!kept) return std::unexpected(kept.error());
  if (*kept) {
    state.hooks.tick(done, total, "notes");
    return {};
  }
  auto& text = decoded.plain;

  // The title and folder are plaintext: read as slices of the note's wiping
  // buffer, and every string built from them is wiped when the note is done.
  const NoteMeta& meta = prepared.meta;
  const std::string_view id_text = std::string_view(name).substr(0, 36);
  const auto placed = place_note(state, meta.segments, meta.trashed);
  if (!placed) return std::unexpected(placed.error());
  TakenSet& taken = state.folders.names_in(placed->dir);
  const auto no_name_left = [&] { return list_unnamed(state, name, done, total); };
  // Past the counter's cap the note's id tells it apart from other notes.
  auto picked = take_deduped_or_tagged(taken, meta.file_name.text, id_text);
  if (!picked) return no_name_left();
  ExportName chosen = std::move(*picked);

  const auto& spans = prepared.spans;
  if (!spans.empty()) {
    if (auto r = resolve_embeds(state, spans); !r) return r;
  }

  const auto dir = state.staging.make_dirs(placed->relative.text);
  if (!dir) return std::unexpected(write_failure(state, dir.error()));
  common::SecureBuffer rewritten;
  if (!spans.empty()) rewritten = rewrite_embeds_to_final_names(text->view(), spans, state.assigned);
  // Where the file system holds the name already under another spelling,
  // the note takes its next free form. The file is created empty here and
  // filled by the writer.
  bool no_name = false;
  auto file = create_first_free(dir->fd(), {}, [&](std::uint32_t n) -> std::optional<std::string> {
    if (n != 0) {
      auto again = take_deduped_or_tagged(taken, meta.file_name.text, id_text);
      if (!again) {
        no_name = true;
        return std::nullopt;
      }
      chosen = std::move(*again);
    }
    return std::string(chosen);
  });
  if (no_name) return no_name_left();
  if (!file) return std::unexpected(write_failure(state, file.error()));
  const common::WipedString title_name(std::move(file->name));  // plaintext: wiped with the note
  common::SecureBuffer content = spans.empty() ? std::move(*text) : std::move(rewritten);
  if (auto r = writer.write(std::move(file->fd), std::move(content), meta.updated); !r)
    return std::unexpected(write_failure(state, r.error()));
  state.hooks.tick(done, total, "notes");
  ++(meta.trashed ? state.counters.trashed : state.counters.notes);
  if (note.copy) ++state.counters.conflicting_copies;
  return {};
}

}  // namespace

std::string NoteFiles::name(const NoteFile& file) const {
  if (file.other_name == 0) return common::format_uuid(file.id) + ".kov";
  return other_names[file.other_name - 1];
}

WalkResult<NoteFiles> list_note_files(const VaultSource& source, std::uint32_t& not_notes) {
  auto entries = source.list(VaultArea::Notes);
  if (!entries) return std::unexpected(read_failure(VaultArea::Notes, entries.error()));
  NoteFiles notes;
  notes.files.reserve(entries->size());  // held all through the export: no doubling slack
  for (auto& entry : *entries) {
    if (auto file = note_file_from_name(std::move(entry.name), notes.other_names)) {
      notes.files.push_back(*file);
    } else {
      ++not_notes;
    }
  }
  notes.other_names.shrink_to_fit();
  // By id, then the note's own file before its copies, the copies by their
  // kept names (a note has one own file).
  std::sort(notes.files.begin(), notes.files.end(), [&notes](const NoteFile& a, const NoteFile& b) {
    if (a.id != b.id) return a.id < b.id;
    if (a.copy != b.copy) return !a.copy;
    return a.copy && notes.other_names[a.other_name - 1] < notes.other_names[b.other_name - 1];
  });
  return notes;
}

WalkResult<void> export_notes(WalkState& state, const NoteFiles& notes) {
  const auto total = static_cast<std::uint32_t>(notes.files.size());
  // Workers read, decrypt and read the text ahead; this thread names and
  // creates in order, and with workers a writer fills the files behind it.
  FileWriter writer(decode_workers(state.params) > 1);
  OrderedPool<PreparedNote> pool(
      notes.files.size(), decode_workers(state.params),
      [&state, &notes](std::size_t i) { return prepare_note(state, notes, notes.files[i]); },
      [](const PreparedNote& note) { return decoded_weight(note.decoded); }, kDecodedBytesWaiting);
  for (std::uint32_t i = 0; i < total; ++i) {
    if (auto cancel = state.hooks.check_cancel()) return std::unexpected(*cancel);
    const NoteFile& note = notes.files[i];
    if (auto r = export_one_note(state, writer, note, pool.take(i), i + 1, total); !r) return r;
  }
  if (auto r = writer.finish(); !r) return std::unexpected(write_failure(state, r.error()));
  return {};
}

}  // namespace kova::format
