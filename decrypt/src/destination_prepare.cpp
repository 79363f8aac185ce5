#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

#include "kova/common/fs.hpp"
#include "kova/common/platform.hpp"
#include "kova/decrypt/destination.hpp"

namespace kova::decrypt {

struct PrepareAccess {
  static PreparedDestination& fill(PreparedDestination& p, std::filesystem::path dest,
                                   common::UniqueFd parent,
                                   std::vector<std::filesystem::path> created,
                                   std::optional<unsigned> mode) {
    p.dest_ = std::move(dest);
    p.parent_ = std::move(parent);
    p.created_ = std::move(created);
    p.placeholder_mode_ = mode;
    return p;
  }
};

namespace {

std::filesystem::path without_trailing_separators(const std::filesystem::path& p) {
  std::string s = p.native();
  while (s.size() > 1 && s.back() == '/') s.pop_back();
  return s;
}

bool is_empty_directory(const std::filesystem::path& p) {
  std::error_code ec;
  return std::filesystem::is_empty(p, ec) && !ec;
}

bool is_empty_directory(int dirfd) {
  const auto entries = common::list_dir_at(dirfd);
  return entries && entries->empty();
}

}  // namespace

std::expected<PreparedDestination, PrepareError> prepare_destination(
    const std::filesystem::path& dest, const std::optional<std::filesystem::path>& vault_dir) {
  const std::filesystem::path target = without_trailing_separators(dest);

  // Ancestors that do not exist yet, deepest first; stop at the first that does.
  std::vector<std::filesystem::path> missing;
  std::filesystem::path existing = target.parent_path();
  struct stat st {};
  while (!existing.empty() && ::stat(existing.c_str(), &st) != 0 && errno == ENOENT) {
    missing.push_back(existing);
    const auto up = existing.parent_path();
    if (up == existing) break;
    existing = up;
  }
  if (!missing.empty() && vault_dir) {
    const auto base = common::canonical_path(existing);
    const auto vault = common::canonical_path(*vault_dir);
    if (base && vault && common::path_is_within(*base, *vault))
      return std::unexpected(PrepareError{PrepareError::Kind::InsideVault});
  }
  std::vector<std::filesystem::path> created;
  for (auto it = missing.rbegin(); it != missing.rend(); ++it) {
    if (::mkdir(it->c_str(), 0700) != 0) {
      const auto error = common::IoError::last();
      for (auto c = created.rbegin(); c != created.rend(); ++c) ::rmdir(c->c_str());
      return std::unexpected(
          PrepareError{PrepareError::Kind::CouldNotCreate, error, "creating " + it->native()});
    }
    created.push_back(*it);
  }

  std::optional<unsigned> placeholder;
  common::UniqueFd parent;
  if (::lstat(target.c_str(), &st) == 0 && S_ISDIR(st.st_mode) && is_empty_directory(target)) {
    placeholder = static_cast<unsigned>(st.st_mode & 07777);
    if (auto fd = common::open_dir(target.parent_path(), common::platform::anchor_dir_access())) parent = std::move(*fd);
  }
  PreparedDestination prepared;
  PrepareAccess::fill(prepared, target, std::move(parent), std::move(created), placeholder);
  return prepared;
}

void PreparedDestination::clear_placeholder() {
  if (placeholder_mode_ && !placeholder_removed_ && parent_.valid())
    placeholder_removed_ = ::unlinkat(parent_.get(), dest_.filename().c_str(), AT_REMOVEDIR) == 0;
}

void PreparedDestination::undo() {
  if (placeholder_removed_) {
    // The mode is set on the directory just made, through its descriptor: only
    // a private, empty directory of ours is taken to be it, whatever another
    // user who can write the parent put under the name meanwhile.
    const auto name = dest_.filename();
    if (::mkdirat(parent_.get(), name.c_str(), 0700) == 0) {
      if (auto fd = common::open_dir_at(parent_.get(), name.c_str())) {
        struct stat st {};
        if (::fstat(fd->get(), &st) == 0 && st.st_uid == ::geteuid() && (st.st_mode & 077) == 0 &&
            is_empty_directory(fd->get()))
          ::fchmod(fd->get(), *placeholder_mode_);
      }
    }
    placeholder_removed_ = false;
  }
  for (auto c = created_.rbegin(); c != created_.rend(); ++c) ::rmdir(c->c_str());
  created_.clear();
}

}  // namespace kova::decrypt
