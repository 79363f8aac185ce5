#include "folder_tree.hpp"

#include <functional>

#include "kova/common/secure_buffer.hpp"

namespace kova::format {

namespace {

// As for file names: " (1)" to " (9999)".
constexpr std::uint32_t kMaxVariant = 9999;

// The name a segment takes and its key; both are note plaintext.
struct Choice {
  std::string name;
  std::string key;
  std::uint32_t variant = 0;  // 0: the segment's own name
  Choice() = default;
  Choice(const Choice&) = delete;
  Choice& operator=(const Choice&) = delete;
  ~Choice() {
    common::wipe_string(name);
    common::wipe_string(key);
  }
};

}  // namespace

FolderTree::Placed::~Placed() { common::wipe_string(relative); }

std::size_t FolderTree::EdgeHash::operator()(const EdgeView& e) const noexcept {
  const std::size_t h = std::hash<std::string_view>{}(e.name);
  return h ^ (e.parent + 0x9e3779b97f4a7c15ULL + (h << 6) + (h >> 2));
}

FolderTree::FolderTree(std::span<const std::string_view> reserved) {
  names_.emplace_back();
  for (const std::string_view name : reserved) names_[kRoot].insert(export_dedup_key(name));
}

FolderTree::Placed FolderTree::place(std::span<const std::string_view> raw_segments) {
  Placed out;
  if (raw_segments.empty()) return out;
  out.relative.reserve(kMaxFolderBytes);  // grows in place: no stale copies to wipe
  std::uint32_t spelled = 0;
  std::size_t depth = 0;
  for (const std::string_view raw : raw_segments) {
    Choice own;
    own.name = sanitize_export_component(raw, "_");
    own.key = export_dedup_key(own.name);
    const DirId parent = out.dir;
    // A key that names a sub-directory is that directory; one that names a
    // file (or a reserved name) moves aside to a variant, and every later
    // folder with that key follows it there.
    Choice moved;
    const bool clash = !dirs_.contains(EdgeView{parent, own.key}) && names_[parent].contains(own.key);
    if (clash) {
      const auto known = moved_.find(EdgeView{parent, own.key});
      std::uint32_t n = known != moved_.end() ? known->second : 1;
      for (; n <= kMaxVariant; ++n) {
        common::wipe_string(moved.name);
        common::wipe_string(moved.key);
        moved.name = suffixed_filename(own.name, n);
        moved.key = export_dedup_key(moved.name);
        if (dirs_.contains(EdgeView{parent, moved.key}) || !names_[parent].contains(moved.key)) break;
      }
      moved.variant = n;
    }
    const Choice& taken = clash ? moved : own;
    const std::size_t bytes = out.relative.size() + (depth == 0 ? 0 : 1) + taken.name.size();
    if ((clash && taken.variant > kMaxVariant) || depth == kMaxFolderDepth || bytes > kMaxFolderBytes) {
      out.shortened = true;
      break;
    }

    if (const auto it = dirs_.find(EdgeView{parent, taken.key}); it != dirs_.end()) {
      out.dir = it->second;
    } else {
      out.dir = static_cast<DirId>(names_.size());
      names_.emplace_back();
      names_[parent].insert(taken.key);
      dirs_.emplace(Edge{parent, taken.key}, out.dir);
    }
    if (clash && !moved_.contains(EdgeView{parent, own.key}))
      moved_.emplace(Edge{parent, own.key}, taken.variant);
    if (const auto it = spelled_.find(EdgeView{spelled, taken.name}); it != spelled_.end()) {
      spelled = it->second;
    } else {
      const auto id = static_cast<std::uint32_t>(spelled_.size() + 1);
      spelled_.emplace(Edge{spelled, taken.name}, id);
      spelled = id;
    }
    if (depth > 0) out.relative += '/';
    out.relative += taken.name;
    ++depth;
  }
  return out;
}

FolderTree::Placed FolderTree::place_own(std::string_view reserved_name) {
  Placed out;
  out.relative = reserved_name;
  const std::string name(reserved_name);
  if (const auto it = own_.find(name); it != own_.end()) {
    out.dir = it->second;
    return out;
  }
  out.dir = static_cast<DirId>(names_.size());
  names_.emplace_back();
  own_.emplace(name, out.dir);
  spelled_.emplace(Edge{kRoot, name}, static_cast<std::uint32_t>(spelled_.size() + 1));
  return out;
}

}  // namespace kova::format
