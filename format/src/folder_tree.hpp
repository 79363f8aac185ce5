#pragma once
// Where note folders go: raw folder segments become a safe, bounded relative
// directory that never takes a name the export needs for something else.
// Pure bookkeeping, no file-system access. Private to the walk.
//
// The tree holds one node per directory placed, reached from its parent by
// its segment, so placing a folder costs time and memory linear in its
// length: no prefix of the path is ever copied whole.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "kova/common/secure_buffer.hpp"
#include "kova/format/export_naming.hpp"
#include "stopped_searches.hpp"

namespace kova::format {

// A folder path is cut, keeping whole segments, to this many levels and to
// this many bytes of relative directory: half the 4,096 bytes Linux accepts
// for a path, so the destination and a file name fit in the other half. A
// long destination leaves less (FolderTree::limit_bytes).
inline constexpr std::size_t kMaxFolderDepth = 128;
inline constexpr std::size_t kMaxFolderBytes = 2048;

class FolderTree {
 public:
  // A directory as the naming rules see it: names that differ only by the
  // de-duplication key share one, and with it one set of taken names.
  using DirId = std::uint32_t;
  static constexpr DirId kRoot = 0;

  struct Placed {
    // Segments joined with "/"; empty for the export root. Note plaintext.
    common::WipedString relative;
    DirId dir = kRoot;
    bool shortened = false;  // the folder was cut to fit
    // Stopped before entering dir, which is held: nothing was recorded.
    bool held = false;
  };

  // reserved_files: the names of files the export itself writes at its root
  // ("_FAILED.txt"); no note folder takes one. shared_dirs: the export's own
  // directories ("attachments", "_trash", ...): a note folder whose name has
  // the same key is that directory, and shares its taken names.
  FolderTree(std::span<const std::string_view> reserved_files,
             std::span<const std::string_view> shared_dirs);

  // Each raw segment made safe; one whose key names a file (or a reserved
  // name) in its parent takes the first " (n)" variant that is free or
  // already a directory, and later folders with that key follow it. The path
  // is cut before the segment that would pass kMaxFolderDepth or the byte
  // limit. Records every directory on the way.
  [[nodiscard]] Placed place(std::span<const std::string_view> raw_segments);
  // Relative directories from now on take at most max_bytes, where that is
  // less than kMaxFolderBytes: what the staging tree's own path leaves.
  void limit_bytes(std::size_t max_bytes) noexcept {
    max_bytes_ = std::min(max_bytes, kMaxFolderBytes);
  }
  // One of the shared directories, as the export itself uses it ("_trash"):
  // counted as a folder once something is placed in it.
  [[nodiscard]] Placed place_own(std::string_view shared_name);
  // The shared directory of that name (one of shared_dirs).
  [[nodiscard]] DirId shared(std::string_view shared_name) const;

  // The caller put names into that shared directory that are not in its
  // taken set yet. Until release, a placement whose first level lands there
  // comes back held, before any name is chosen in it.
  void hold(std::string_view shared_name);
  // Its taken set is complete again: placements enter it.
  void release(std::string_view shared_name);

  // The file system holds a file where segment `depth` of raw_segments was
  // placed (it folds names that the key tells apart): from now on that name
  // is a file there, and the folder moves aside when placed again.
  void mark_file(std::span<const std::string_view> raw_segments, std::size_t depth);

  // The keys of the names already taken in dir: files the caller placed
  // there, and its sub-directories.
  [[nodiscard]] TakenSet& names_in(DirId dir) { return names_[dir]; }
  // Distinct relative directories placed so far, compared byte for byte.
  [[nodiscard]] std::size_t size() const noexcept { return spelled_.size(); }

 private:
  // Names and keys here come from folder titles: kept in wiping storage.
  struct EdgeView {
    std::uint32_t parent;
    std::string_view name;
  };
  struct Edge {
    Edge(std::uint32_t p, std::string_view n) : parent(p), name(n) {}
    explicit Edge(const EdgeView& e) : Edge(e.parent, e.name) {}
    std::uint32_t parent;
    common::WipingString name;
  };
  struct EdgeHash {
    using is_transparent = void;
    std::size_t operator()(const EdgeView& e) const noexcept;
    std::size_t operator()(const Edge& e) const noexcept { return (*this)(EdgeView{e.parent, e.name}); }
  };
  struct EdgeEq {
    using is_transparent = void;
    template <class A, class B>
    bool operator()(const A& a, const B& b) const noexcept {
      return a.parent == b.parent && std::string_view(a.name) == std::string_view(b.name);
    }
  };
  template <class V>
  using EdgeMap = std::unordered_map<Edge, V, EdgeHash, EdgeEq,
                                     common::WipingAllocator<std::pair<const Edge, V>>>;

  // The name a segment takes in parent, and its key; both note plaintext.
  struct Choice {
    common::WipedString name;  // empty: no name left for it
    DedupKey key;
    std::uint32_t variant = 0;  // 0: the segment's own name, else its " (n)"
  };
  // Remembers where the search for a free variant ended, for the next folder
  // with the same key.
  [[nodiscard]] Choice choose(DirId parent, std::string_view raw);

  // Taken names per directory, by DirId (a deque: references stay valid).
  std::deque<TakenSet> names_;
  // Sub-directory by (DirId, key of its name).
  EdgeMap<DirId> dirs_;
  // For a key that had to move aside: the counter its search for a free
  // variant starts at (past kMaxVariant: none is left).
  StoppedSearches<Edge, EdgeHash, EdgeEq> moved_;
  // Directories as spelled, by (parent's spelled id, segment); root is 0.
  EdgeMap<std::uint32_t> spelled_;
  std::uint32_t next_spelled_ = 1;
  // The export's own directories, by name.
  std::unordered_map<std::string, DirId> own_;
  // Shared directories that are held; empty almost always.
  std::vector<DirId> held_;
  std::size_t max_bytes_ = kMaxFolderBytes;
};

}  // namespace kova::format
