#pragma once
// What one staging walk keeps between its phases. Private to the walk.

#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "kova/common/fs.hpp"
#include "kova/common/io_error.hpp"
#include "kova/common/text.hpp"
#include "kova/format/embed_span.hpp"
#include "kova/format/export_naming.hpp"
#include "kova/format/export_walk.hpp"
#include "kova/protocol/attachments_catalog.hpp"
#include "folder_tree.hpp"

namespace kova::format {

// The names the export gives entries of its root; note folders yield them.
[[nodiscard]] std::vector<std::string_view> export_root_names(const StageParams& params);

struct WalkState {
  const StageParams& params;
  const protocol::UnlockedVault& vault;
  StagingDir& staging;
  ExportHooks& hooks;

  // Every directory placed so far with the names taken in it; its size is
  // the folder count.
  FolderTree folders{export_root_names(params)};
  // Names taken in "attachments", which holds nothing else.
  TakenSet attachment_names;
  // Attachments: the catalog is read on first need only.
  std::optional<protocol::AttachmentsCatalog> catalog;
  AssignedAttachments assigned;
  std::unordered_set<std::string> refused_attachments;  // blobs that will not be read
  std::vector<PendingTreeAttachment> pending;
  // Items kept raw in "_undecodable", in the order they failed.
  std::vector<std::string> failures;
  // Items refused unread, each "{vault path}: {reason}", in the order met.
  std::vector<std::string> unreadable;
  std::vector<std::string> deliberate_folders;
  ExportCounters counters;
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

// Notes (note_export.cpp).
[[nodiscard]] WalkResult<std::vector<common::Uuid>> list_note_files(const VaultSource& source);
[[nodiscard]] WalkResult<void> export_notes(WalkState& state,
                                            const std::vector<common::Uuid>& notes);

// Snapshots and undecodable items (snapshot_export.cpp).
[[nodiscard]] WalkResult<std::uint32_t> count_snapshot_files(const VaultSource& source);
[[nodiscard]] WalkResult<void> export_snapshots(WalkState& state);
[[nodiscard]] WalkResult<void> preserve_undecodable(WalkState& state, std::string_view file_name,
                                                    std::span<const std::uint8_t> raw);
// Lists an item that was not read and counts it as failed.
void record_unreadable(WalkState& state, std::string_view vault_path, Refusal why);
[[nodiscard]] WalkResult<void> write_failure_ledger(WalkState& state);

// Folders (folder_placement.cpp).
// Splits at "/" dropping empty pieces; nullopt when the folder filter rejects
// the path, otherwise the raw segments that follow the filter (slices of
// folder_path).
[[nodiscard]] std::optional<std::vector<std::string_view>> apply_folder_filter(
    const std::optional<std::vector<std::string>>& filter, std::string_view folder_path);
// Creates the note's directory in the staging tree and counts a folder cut
// to fit; returns where it is.
[[nodiscard]] WalkResult<FolderTree::Placed> place_note(
    WalkState& state, std::span<const std::string_view> raw_segments, bool trashed);
[[nodiscard]] WalkResult<void> create_preference_folders(WalkState& state);

// Attachments (attachment_refs.cpp).
[[nodiscard]] WalkResult<void> resolve_embeds(WalkState& state, std::span<const EmbedSpan> spans);

}  // namespace kova::format
