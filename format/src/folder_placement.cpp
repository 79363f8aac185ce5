// Folders from front matter and from the preferences become directories of
// the staged tree; every folder path placed is counted once.

#include "walk_state.hpp"

namespace kova::format {

namespace {

std::vector<std::string> split_folder_path(std::string_view path) {
  std::vector<std::string> segments;
  std::size_t i = 0;
  while (i <= path.size()) {
    const std::size_t j = std::min(path.find('/', i), path.size());
    if (j > i) segments.emplace_back(path.substr(i, j - i));
    i = j + 1;
  }
  return segments;
}

std::vector<std::string> safe_segments(const std::vector<std::string>& raw) {
  std::vector<std::string> safe;
  safe.reserve(raw.size());
  for (const auto& segment : raw) safe.push_back(sanitize_export_component(segment, "_"));
  return safe;
}

WalkResult<std::string> create_relative_dir(WalkState& state,
                                            const std::vector<std::string>& segments) {
  std::string relative = record_dir_chain(state.folders, segments);
  if (!relative.empty()) {
    if (auto r = state.staging.make_dirs(relative); !r) return std::unexpected(io_kind(r.error()));
  }
  return relative;
}

}  // namespace

std::optional<std::vector<std::string>> apply_folder_filter(
    const std::optional<std::vector<std::string>>& filter, std::string_view folder_path) {
  std::vector<std::string> segments = split_folder_path(folder_path);
  if (!filter) return segments;
  if (segments.size() < filter->size()) return std::nullopt;
  for (std::size_t k = 0; k < filter->size(); ++k) {
    if (segments[k] != (*filter)[k]) return std::nullopt;
  }
  segments.erase(segments.begin(), segments.begin() + static_cast<std::ptrdiff_t>(filter->size()));
  return segments;
}

std::string record_dir_chain(std::unordered_set<std::string>& folders,
                             const std::vector<std::string>& segments) {
  std::string relative;
  for (const auto& segment : segments) {
    if (!relative.empty()) relative += '/';
    relative += segment;
    folders.insert(relative);
  }
  return relative;
}

WalkResult<std::string> place_note(WalkState& state, const std::vector<std::string>& raw_segments,
                                   bool trashed) {
  if (trashed) return create_relative_dir(state, {std::string("_trash")});
  return create_relative_dir(state, safe_segments(raw_segments));
}

WalkResult<void> create_preference_folders(WalkState& state) {
  for (const auto& entry : state.deliberate_folders) {
    const auto segments = apply_folder_filter(state.params.folder_filter, entry);
    if (!segments || segments->empty()) continue;
    if (auto r = create_relative_dir(state, safe_segments(*segments)); !r)
      return std::unexpected(r.error());
  }
  return {};
}

}  // namespace kova::format
