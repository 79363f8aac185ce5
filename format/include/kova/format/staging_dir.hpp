#pragma once
// The directory an export is built in, held open from its creation to its
// publication. Every file and folder of the export is created through it,
// relative to held descriptors: once the directory exists (mode 0700), a name
// swapped beside it by someone who can write the parent changes nothing inside.
// Nothing is synced while the tree is built; publication makes all of it
// durable with one barrier and then renames it onto the destination.

#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>

#include "kova/common/fs.hpp"

namespace kova::format {

class StagingDir {
 public:
  // Creates the directory at path (mode 0700; the parent must exist and
  // nothing may be at path) and keeps it and its parent open. Fails when what
  // was opened is not the fresh, empty, private directory just made.
  [[nodiscard]] static common::IoResult<StagingDir> create(const std::filesystem::path& path);

  StagingDir() = default;
  StagingDir(StagingDir&&) noexcept = default;
  StagingDir& operator=(StagingDir&& other) noexcept;
  StagingDir(const StagingDir&) = delete;
  StagingDir& operator=(const StagingDir&) = delete;
  // Removes the tree unless it was published.
  ~StagingDir();

  [[nodiscard]] const std::filesystem::path& path() const noexcept { return path_; }
  [[nodiscard]] int fd() const noexcept { return root_.get(); }

  // The directory at relative ("a/b"; empty is the staging directory itself),
  // created with its missing ancestors (mode 0777 before umask). The
  // descriptor is borrowed and valid until the next call.
  [[nodiscard]] common::IoResult<int> make_dirs(std::string_view relative);

  // Makes everything written below the directory durable (file data, times,
  // directories), renames it to dest_name in the same parent, checks that the
  // name now holds this very directory and syncs the parent. A failure before
  // the rename leaves the tree here for removal; after a failed check nothing
  // of the tree is left readable; a failed parent sync leaves it published.
  [[nodiscard]] common::IoResult<void> publish(const std::string& dest_name);

  // Removes the tree, wherever in the parent it now is; errors are ignored.
  void remove() noexcept;

 private:
  std::filesystem::path path_;
  std::string name_;
  common::UniqueFd parent_;  // an anchor for the *at calls (O_PATH where there is one)
  common::UniqueFd root_;    // opened before the first write: the barrier reports write-back errors since
  dev_t dev_ = 0;
  ino_t ino_ = 0;
  bool published_ = false;
  // Directories already made below root_, by relative path.
  std::unordered_map<std::string, common::UniqueFd> dirs_;
};

// Creates name in the directory dirfd, never over anything that is there, and
// writes every byte. The open file is handed back so that its times can be set
// before it is closed.
[[nodiscard]] common::IoResult<common::UniqueFd> write_new_file_at(
    int dirfd, const std::string& name, std::span<const std::uint8_t> bytes);

}  // namespace kova::format
