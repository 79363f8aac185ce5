#include "kova/format/staging_dir.hpp"

#include "kova/common/platform.hpp"
#include "path_parts.hpp"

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

// The tree's name inside its holder.
constexpr const char* kTreeName = "export";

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
// a subdirectory is only entered through an O_NOFOLLOW descriptor. The names
// are titles and folder names: listed in wiping strings.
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

DestinationParent::DestinationParent(UniqueFd fd, std::filesystem::path dest, std::string name)
    : fd_(std::move(fd)), dest_(std::move(dest)), name_(std::move(name)) {}

IoResult<UniqueFd> DestinationParent::duplicate_fd() const {
  const int fd = ::fcntl(fd_.get(), F_DUPFD_CLOEXEC, 0);
  if (fd < 0) return std::unexpected(IoError::last());
  return UniqueFd(fd);
}

namespace {

// Removes the directory name in dirfd while it is still the one made (by its
// identity) and empty.
void remove_made_dir(int dirfd, const char* name, const struct stat& made) noexcept {
  struct stat st {};
  if (::fstatat(dirfd, name, &st, AT_SYMLINK_NOFOLLOW) == 0 &&
      same_inode(st, made.st_dev, made.st_ino))
    ::unlinkat(dirfd, name, AT_REMOVEDIR);
}

// Makes name in dirfd (mode 0700) and opens it. Between the two calls another
// user who can write dirfd may have put something else under the name: only
// a directory of ours that nobody else may enter, and that is still empty, is
// the one just made. A failure of the system itself (descriptors running out)
// is no such replacement: the directory goes again, so that no later run
// takes it for one a killed run left, and the error is returned.
IoResult<UniqueFd> make_private_dir(int dirfd, const char* name, struct stat& st) {
  if (::mkdirat(dirfd, name, 0700) != 0) return std::unexpected(IoError::last());
  // Its identity needs no descriptor, so it is known whatever fails next.
  struct stat made {};
  if (::fstatat(dirfd, name, &made, AT_SYMLINK_NOFOLLOW) != 0)
    return std::unexpected(IoError::last());
  const auto replaced = [] {
    return std::unexpected(IoError::already_exists("the staging directory was replaced"));
  };
  IoError error;
  auto dir = common::open_dir_at(dirfd, name);
  if (!dir) {
    error = dir.error();
  } else if (::fstat(dir->get(), &st) != 0) {
    error = IoError::last();
  } else if (!same_inode(st, made.st_dev, made.st_ino)) {
    return replaced();
  } else if (const auto entries = common::list_dir_at(dir->get()); !entries) {
    error = entries.error();
  } else if (!S_ISDIR(st.st_mode) || st.st_uid != ::geteuid() || (st.st_mode & 077) != 0 ||
             !entries->empty()) {
    return replaced();
  } else {
    return dir;
  }
  remove_made_dir(dirfd, name, made);
  return std::unexpected(error);
}

}  // namespace

IoResult<StagingDir> StagingDir::create(const DestinationParent& parent,
                                        const std::string& holder_name) {
  StagingDir staging;
  auto parent_fd = parent.duplicate_fd();
  if (!parent_fd) return std::unexpected(parent_fd.error());
  struct stat st {};
  auto holder = make_private_dir(parent_fd->get(), holder_name.c_str(), st);
  if (!holder) return std::unexpected(holder.error());
  staging.holder_name_ = holder_name;
  staging.dest_name_ = parent.name();
  staging.parent_ = std::move(*parent_fd);
  staging.holder_ = std::move(*holder);
  staging.holder_dev_ = st.st_dev;
  staging.holder_ino_ = st.st_ino;
  // From here on a failure removes the holder with the object.
  auto root = make_private_dir(staging.holder_.get(), kTreeName, st);
  if (!root) return std::unexpected(root.error());
  staging.root_ = std::move(*root);
  staging.dev_ = st.st_dev;
  staging.ino_ = st.st_ino;
  const auto holder_path = lexical_parent(parent.dest()).value_or("") / holder_name;
  staging.holder_path_size_ = holder_path.native().size();
  staging.path_ = holder_path / kTreeName;
  return staging;
}

StagingDir::~StagingDir() {
  if (holder_.valid() && !published_) remove();
}

IoResult<HeldDir> StagingDir::make_dirs(std::string_view relative) {
  if (relative.empty()) return HeldDir(nullptr, root_.get());
  if (const auto it = dirs_.find(relative); it != dirs_.end())
    return HeldDir(it->second, it->second->get());
  // The limit a path-based creation would meet, so the same trees succeed.
  if (holder_path_size_ + 1 + relative.size() >= PATH_MAX)
    return std::unexpected(IoError::from_errno(ENAMETOOLONG));
  // Only the table's shares go: a directory a caller holds stays open.
  if (dirs_.size() >= kMaxHeldDirs) dirs_.clear();
  const DirShare* at = nullptr;  // the level reached; none is the root
  common::WipingString segment;
  std::size_t start = 0;
  while (start < relative.size()) {
    const std::size_t end = std::min(relative.find('/', start), relative.size());
    const std::string_view prefix = relative.substr(0, end);
    if (const auto it = dirs_.find(prefix); it != dirs_.end()) {
      at = &it->second;
    } else {
      const int parent = at != nullptr ? (*at)->get() : root_.get();
      segment.assign(relative.substr(start, end - start));
      if (::mkdirat(parent, segment.c_str(), 0777) != 0 && errno != EEXIST)
        return std::unexpected(IoError::last());
      auto opened = common::open_dir_at(parent, segment.c_str());
      if (!opened) return std::unexpected(opened.error());
      auto share = std::make_shared<const UniqueFd>(std::move(*opened));
      // Nodes stay where they are as the table grows: the pointer holds.
      at = &dirs_.emplace(common::WipingString(prefix), std::move(share)).first->second;
    }
    start = end + 1;
  }
  return HeldDir(*at, (*at)->get());
}

IoResult<void> StagingDir::publish() {
  const std::string& dest_name = dest_name_;
  dirs_.clear();
  // One barrier for the whole tree (or a sync of each file and directory where
  // there is none). The descriptor dates from before the first write, so a
  // write-back error of any file in it is reported here.
  if (auto r = common::platform::sync_tree(holder_.get()); !r) return r;
  // The holder moved or replaced in the parent: someone else is at work there.
  struct stat st {};
  if (::fstatat(parent_.get(), holder_name_.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 ||
      !same_inode(st, holder_dev_, holder_ino_)) {
    remove();
    return std::unexpected(IoError::already_exists("the staging directory was replaced"));
  }
  if (::renameat(holder_.get(), kTreeName, parent_.get(), dest_name.c_str()) != 0)
    return std::unexpected(IoError::last());
  if (::fstatat(parent_.get(), dest_name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 ||
      !same_inode(st, dev_, ino_)) {
    // The tree was taken away from the destination as soon as it arrived.
    remove();
    return std::unexpected(IoError::already_exists("the staging directory was replaced"));
  }
  published_ = true;
  remove_holder();
  auto parent = reopen_readable(parent_.get());
  if (!parent) return std::unexpected(parent.error());
  if (auto r = common::sync_fd(parent->get()); !r) return r;
  return parent->close();
}

void StagingDir::remove() noexcept {
  if (!holder_.valid()) return;
  dirs_.clear();
  // The tree wherever it is now, then whatever else is in the holder, which
  // is private: nothing in it but what this run made.
  if (root_.valid()) remove_contents(root_.get());
  root_ = UniqueFd();
  remove_contents(holder_.get());
  remove_holder();
  holder_ = UniqueFd();
  parent_ = UniqueFd();
}

// The empty holder, under whatever name in the parent it has now.
void StagingDir::remove_holder() noexcept {
  struct stat st {};
  if (::fstatat(parent_.get(), holder_name_.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 &&
      same_inode(st, holder_dev_, holder_ino_)) {
    ::unlinkat(parent_.get(), holder_name_.c_str(), AT_REMOVEDIR);
  } else if (const auto entries = common::list_dir_at(parent_.get())) {
    for (const auto& e : *entries) {
      if (::fstatat(parent_.get(), e.name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 &&
          same_inode(st, holder_dev_, holder_ino_)) {
        ::unlinkat(parent_.get(), e.name.c_str(), AT_REMOVEDIR);
        break;
      }
    }
  }
}

}  // namespace kova::format
