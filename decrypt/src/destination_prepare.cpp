#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

#include "kova/common/fs.hpp"
#include "kova/common/platform.hpp"
#include "kova/decrypt/destination.hpp"
#include "kova/format/vault_source.hpp"

namespace kova::decrypt {

struct PrepareAccess {
  static std::vector<common::UniqueFd>& chain(PreparedDestination& p) { return p.chain_; }
  static std::vector<PreparedDestination::Created>& created(PreparedDestination& p) { return p.created_; }
  static void fill(PreparedDestination& p, std::filesystem::path dest, std::string name,
                   std::optional<unsigned> mode) {
    p.dest_ = std::move(dest);
    p.name_ = std::move(name);
    p.placeholder_mode_ = mode;
  }
};

namespace {

std::filesystem::path without_trailing_separators(const std::filesystem::path& p) {
  std::string s = p.native();
  while (s.size() > 1 && s.back() == '/') s.pop_back();
  return s;
}

bool is_empty_directory(int dirfd) {
  const auto entries = common::list_dir_at(dirfd);
  return entries && entries->empty();
}

bool same_inode(const struct stat& st, dev_t dev, ino_t ino) {
  return st.st_dev == dev && st.st_ino == ino;
}

bool resolved_within(const std::filesystem::path& dir, const std::filesystem::path& root) {
  const auto dir_path = common::canonical_path(dir);
  const auto root_path = common::canonical_path(root);
  return dir_path && root_path && common::path_is_within(*dir_path, *root_path);
}

// Whether the directory dirfd, opened from path, is the vault directory or
// lies inside it, the vault identified by the descriptor the source holds.
bool inside_vault(int dirfd, const std::filesystem::path& path, const VaultDirectory& vault) {
  const auto root = format::forbidden_root_at(vault.fd, vault.path);
  if (!root) return false;
  // Where the walk up cannot finish, the resolved paths decide.
  const auto within = common::directory_is_within(dirfd, root->identities());
  return within ? *within : resolved_within(path, vault.path);
}

// An empty directory under name in parent (not a link to one), held open
// with its permission bits.
struct EmptyDirectory {
  common::UniqueFd fd;
  unsigned mode;
};

std::optional<EmptyDirectory> open_empty_directory(int parent, const std::string& name) {
  struct stat st {};
  if (::fstatat(parent, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISDIR(st.st_mode))
    return std::nullopt;
  auto dir = common::open_dir_at(parent, name.c_str());
  if (!dir || !is_empty_directory(dir->get())) return std::nullopt;
  return EmptyDirectory{std::move(*dir), static_cast<unsigned>(st.st_mode & 07777)};
}

}  // namespace

std::expected<PreparedDestination, PrepareError> prepare_destination(
    const std::filesystem::path& dest, const std::optional<VaultDirectory>& vault) {
  const std::filesystem::path target = without_trailing_separators(dest);
  PreparedDestination prepared;
  auto& chain = PrepareAccess::chain(prepared);
  auto& created = PrepareAccess::created(prepared);
  // A relative destination without a parent has nothing to hold.
  std::filesystem::path existing = target.parent_path();
  if (existing.empty()) return prepared;

  // The deepest ancestor that exists, opened: the one lookup by path. Those
  // below it that do not exist yet are collected, deepest first.
  std::vector<std::filesystem::path> missing;
  auto base = common::open_dir(existing, common::platform::anchor_dir_access());
  while (!base && base.error().is_not_found() && !existing.empty()) {
    missing.push_back(existing);
    const auto up = existing.parent_path();
    if (up == existing) break;
    existing = up;
    base = common::open_dir(existing.empty() ? "." : existing, common::platform::anchor_dir_access());
  }
  // An unusable parent is left for the export to report.
  if (!base) {
    if (missing.empty()) return prepared;
    return std::unexpected(PrepareError{PrepareError::Kind::CouldNotCreate, base.error(),
                                        "creating " + missing.back().native()});
  }
  // Nothing inside the vault is created or removed: an empty directory at the
  // destination is taken out of the way before staging looks where it lies.
  const std::string dest_name = target.filename().native();
  std::optional<unsigned> placeholder;
  if (missing.empty()) {
    if (auto empty = open_empty_directory(base->get(), dest_name)) {
      if (vault && inside_vault(empty->fd.get(), target, *vault))
        return std::unexpected(PrepareError{PrepareError::Kind::InsideVault});
      placeholder = empty->mode;
    }
  } else if (vault && inside_vault(base->get(), existing.empty() ? "." : existing, *vault)) {
    return std::unexpected(PrepareError{PrepareError::Kind::InsideVault});
  }
  chain.push_back(std::move(*base));
  for (auto it = missing.rbegin(); it != missing.rend(); ++it) {
    const std::string name = it->filename().native();
    struct stat st {};
    auto made = [&]() -> common::IoResult<common::UniqueFd> {
      if (::mkdirat(chain.back().get(), name.c_str(), 0700) != 0)
        return std::unexpected(common::IoError::last());
      auto dir = common::open_dir_at(chain.back().get(), name.c_str());
      if (dir && ::fstat(dir->get(), &st) != 0) return std::unexpected(common::IoError::last());
      return dir;
    }();
    if (!made) {
      prepared.undo();
      return std::unexpected(
          PrepareError{PrepareError::Kind::CouldNotCreate, made.error(), "creating " + it->native()});
    }
    created.push_back({name, st.st_dev, st.st_ino});
    chain.push_back(std::move(*made));
  }

  PrepareAccess::fill(prepared, target, dest_name, placeholder);
  return prepared;
}

std::optional<format::DestinationParent> PreparedDestination::parent() const {
  if (chain_.empty()) return std::nullopt;
  const int fd = ::fcntl(chain_.back().get(), F_DUPFD_CLOEXEC, 0);
  if (fd < 0) return std::nullopt;
  format::DestinationParent parent(common::UniqueFd(fd), dest_, name_);
  if (placeholder_error_) parent.set_removal_error(*placeholder_error_);
  return parent;
}

void PreparedDestination::clear_placeholder() {
  if (!placeholder_mode_ || placeholder_removed_ || chain_.empty()) return;
  if (::unlinkat(chain_.back().get(), name_.c_str(), AT_REMOVEDIR) == 0) {
    placeholder_removed_ = true;
    return;
  }
  // Gone already, the name is free: whatever is found there later is someone else's.
  if (errno != ENOENT) placeholder_error_ = common::IoError::last();
}

void PreparedDestination::undo() {
  if (placeholder_removed_) {
    // The mode is set on the directory just made, through its descriptor: only
    // a private, empty directory of ours is taken to be it, whatever another
    // user who can write the parent put under the name meanwhile.
    if (::mkdirat(chain_.back().get(), name_.c_str(), 0700) == 0) {
      if (auto fd = common::open_dir_at(chain_.back().get(), name_.c_str())) {
        struct stat st {};
        if (::fstat(fd->get(), &st) == 0 && st.st_uid == ::geteuid() && (st.st_mode & 077) == 0 &&
            is_empty_directory(fd->get()))
          ::fchmod(fd->get(), *placeholder_mode_);
      }
    }
    placeholder_removed_ = false;
  }
  // Deepest first, each only while it is still the directory this run made.
  for (std::size_t i = created_.size(); i-- > 0;) {
    struct stat st {};
    const Created& c = created_[i];
    if (::fstatat(chain_[i].get(), c.name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 &&
        same_inode(st, c.dev, c.ino))
      ::unlinkat(chain_[i].get(), c.name.c_str(), AT_REMOVEDIR);
  }
  created_.clear();
}

}  // namespace kova::decrypt
