#pragma once
// The directory an export is built in, held open from its creation to its
// publication. The tree is made inside a private holder (mode 0700) beside the
// destination, and every file and folder of it is created relative to held
// descriptors: a name swapped in the parent by someone who can write it
// changes nothing inside, and the publishing rename starts from the holder's
// descriptor, so its source cannot be swapped either. Nothing is synced while
// the tree is built; publication makes all of it durable with one barrier and
// then renames it onto the destination.

#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>

#include "kova/common/fs.hpp"
#include "kova/common/secure_buffer.hpp"

namespace kova::format {

// The destination's parent, opened once by path (open_destination_parent in
// export_walk.hpp): every later step (the
// checks, the staging directory, the publishing rename, the parent sync) goes
// through this descriptor, so a component of the path swapped meanwhile
// changes nothing.
class DestinationParent {
 public:
  // fd is dest's parent; name is dest's final component.
  DestinationParent(common::UniqueFd fd, std::filesystem::path dest, std::string name);
  DestinationParent(DestinationParent&&) noexcept = default;
  DestinationParent& operator=(DestinationParent&&) noexcept = default;

  [[nodiscard]] int fd() const noexcept { return fd_.get(); }
  [[nodiscard]] const std::filesystem::path& dest() const noexcept { return dest_; }
  // The destination's final component: its name in the parent.
  [[nodiscard]] const std::string& name() const noexcept { return name_; }
  // A second descriptor of the same open directory.
  [[nodiscard]] common::IoResult<common::UniqueFd> duplicate_fd() const;

  // Why an empty directory under name could not be taken out of the way: the
  // reason given when the name is then found taken.
  void set_removal_error(const common::IoError& error) noexcept { removal_error_ = error; }
  [[nodiscard]] const std::optional<common::IoError>& removal_error() const noexcept {
    return removal_error_;
  }

 private:
  common::UniqueFd fd_;
  std::filesystem::path dest_;
  std::string name_;
  std::optional<common::IoError> removal_error_;
};

// A directory of the staging tree, open for as long as this handle lives:
// the staging directory keeps only so many open, and what it drops stays
// open for whoever still holds it. The tree's root is the staging
// directory's own, open until the tree is removed.
class HeldDir {
 public:
  [[nodiscard]] int fd() const noexcept { return fd_; }

 private:
  friend class StagingDir;
  HeldDir(std::shared_ptr<const common::UniqueFd> share, int fd) noexcept
      : share_(std::move(share)), fd_(fd) {}

  std::shared_ptr<const common::UniqueFd> share_;  // empty for the root
  int fd_;
};

class StagingDir {
 public:
  // Creates the holder holder_name in parent (mode 0700; nothing may be
  // there) with the tree inside it, and keeps both and the parent open. Fails
  // when what was opened is not the fresh, empty, private directory just made.
  [[nodiscard]] static common::IoResult<StagingDir> create(const DestinationParent& parent,
                                                           const std::string& holder_name);

  StagingDir() = default;
  StagingDir(StagingDir&&) noexcept = default;
  StagingDir(const StagingDir&) = delete;
  StagingDir& operator=(const StagingDir&) = delete;
  // Removes the tree unless it was published.
  ~StagingDir();

  // The tree's path ("{holder}/export"), for messages and tests only.
  [[nodiscard]] const std::filesystem::path& path() const noexcept { return path_; }
  // The tree's root.
  [[nodiscard]] int fd() const noexcept { return root_.get(); }

  // The directory at relative ("a/b"; empty is the staging directory itself),
  // created with its missing ancestors (mode 0777 before umask).
  [[nodiscard]] common::IoResult<HeldDir> make_dirs(std::string_view relative);

  // Makes everything written below the holder durable (file data, times,
  // directories), checks that the holder is still under its name, renames the
  // tree from the holder to the destination's name in the parent (the name the
  // parent was opened for), removes the empty holder
  // and syncs the parent. A holder moved or replaced in the parent means
  // someone else is at work there: nothing is renamed, and the tree is
  // removed. A failure before the rename leaves the tree for removal; a
  // failed parent sync leaves it published.
  [[nodiscard]] common::IoResult<void> publish();

  // Removes the tree and the holder, wherever in the parent the holder now
  // is; errors are ignored.
  void remove() noexcept;

 private:
  void remove_holder() noexcept;

  std::filesystem::path path_;
  std::size_t holder_path_size_ = 0;  // the limit a path-based creation would meet
  std::string holder_name_;
  std::string dest_name_;    // the destination's final component
  common::UniqueFd parent_;  // an anchor for the *at calls (O_PATH where there is one)
  // Opened before the first write: the barrier reports write-back errors since.
  common::UniqueFd holder_;
  common::UniqueFd root_;
  dev_t holder_dev_ = 0;
  ino_t holder_ino_ = 0;
  dev_t dev_ = 0;  // the tree's
  ino_t ino_ = 0;
  bool published_ = false;
  // Directories already made below root_, by relative path. The paths are
  // folder names, note plaintext: kept in wiping storage.
  using DirShare = std::shared_ptr<const common::UniqueFd>;
  std::unordered_map<common::WipingString, DirShare, common::TextHash, common::TextEq,
                     common::WipingAllocator<std::pair<const common::WipingString, DirShare>>>
      dirs_;
};

// Creates name in the directory dirfd, never over anything that is there, and
// writes every byte. The open file is handed back so that its times can be set
// before it is closed.
[[nodiscard]] common::IoResult<common::UniqueFd> write_new_file_at(
    int dirfd, const std::string& name, std::span<const std::uint8_t> bytes);

}  // namespace kova::format
