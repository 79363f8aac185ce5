// Folders from front matter and from the preferences become directories of
// the staged tree; every folder path placed is counted once.

#include <cerrno>
#include <climits>

#include "staged_files.hpp"
#include "walk_state.hpp"

namespace kova::format {

namespace {

// A name the file system holds as something else than a directory.
bool is_not_a_directory(const common::IoError& e) {
  return e.kind == common::IoErrorKind::Os && (e.errno_value == ENOTDIR || e.errno_value == EEXIST);
}

// Snapshot files were written into "snapshots", which is held (see
// export_snapshots): the names they took there are read back from the
// staging tree into its taken set, the first time a folder lands there and
// before any name is chosen in it. Nothing else writes into that directory
// before this.
WalkResult<void> take_snapshot_keys(WalkState& state) {
  const auto dir = state.staging.make_dirs("snapshots");
  if (!dir) return std::unexpected(write_failure(state, dir.error()));
  const auto entries = common::list_dir_at(dir->fd());
  if (!entries) return std::unexpected(write_failure(state, entries.error()));
  TakenSet& taken = state.names_in_own("snapshots");
  for (const auto& entry : *entries) taken.insert(export_dedup_key(entry.name));
  state.folders.release("snapshots");
  return {};
}

// The folder tree's placement; one that comes back held (only "snapshots"
// is ever held) is placed again once the snapshots' names are taken there.
WalkResult<FolderTree::Placed> place_folder(WalkState& state,
                                            std::span<const std::string_view> raw_segments) {
  FolderTree::Placed placed = state.folders.place(raw_segments);
  if (!placed.held) return placed;
  if (auto r = take_snapshot_keys(state); !r) return std::unexpected(r.error());
  return state.folders.place(raw_segments);
}

// Creates the placed folder. Where the file system holds a file under one of
// its names although the key told them apart (a case-insensitive file system
// folds more than ASCII case: a folder "ä.md" beside a note "Ä.md"), that
// segment moves aside to its next free form and the folder is placed again.
WalkResult<FolderTree::Placed> create_placed(WalkState& state, FolderTree::Placed placed,
                                             std::span<const std::string_view> raw_segments) {
  for (;;) {
    if (placed.relative.text.empty()) return placed;
    const auto made = make_staged_dirs(state.staging, placed.relative.text);
    if (made) return placed;
    if (raw_segments.empty() || !is_not_a_directory(made.error()))
      return std::unexpected(write_failure(state, made.error()));
    // The first level that cannot be made is the one in the way.
    const std::string_view relative = placed.relative.text;
    std::size_t depth = 0;
    for (std::size_t at = relative.find('/'); at != std::string_view::npos;
         at = relative.find('/', at + 1), ++depth) {
      if (!make_staged_dirs(state.staging, relative.substr(0, at))) break;
    }
    state.folders.mark_file(raw_segments, depth);
    auto again = place_folder(state, raw_segments);
    if (!again) return std::unexpected(again.error());
    if (again->relative.text == placed.relative.text)
      return std::unexpected(write_failure(state, made.error()));
    placed = std::move(*again);
  }
}

}  // namespace

std::vector<std::string_view> export_root_files() { return {"_FAILED.txt"}; }

std::vector<std::string_view> export_shared_dirs() {
  // Whether or not they are used: a note exported later may embed an
  // attachment, or fail.
  return {"attachments", "_undecodable", "_trash", "snapshots"};
}

void limit_folders_to_staging(WalkState& state) {
  // Every directory of the staged tree has a path below the tree's own, which
  // must stay under PATH_MAX: a long destination leaves folders less room than
  // they have below a short one, and they are cut to it like a deep folder.
  const std::size_t taken = state.staging.path().native().size() + 1;  // and the separator
  state.folders.limit_bytes(taken + 1 < PATH_MAX ? PATH_MAX - 1 - taken : 0);
}

std::vector<std::string_view> split_folder_path(std::string_view path) {
  std::vector<std::string_view> segments;
  std::size_t i = 0;
  // Placement never looks past the segment that makes a path too deep, and a
  // note's folder line may hold millions of them.
  while (i <= path.size() && segments.size() <= kMaxFolderDepth) {
    const std::size_t j = std::min(path.find('/', i), path.size());
    if (j > i) segments.push_back(path.substr(i, j - i));
    i = j + 1;
  }
  return segments;
}

WalkResult<FolderTree::Placed> place_note(WalkState& state,
                                          std::span<const std::string_view> raw_segments,
                                          bool trashed) {
  if (trashed) return create_placed(state, state.folders.place_own("_trash"), {});
  auto placed = place_folder(state, raw_segments);
  if (!placed) return std::unexpected(placed.error());
  if (placed->shortened) ++state.counters.shortened_folders;
  return create_placed(state, std::move(*placed), raw_segments);
}

WalkResult<void> create_preference_folders(WalkState& state) {
  for (const auto& entry : state.deliberate_folders) {
    const auto segments = split_folder_path(entry);
    if (segments.empty()) continue;
    auto placed = place_folder(state, segments);
    if (!placed) return std::unexpected(placed.error());
    if (auto r = create_placed(state, std::move(*placed), segments); !r)
      return std::unexpected(r.error());
  }
  return {};
}

}  // namespace kova::format
