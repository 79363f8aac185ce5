// Folders from front matter and from the preferences become directories of
// the staged tree; every folder path placed is counted once.

#include <cerrno>

#include "staged_files.hpp"
#include "walk_state.hpp"

namespace kova::format {

namespace {

// A name the file system holds as something else than a directory.
bool is_not_a_directory(const common::IoError& e) {
  return e.kind == common::IoErrorKind::Os && (e.errno_value == ENOTDIR || e.errno_value == EEXIST);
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
    FolderTree::Placed again = state.folders.place(raw_segments);
    if (again.relative.text == placed.relative.text)
      return std::unexpected(write_failure(state, made.error()));
    placed = std::move(again);
  }
}

// Before a folder path is placed: when it lands in "snapshots" (its first
// segment has that key) and snapshots were written, the names they took
// there are read back from the staging tree into the folder's taken set.
// Nothing else writes into that directory before this.
WalkResult<void> take_snapshot_keys(WalkState& state,
                                    std::span<const std::string_view> raw_segments) {
  if (!state.snapshot_keys_pending || raw_segments.empty()) return {};
  if (export_dedup_key(sanitize_export_component(raw_segments.front(), "_")) !=
      export_dedup_key("snapshots"))
    return {};
  const auto dir = state.staging.make_dirs("snapshots");
  if (!dir) return std::unexpected(write_failure(state, dir.error()));
  const auto entries = common::list_dir_at(*dir);
  if (!entries) return std::unexpected(write_failure(state, entries.error()));
  TakenSet& taken = state.names_in_own("snapshots");
  for (const auto& entry : *entries) taken.insert(export_dedup_key(entry.name));
  state.snapshot_keys_pending = false;
  return {};
}

}  // namespace

std::vector<std::string_view> export_root_files() { return {"_FAILED.txt"}; }

std::vector<std::string_view> export_shared_dirs() {
  // Whether or not they are used: a note exported later may embed an
  // attachment, or fail.
  return {"attachments", "_undecodable", "_trash", "snapshots"};
}

std::vector<std::string_view> split_folder_path(std::string_view path) {
  std::vector<std::string_view> segments;
  std::size_t i = 0;
  while (i <= path.size()) {
    const std::size_t j = std::min(path.find('/', i), path.size());
    if (j > i) segments.push_back(path.substr(i, j - i));
    i = j + 1;
  }
  return segments;
}

WalkResult<FolderTree::Placed> place_note(WalkState& state,
                                          std::span<const std::string_view> raw_segments,
                                          bool trashed) {
  if (!trashed) {
    if (auto r = take_snapshot_keys(state, raw_segments); !r) return std::unexpected(r.error());
  }
  FolderTree::Placed placed =
      trashed ? state.folders.place_own("_trash") : state.folders.place(raw_segments);
  if (placed.shortened) ++state.counters.shortened_folders;
  return create_placed(state, std::move(placed),
                       trashed ? std::span<const std::string_view>() : raw_segments);
}

WalkResult<void> create_preference_folders(WalkState& state) {
  for (const auto& entry : state.deliberate_folders) {
    const auto segments = split_folder_path(entry);
    if (segments.empty()) continue;
    if (auto r = take_snapshot_keys(state, segments); !r) return std::unexpected(r.error());
    if (auto r = create_placed(state, state.folders.place(segments), segments); !r)
      return std::unexpected(r.error());
  }
  return {};
}

}  // namespace kova::format
