#include "folder_tree.hpp"

#include <algorithm>
#include <functional>
#include <vector>

namespace kova::format {

namespace {

// As for file names: " (1)" to " (9999)".
constexpr std::uint32_t kMaxVariant = 9999;

}  // namespace

std::size_t FolderTree::EdgeHash::operator()(const EdgeView& e) const noexcept {
  const std::size_t h = common::TextHash{}(e.name);  // keyed: folder names are the vault's
  return h ^ (e.parent + 0x9e3779b97f4a7c15ULL + (h << 6) + (h >> 2));
}

FolderTree::FolderTree(std::span<const std::string_view> reserved_files,
                       std::span<const std::string_view> shared_dirs) {
  names_.emplace_back();
  for (const std::string_view name : reserved_files) names_[kRoot].insert(export_dedup_key(name));
  for (const std::string_view name : shared_dirs) {
    const auto id = static_cast<DirId>(names_.size());
    names_.emplace_back();
    DedupKey key = export_dedup_key(name);
    names_[kRoot].insert(key);
    dirs_.emplace(Edge{kRoot, key}, id);
    own_.emplace(std::string(name), id);
  }
}

FolderTree::DirId FolderTree::shared(std::string_view shared_name) const {
  return own_.at(std::string(shared_name));
}

void FolderTree::hold(std::string_view shared_name) {
  const DirId dir = shared(shared_name);
  if (std::ranges::find(held_, dir) == held_.end()) held_.push_back(dir);
}

void FolderTree::release(std::string_view shared_name) {
  std::erase(held_, shared(shared_name));
}

FolderTree::Choice FolderTree::choose(DirId parent, std::string_view raw) {
  Choice own;
  own.name.text = sanitize_export_component(raw, "_");
  own.key = export_dedup_key(own.name.text);
  // A key that names a sub-directory is that directory; one that names a file
  // (or a reserved name) moves aside to a variant, and every later folder with
  // that key follows it there.
  const TakenSet& taken = names_[parent];
  const EdgeView edge{parent, own.key};
  if (dirs_.contains(edge) || !taken.contains(own.key)) return own;
  Choice moved;
  std::uint32_t n = moved_.first_untried(edge, 1);
  for (; n <= kMaxVariant; ++n) {
    moved.name = common::WipedString(suffixed_filename(own.name.text, n));
    moved.key = export_dedup_key(moved.name.text);
    moved.variant = n;
    if (dirs_.contains(EdgeView{parent, moved.key}) || !taken.contains(moved.key)) break;
  }
  // Later folders with this key search on from here: the variants passed are
  // files, and stay files (a directory may become a file, never the reverse).
  // That holds when the segment is cut or no variant is left as well, which
  // would otherwise try every variant again for each note.
  moved_.remember(edge, n);
  if (n > kMaxVariant) return Choice{};  // every variant is a file: no name left
  return moved;
}

FolderTree::Placed FolderTree::place(std::span<const std::string_view> raw_segments) {
  Placed out;
  if (raw_segments.empty()) return out;
  std::string& relative = out.relative.text;
  relative.reserve(kMaxFolderBytes);  // grows in place: no stale copies to wipe
  std::uint32_t spelled = 0;
  std::size_t depth = 0;
  for (const std::string_view raw : raw_segments) {
    const DirId parent = out.dir;
    const Choice choice = choose(parent, raw);
    const std::string& name = choice.name.text;
    const DedupKey& key = choice.key;
    const std::size_t bytes = relative.size() + (depth == 0 ? 0 : 1) + name.size();
    if (name.empty() || depth == kMaxFolderDepth || bytes > max_bytes_) {
      out.shortened = true;
      break;
    }

    if (const auto it = dirs_.find(EdgeView{parent, key}); it != dirs_.end()) {
      // Only shared directories are held, and they are first levels: nothing
      // is recorded yet when a placement stops here.
      if (!held_.empty() && std::ranges::find(held_, it->second) != held_.end()) {
        Placed stopped;
        stopped.dir = it->second;
        stopped.held = true;
        return stopped;
      }
      out.dir = it->second;
    } else {
      out.dir = static_cast<DirId>(names_.size());
      names_.emplace_back();
      names_[parent].insert(key);
      dirs_.emplace(Edge{parent, key}, out.dir);
    }
    if (const auto it = spelled_.find(EdgeView{spelled, name}); it != spelled_.end()) {
      spelled = it->second;
    } else {
      const std::uint32_t id = next_spelled_++;
      spelled_.emplace(Edge{spelled, name}, id);
      spelled = id;
    }
    if (depth > 0) relative += '/';
    relative += name;
    ++depth;
  }
  return out;
}

void FolderTree::mark_file(std::span<const std::string_view> raw_segments, std::size_t depth) {
  DirId dir = kRoot;
  std::uint32_t spelled = 0;
  // The directories from depth on were never made: they count no more.
  std::vector<Edge, common::WipingAllocator<Edge>> unmade;
  for (std::size_t i = 0; i < raw_segments.size(); ++i) {
    const Choice choice = choose(dir, raw_segments[i]);
    const auto made = dirs_.find(EdgeView{dir, choice.key});
    const auto named = spelled_.find(EdgeView{spelled, choice.name.text});
    if (choice.name.text.empty() || made == dirs_.end() || named == spelled_.end()) break;
    if (i >= depth) unmade.push_back(Edge{spelled, choice.name.text});
    dir = made->second;
    spelled = named->second;
    if (i == depth) dirs_.erase(made);  // its key stays taken in the parent, now as a file's
  }
  for (const auto& edge : unmade) spelled_.erase(edge);
}

FolderTree::Placed FolderTree::place_own(std::string_view shared_name) {
  Placed out;
  out.relative.text = shared_name;
  out.dir = shared(shared_name);
  if (!spelled_.contains(EdgeView{kRoot, shared_name}))
    spelled_.emplace(Edge{kRoot, shared_name}, next_spelled_++);
  return out;
}

}  // namespace kova::format
