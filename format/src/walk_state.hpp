#pragma once
// What one staging walk keeps between its phases. Private to the walk.

#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "kova/common/fs.hpp"
#include "kova/common/io_error.hpp"
#include "kova/common/secure_buffer.hpp"
#include "kova/common/text.hpp"
#include "kova/format/embed_span.hpp"
#include "kova/format/export_naming.hpp"
#include "kova/format/export_walk.hpp"
#include "kova/format/failure_list.hpp"
#include "kova/protocol/attachments_catalog.hpp"
#include "kova/protocol/prefs.hpp"
#include "folder_tree.hpp"
#include "staged_files.hpp"

namespace kova::format {

// The names of files the export writes at its root; note folders yield them.
[[nodiscard]] std::vector<std::string_view> export_root_files();
// The export's own directories, which note folders of the same name share.
[[nodiscard]] std::vector<std::string_view> export_shared_dirs();

struct WalkState {
  const StageParams& params;
  const protocol::UnlockedVault& vault;
  StagingDir& staging;
  ExportHooks& hooks;

  // Every directory placed so far with the names taken in it; its size is
  // the folder count.
  FolderTree folders{export_root_files(), export_shared_dirs()};
  // Attachments: the catalog is read on first need only.
  std::optional<protocol::AttachmentsCatalog> catalog;
  AssignedAttachments assigned;
  // Embedded ids that get no name: blobs that will not be read, and ids the
  // catalog does not hold (those also in uncatalogued, in first-embed order).
  std::unordered_set<std::string, common::TextHash, common::TextEq> unassigned_attachments;
  std::vector<std::string> uncatalogued;
  PendingAttachments pending;
  FailureList failures;
  KeptRawNames kept_raw;  // where each name's search in "_undecodable" stopped
  protocol::PrefsView::Strings deliberate_folders;
  ExportCounters counters;

  // Names taken in one of the export's own directories.
  [[nodiscard]] TakenSet& names_in_own(std::string_view dir) {
    return folders.names_in(folders.shared(dir));
  }
};

template <class T>
using WalkResult = std::expected<T, VaultExportError>;

// An I/O failure while reading the vault, named by the area or file only.
[[nodiscard]] inline VaultExportError read_failure(VaultArea area, const common::IoError& e) {
  return VaultExportError::from(e, "reading " + std::string(item_path(area)) + "/");
}
[[nodiscard]] inline VaultExportError read_failure(VaultFile file, const common::IoError& e) {
  return VaultExportError::from(e, "reading " + std::string(item_path(file)));
}
// An I/O failure while writing the staging tree; nothing below it is named.
[[nodiscard]] inline VaultExportError write_failure(const std::filesystem::path& dest,
                                                    const common::IoError& e) {
  return VaultExportError::from(e, "writing into " + staging_label(dest));
}
[[nodiscard]] inline VaultExportError write_failure(const WalkState& state,
                                                    const common::IoError& e) {
  return write_failure(state.params.dest, e);
}

// One item read and decoded, off the walk's thread when there are workers.
struct DecodedItem {
  ItemResult read;                 // the read's failure, if any
  std::vector<std::uint8_t> raw;   // the item as read (ciphertext); empty once exportable
  std::optional<common::SecureBuffer> plain;  // its text, when it decrypted
  bool utf8 = false;               // whether plain is UTF-8
  bool out_of_memory = false;      // no text for want of memory, not for a wrong key or damage
};
// Reads an item and decodes it as a note of note_id (none: it cannot be
// decoded). Safe to call from several threads at once.
[[nodiscard]] DecodedItem read_and_decode(const WalkState& state, VaultArea area,
                                          std::string_view name,
                                          const std::optional<common::Uuid>& note_id);
// How many threads decode items.
[[nodiscard]] unsigned decode_workers(const StageParams& params);
// The bytes a decoded item holds while it waits for the walk.
[[nodiscard]] std::size_t decoded_weight(const DecodedItem& item);
// Decoded items waiting for the walk hold at most about this many bytes (plus
// the items the workers are decoding): one heavy note does not let the
// workers run a window of heavy notes ahead.
inline constexpr std::size_t kDecodedBytesWaiting = std::size_t{16} << 20;

// Notes (note_export.cpp).
// A note file: the note's own ("{id}.kov"), or a sync service's conflicting
// copy of it ("{id} (conflicted copy).kov", "{id} 2.kov").
// Held for the whole export: a note's own file name is not kept, it is
// "{id}.kov"; other names (copies) are kept apart.
struct NoteFile {
  common::Uuid id;
  std::uint32_t other_name = 0;  // 0: "{id}.kov"; else 1 + its index in NoteFiles::other_names
  bool copy = false;
};
struct NoteFiles {
  std::vector<NoteFile> files;
  std::vector<std::string> other_names;
  // The raw entry name, built on each call: build it once per note.
  [[nodiscard]] std::string name(const NoteFile& file) const;
};
// The note files in id order, each note's own file before its copies; every
// other entry is counted in not_notes.
[[nodiscard]] WalkResult<NoteFiles> list_note_files(const VaultSource& source,
                                                    std::uint32_t& not_notes);
[[nodiscard]] WalkResult<void> export_notes(WalkState& state, const NoteFiles& notes);

// Snapshots and the failure list (snapshot_export.cpp). Snapshots are read
// only for history: without it, "snapshots" is not even listed.
[[nodiscard]] WalkResult<void> export_snapshots(WalkState& state);
// Keeps an item that did not decrypt raw in "_undecodable", lists it and
// counts it as failed.
[[nodiscard]] WalkResult<void> preserve_undecodable(WalkState& state, std::string_view file_name,
                                                    std::span<const std::uint8_t> raw);
// Lists an item that was not read and counts it as failed.
void record_unreadable(WalkState& state, std::string_view vault_path, Refusal why);
void record_unreadable(WalkState& state, std::string_view vault_path, std::string_view reason);
// An item that could not be read: refused, or an I/O failure, named by its
// reason; listed and counted as failed.
void record_unreadable(WalkState& state, std::string_view vault_path, const ItemError& error);
// The failure list's reason for an item whose name and every form of it are
// taken in its folder.
inline constexpr std::string_view kNoNameLeft = "no free name is left for it in its folder";
// Lists an item that was read but could not be exported, keeping raw (when
// given) in "_undecodable", and counts it as failed.
[[nodiscard]] WalkResult<void> record_unexported(WalkState& state, std::string_view vault_path,
                                                 std::string_view reason,
                                                 std::span<const std::uint8_t> raw);
// record_unexported() for an item whose decrypted text is not UTF-8: the
// text is kept too, as decrypted, in "_undecodable" as "{stem}.md".
[[nodiscard]] WalkResult<void> record_not_utf8(WalkState& state, std::string_view vault_path,
                                               std::span<const std::uint8_t> raw,
                                               std::span<const std::uint8_t> text);
// Lists an item that could not be decoded in the memory at hand apart from
// those that do not decrypt, keeping raw in "_undecodable", and counts it as
// failed and as out of memory.
[[nodiscard]] WalkResult<void> record_out_of_memory(WalkState& state, std::string_view vault_path,
                                                    std::span<const std::uint8_t> raw);
// Writes "_FAILED.txt" at the root of the staging tree.
[[nodiscard]] common::IoResult<void> write_failure_ledger(StagingDir& staging,
                                                          const FailureList& failures);
// A name from the vault ("{id} 2.kov") as a file name of the export: as it
// is when it is safe, otherwise made safe like a title, keeping ".kov".
[[nodiscard]] std::string safe_vault_name(std::string_view raw);
// Why an item was not read, for the failure list.
[[nodiscard]] std::string item_error_text(const ItemError& error);

// Folders (folder_placement.cpp).
// Folders keep to the room the staging tree's own path leaves: once per export.
void limit_folders_to_staging(WalkState& state);
// Splits at "/" dropping empty pieces: the raw segments, slices of path.
[[nodiscard]] std::vector<std::string_view> split_folder_path(std::string_view path);
// Creates the note's directory in the staging tree and counts a folder cut
// to fit; returns where it is.
[[nodiscard]] WalkResult<FolderTree::Placed> place_note(
    WalkState& state, std::span<const std::string_view> raw_segments, bool trashed);
[[nodiscard]] WalkResult<void> create_preference_folders(WalkState& state);

// Attachments (attachment_refs.cpp).
[[nodiscard]] WalkResult<void> resolve_embeds(WalkState& state, std::span<const EmbedSpan> spans);

}  // namespace kova::format
