// Folders from front matter and from the preferences become directories of
// the staged tree; every folder path placed is counted once.

#include "walk_state.hpp"

namespace kova::format {

namespace {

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

WalkResult<void> create_placed(WalkState& state, const FolderTree::Placed& placed) {
  if (placed.relative.text.empty()) return {};
  if (auto r = state.staging.make_dirs(placed.relative.text); !r)
    return std::unexpected(write_failure(state, r.error()));
  return {};
}

}  // namespace

std::vector<std::string_view> export_root_files() { return {"_FAILED.txt"}; }

std::vector<std::string_view> export_shared_dirs() {
  // Whether or not they are used: a note exported later may embed an
  // attachment, or fail.
  return {"attachments", "_undecodable", "_trash", "snapshots"};
}

std::optional<std::vector<std::string_view>> apply_folder_filter(
    const std::optional<std::vector<std::string>>& filter, std::string_view folder_path) {
  std::vector<std::string_view> segments = split_folder_path(folder_path);
  if (!filter) return segments;
  if (segments.size() < filter->size()) return std::nullopt;
  for (std::size_t k = 0; k < filter->size(); ++k) {
    if (segments[k] != (*filter)[k]) return std::nullopt;
  }
  segments.erase(segments.begin(), segments.begin() + static_cast<std::ptrdiff_t>(filter->size()));
  return segments;
}

WalkResult<FolderTree::Placed> place_note(WalkState& state,
                                          std::span<const std::string_view> raw_segments,
                                          bool trashed) {
  FolderTree::Placed placed =
      trashed ? state.folders.place_own("_trash") : state.folders.place(raw_segments);
  if (placed.shortened) ++state.counters.shortened_folders;
  if (auto r = create_placed(state, placed); !r) return std::unexpected(r.error());
  return placed;
}

WalkResult<void> create_preference_folders(WalkState& state) {
  for (const auto& entry : state.deliberate_folders) {
    const auto segments = apply_folder_filter(state.params.folder_filter, entry);
    if (!segments || segments->empty()) continue;
    if (auto r = create_placed(state, state.folders.place(*segments)); !r) return r;
  }
  return {};
}

}  // namespace kova::format
