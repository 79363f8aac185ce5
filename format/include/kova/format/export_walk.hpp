#pragma once
// The export staging walk: an unlocked vault directory becomes a complete
// plain-text tree in a private staging directory beside the destination.
// Publication then writes the attachments and renames the tree into place.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "kova/common/secure_buffer.hpp"
#include "kova/format/export_error.hpp"
#include "kova/format/failure_list.hpp"
#include "kova/format/staging_dir.hpp"
#include "kova/format/vault_source.hpp"
#include "kova/protocol/vault.hpp"

namespace kova::format {

struct StageParams {
  const VaultSource* source = nullptr;  // borrowed; outlives the walk
  // Directories the destination must not lie in.
  std::vector<ForbiddenRoot> forbidden_roots;
  std::filesystem::path dest;  // must not exist yet
  // dest's parent, opened by the caller; opened from dest when absent.
  std::optional<DestinationParent> parent;
  bool include_history = false;
  // Threads that read and decrypt notes and snapshots while the walk writes
  // them in order; 0 is one per core, 1 does everything on the caller's thread.
  unsigned decode_workers = 0;
};

// One attachment an exported note embeds, written at publication.
struct PendingTreeAttachment {
  std::string attachment_id;  // as written in the embed
  common::WipingString final_name;  // file name in "attachments", from the catalog's
  common::WipingString content_type;  // bound into the blob's context
};

struct ExportCounters {
  std::uint32_t notes = 0;            // exported outside "_trash"
  std::uint32_t folders = 0;          // distinct folder paths in the tree
  // Items listed in "_FAILED.txt", and of those the ones refused or not
  // readable (never decrypted): read from the failure list at publication.
  std::uint32_t failed = 0;
  std::uint32_t unread = 0;
  // Of the failed, the notes and snapshots that could not be decoded in the
  // memory at hand (kept raw, like those that do not decrypt).
  std::uint32_t out_of_memory = 0;
  std::uint32_t trashed = 0;          // notes exported into "_trash"
  std::uint32_t snapshots = 0;        // snapshots exported
  std::uint32_t shortened_folders = 0;  // notes whose folder path was cut to fit
  std::uint32_t conflicting_copies = 0;  // a sync service's copies of a note, exported beside it
  std::uint32_t not_notes = 0;           // other entries of "notes", left out
};

// Wiping, as the names inside may be short enough to live in the list itself.
using PendingAttachments =
    std::vector<PendingTreeAttachment, common::WipingAllocator<PendingTreeAttachment>>;

struct StagedExport {
  StagingDir staging_dir;  // removed with everything in it unless published
  std::filesystem::path dest;
  PendingAttachments pending_attachments;  // first-reference order
  // Ids embedded but absent from the catalog: only their raw blobs can be kept.
  std::vector<std::string> uncatalogued_attachments;
  ExportCounters counters;
  // Written to "_FAILED.txt" at publication, once the attachments are done.
  FailureList failures;
};

// How an embedding application watches and cancels an export.
class ExportHooks {
 public:
  virtual ~ExportHooks() = default;
  virtual void tick(std::uint32_t done, std::uint32_t total, std::string_view phase) = 0;
  // A step with nothing to count that may take a while (making the tree durable).
  virtual void step(std::string_view) {}
  // Asked before each item; an error ends the export with that error.
  [[nodiscard]] virtual std::optional<VaultExportError> check_cancel() = 0;
};

// Checks the vault and the destination, creates the staging directory and
// runs the walk with the keys of vault. On failure nothing is left beside the
// destination.
[[nodiscard]] std::expected<StagedExport, VaultExportError> stage_export_tree(
    StageParams params, const protocol::UnlockedVault& vault, ExportHooks& hooks);

// "{parent}/" and the staging_name of the final component with the tail
// "{pid}-{8 random hexadecimal digits}", or nothing when the destination has
// no parent or no UTF-8 final component.
[[nodiscard]] std::optional<std::filesystem::path> staging_sibling(
    const std::filesystem::path& dest);

// "{dest_name}.staging-{tail}", with dest_name cut at a character boundary
// where the whole would pass the file-name limit. A dest_name over the limit
// by itself stays whole: no directory can be made under it either.
[[nodiscard]] std::string staging_name(std::string_view dest_name, std::string_view tail);

// Opens dest's parent, which must be a directory (InvalidDestination otherwise).
[[nodiscard]] std::expected<DestinationParent, VaultExportError> open_destination_parent(
    const std::filesystem::path& dest);

// The parent must lie outside every forbidden root (compared by the
// directories themselves, links resolved), and nothing may exist at the
// destination's name in it.
[[nodiscard]] std::expected<void, VaultExportError> validate_destination(
    const DestinationParent& parent, const std::vector<ForbiddenRoot>& forbidden_roots);

}  // namespace kova::format
