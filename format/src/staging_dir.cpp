#include "kova/format/staging_dir.hpp"

#include "kova/common/platform.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <limits.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <utility>
#include <vector>

namespace kova::format {

using common::IoError;
using common::IoResult;
using common::UniqueFd;

namespace {

// Beyond this many, the descriptors of made directories are dropped and
// reopened on need: a vault with thousands of folders stays far from the
// process's descriptor limit.
constexpr std::size_t kMaxHeldDirs = 128;

// A readable descriptor of the directory dirfd refers to (which may be an anchor only).
IoResult<UniqueFd> reopen_readable(int dirfd) {
  int fd;
  do {
    fd = ::openat(dirfd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return std::unexpected(IoError::last());
  return UniqueFd(fd);
}

// Empties dirfd without following any link: entries are unlinked by name, and
// a subdirectory is only entered through an O_NOFOLLOW descriptor.
void remove_contents(int dirfd) {
  const auto entries = common::list_dir_at(dirfd);
  if (!entries) return;
  for (const auto& e : *entries) {
    if (e.type != DT_DIR) {
      if (::unlinkat(dirfd, e.name.c_str(), 0) == 0 || errno != EISDIR) continue;
    }
    if (auto sub = common::open_dir_at(dirfd, e.name.c_str())) {
      remove_contents(sub->get());
      ::unlinkat(dirfd, e.name.c_str(), AT_REMOVEDIR);
    }
  }
}

bool same_inode(const struct stat& st, dev_t dev, ino_t ino) {
  return st.st_dev == dev && st.st_ino == ino;
}

}  // namespace

IoResult<UniqueFd> write_new_file_at(int dirfd, const std::string& name,
                                     std::span<const std::uint8_t> bytes) {
  auto fd = common::create_new_at(dirfd, name.c_str());
  if (!fd) return fd;
  if (auto r = common::write_all(fd->get(), bytes); !r) return std::unexpected(r.error());
  return fd;
}

IoResult<StagingDir> StagingDir::create(const std::filesystem::path& path) {
  StagingDir staging;
  auto parent = common::open_dir(path.parent_path(), common::platform::anchor_dir_access());
  if (!parent) return std::unexpected(parent.error());
  const std::string name = path.filename().native();
  if (::mkdirat(parent->get(), name.c_str(), 0700) != 0) return std::unexpected(IoError::last());
  auto root = common::open_dir_at(parent->get(), name.c_str());
  if (!root) return std::unexpected(root.error());
  // Between the two calls another user who can write the parent may have put
  // something else under the name. Only a directory of ours that nobody else
  // may enter, and that is still empty, is the one just made.
  struct stat st {};
  if (::fstat(root->get(), &st) != 0) return std::unexpected(IoError::last());
  const auto entries = common::list_dir_at(root->get());
  if (!S_ISDIR(st.st_mode) || st.st_uid != ::geteuid() || (st.st_mode & 077) != 0 || !entries ||
      !entries->empty())
    return std::unexpected(IoError::already_exists("the staging directory was replaced"));
  staging.path_ = path;
  staging.name_ = name;
  staging.parent_ = std::move(*parent);
  staging.root_ = std::move(*root);
  staging.dev_ = st.st_dev;
  staging.ino_ = st.st_ino;
  return staging;
}

StagingDir& StagingDir::operator=(StagingDir&& other) noexcept {
  if (this != &other) {
    if (root_.valid() && !published_) remove();
    path_ = std::move(other.path_);
    name_ = std::move(other.name_);
    parent_ = std::move(other.parent_);
    root_ = std::move(other.root_);
    dev_ = other.dev_;
    ino_ = other.ino_;
    published_ = other.published_;
    dirs_ = std::move(other.dirs_);
  }
  return *this;
}

StagingDir::~StagingDir() {
  if (root_.valid() && !published_) remove();
}

IoResult<int> StagingDir::make_dirs(std::string_view relative) {
  if (relative.empty()) return root_.get();
  if (const auto it = dirs_.find(std::string(relative)); it != dirs_.end()) return it->second.get();
  // The limit a path-based creation would meet, so the same trees succeed.
  if (path_.native().size() + 1 + relative.size() >= PATH_MAX)
    return std::unexpected(IoError::from_errno(ENAMETOOLONG));
  if (dirs_.size() >= kMaxHeldDirs) dirs_.clear();
  int at = root_.get();
  std::size_t start = 0;
  while (start < relative.size()) {
    const std::size_t end = std::min(relative.find('/', start), relative.size());
    const std::string prefix(relative.substr(0, end));
    if (const auto it = dirs_.find(prefix); it != dirs_.end()) {
      at = it->second.get();
    } else {
      const std::string segment(relative.substr(start, end - start));
      if (::mkdirat(at, segment.c_str(), 0777) != 0 && errno != EEXIST)
        return std::unexpected(IoError::last());
      auto opened = common::open_dir_at(at, segment.c_str());
      if (!opened) return std::unexpected(opened.error());
      at = opened->get();
      dirs_.emplace(prefix, std::move(*opened));
    }
    start = end + 1;
  }
  return at;
}

IoResult<void> StagingDir::publish(const std::string& dest_name) {
  dirs_.clear();
  // One barrier for the whole tree (or a sync of each file and directory where
  // there is none). The descriptor dates from before the first write, so a
  // write-back error of any file in it is reported here.
  if (auto r = common::platform::sync_tree(root_.get()); !r) return r;
  if (::renameat(parent_.get(), name_.c_str(), parent_.get(), dest_name.c_str()) != 0)
    return std::unexpected(IoError::last());
  struct stat st {};
  if (::fstatat(parent_.get(), dest_name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 ||
      !same_inode(st, dev_, ino_)) {
    // What was renamed is not what was built: the name had been swapped.
    remove();
    return std::unexpected(IoError::already_exists("the staging directory was replaced"));
  }
  published_ = true;
  auto parent = reopen_readable(parent_.get());
  if (!parent) return std::unexpected(parent.error());
  if (auto r = common::sync_fd(parent->get()); !r) return r;
  return parent->close();
}

void StagingDir::remove() noexcept {
  if (!root_.valid()) return;
  dirs_.clear();
  remove_contents(root_.get());
  // The empty directory itself, under whatever name in the parent it has now.
  struct stat st {};
  if (::fstatat(parent_.get(), name_.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 &&
      same_inode(st, dev_, ino_)) {
    ::unlinkat(parent_.get(), name_.c_str(), AT_REMOVEDIR);
  } else if (const auto entries = common::list_dir_at(parent_.get())) {
    for (const auto& e : *entries) {
      if (::fstatat(parent_.get(), e.name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 &&
          same_inode(st, dev_, ino_)) {
        ::unlinkat(parent_.get(), e.name.c_str(), AT_REMOVEDIR);
        break;
      }
    }
  }
  root_ = UniqueFd();
  parent_ = UniqueFd();
}

}  // namespace kova::format
