// A vault read from its directory through held descriptors; the public face
// of both kinds of source.

#include "kova/format/vault_source.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "vault_source_impl.hpp"

namespace kova::format {

using common::IoError;
using common::IoResult;
using common::UniqueFd;

namespace {

// The file field is ignored for area items, because Item::cap takes the area's cap whenever area
// is set.
Item area_item(VaultArea area, std::string_view name) { return {area, VaultFile::Meta, name}; }
// With no area, cap comes from kFileCaps, and the name is the file's fixed name at the same index
// in kFileNames.
Item file_item(VaultFile file) {
  return {std::nullopt, file, kFileNames[static_cast<std::size_t>(file)]};
}

// A single directory entry name; anything else is not an item of the vault.
bool is_entry_name(std::string_view name) {
  // Rejects names that openat would resolve outside the one entry ("." , "..", anything with '/').
  // It also rejects an embedded NUL, which c_str() would cut the name short at.
  return !name.empty() && name != "." && name != ".." &&
         name.find('/') == std::string_view::npos && name.find('\0') == std::string_view::npos;
}

// The link test comes first, since a link would also fail S_ISREG and must be reported as Link.
// Size is checked only for regular files. An empty result means readable.
ItemResult judge(const struct stat& st, std::uint64_t cap) {
  if (S_ISLNK(st.st_mode)) return refuse(Refusal::Link);
  if (!S_ISREG(st.st_mode)) return refuse(Refusal::SpecialFile);
  if (static_cast<std::uint64_t>(st.st_size) > cap) return refuse(Refusal::TooLarge);
  return {};
}

// Opens the root and each area once. Every read then goes through openat on these held descriptors
// rather than resolving the path again.
class DirectorySource final : public VaultSource::Impl {
 public:
  DirectorySource(UniqueFd root, std::filesystem::path path)
      : root_(std::move(root)), path_(std::move(path)) {
    // Index i matches static_cast<size_t>(VaultArea) as used by list and read. O_NOFOLLOW makes a
    // link in an area's place fail instead of being entered.
    for (std::size_t i = 0; i < kAreaDirs.size(); ++i) {
      const std::string name(kAreaDirs[i]);
      int fd;
      do {
        fd = ::openat(root_.get(), name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
      } while (fd < 0 && errno == EINTR);
      if (fd >= 0) {
        areas_[i] = UniqueFd(fd);
        continue;
      }
      // errno is saved here because the fstatat below may overwrite it.
      const int err = errno;
      areas_[i] = std::unexpected(IoError::from_errno(err));
      // An area that is a link or not a directory is left unread, like an item.
      struct stat st {};
      // ELOOP (a link under O_NOFOLLOW) or ENOTDIR is told apart by a non-following fstatat. Other
      // errors, such as ENOENT, record no refusal and keep only the stored error.
      if ((err == ENOTDIR || err == ELOOP) &&
          ::fstatat(root_.get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0)
        refused_[i] = S_ISLNK(st.st_mode) ? Refusal::Link : Refusal::SpecialFile;
    }
  }

  // The areas as held, the ones read from.
  std::optional<ForbiddenRoot> as_forbidden_root() const override {
    ForbiddenRoot root{path_, {}, {}};
    // Without the root's identity there is no root to report at all.
    if (::fstat(root_.get(), &root.identity) != 0) return std::nullopt;
    // Areas that failed to open are skipped, so folders may hold fewer entries than kAreaDirs.
    for (const auto& area : areas_) {
      struct stat st {};
      if (area && ::fstat(area->get(), &st) == 0) root.folders.push_back(st);
    }
    return root;
  }

  std::optional<Refusal> area_refusal(VaultArea area) const override {
    return refused_[static_cast<std::size_t>(area)];
  }

  IoResult<std::vector<AreaEntry>> list(VaultArea area) const override {
    const auto& dir = areas_[static_cast<std::size_t>(area)];
    if (!dir) {
      // A missing area, or one refused as a link or special file, lists as empty. Any other open
      // failure is returned.
      if (dir.error().is_not_found() || area_refusal(area)) return std::vector<AreaEntry>();
      return std::unexpected(dir.error());
    }
    auto names = common::list_dir_at(dir->get());
    if (!names) return std::unexpected(names.error());
    std::vector<AreaEntry> out;
    out.reserve(names->size());
    for (auto& entry : *names) {
      // Vault file names are ids, not note text. Each listed copy goes as its
      // own is made (taken out of the listing: assigning would keep its block),
      // since a vault's listing is long.
      out.push_back({std::string(entry.name)});
      const common::WipingString listed = std::move(entry.name);
    }
    return out;
  }

  ItemResult read(const Item& item, OutBuffer* out) const override {
    // Top-level files are looked up in the root, and area items in their area's descriptor.
    int dir = root_.get();
    if (item.area) {
      const auto& area = areas_[static_cast<std::size_t>(*item.area)];
      // The refusal is tested before the stored error, so an area that is a link reports Link
      // rather than an I/O failure.
      if (const auto why = area_refusal(*item.area)) return refuse(*why);
      if (!area) return fail_io(area.error());
      dir = area->get();
    }
    // A name that cannot be a single entry is reported as not found.
    if (!is_entry_name(item.name)) return fail_io(IoError::from_errno(ENOENT));
    const std::string name(item.name);
    // Judged by its entry first, so a FIFO or device is not even opened.
    struct stat st {};
    if (::fstatat(dir, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return fail_io(IoError::last());
    if (auto r = judge(st, item.cap()); !r) return r;
    // A null out means check only: type and size are judged from the entry and nothing is opened.
    if (out == nullptr) return {};

    // The entry may have been swapped since: no link is followed, no open waits
    // for a writer, and the descriptor is judged again.
    int fd;
    do {
      fd = ::openat(dir, name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    } while (fd < 0 && errno == EINTR);
    if (fd < 0) {
      // ELOOP here means the entry became a link after fstatat. ENXIO and EWOULDBLOCK from the
      // non-blocking open are taken as a special file.
      if (errno == ELOOP) return refuse(Refusal::Link);
      if (errno == ENXIO || errno == EWOULDBLOCK) return refuse(Refusal::SpecialFile);
      return fail_io(IoError::last());
    }
    // owned closes fd on every return below.
    UniqueFd owned(fd);
    if (::fstat(fd, &st) != 0) return fail_io(IoError::last());
    // Judged again on the opened descriptor: this catches a swap to another type, or growth past
    // the cap, since the entry was checked.
    if (auto r = judge(st, item.cap()); !r) return r;
    // st_size only sizes the first allocation. The cap is enforced by read_capped.
    return read_capped(fd, static_cast<std::size_t>(st.st_size), item.cap(), *out);
  }

 private:
  // Reads to the end, never past cap + 1 bytes: a file that grew past its cap
  // since fstat is refused, not read on.
  static ItemResult read_capped(int fd, std::size_t hint, std::uint64_t cap, OutBuffer& out) {
    // One byte past the cap detects growth. With cap 100, at most 101 bytes are read, and 101
    // means TooLarge.
    const auto limit = static_cast<std::size_t>(cap) + 1;
    const auto used =
        common::read_to_end(fd, hint, limit, [&out](std::size_t n) { return out.resize(n); });
    // The buffer is emptied on both failure and refusal, so a caller never keeps partial content.
    if (!used || *used == limit) out.clear();
    if (!used) return fail_io(used.error());
    if (*used == limit) return refuse(Refusal::TooLarge);
    return {};
  }

  UniqueFd root_;
  std::filesystem::path path_;  // as the user gave it, for the check that needs a path
  // Per area, either its descriptor or the error opening it gave. refused_ holds the refusal, if
  // any, at the same index.
  std::array<IoResult<UniqueFd>, kAreaDirs.size()> areas_;
  std::array<std::optional<Refusal>, kAreaDirs.size()> refused_{};
};

}  // namespace

std::vector<struct stat> ForbiddenRoot::identities() const {
  // The root's identity comes first, then each area's.
  std::vector<struct stat> out{identity};
  out.insert(out.end(), folders.begin(), folders.end());
  return out;
}

// The path-based counterpart of as_forbidden_root for a bare descriptor. Areas are found by name
// at call time, and only entries that are directories themselves count (links are not followed).
std::optional<ForbiddenRoot> forbidden_root_at(int dir_fd, std::filesystem::path path) {
  ForbiddenRoot root{std::move(path), {}, {}};
  if (::fstat(dir_fd, &root.identity) != 0) return std::nullopt;
  for (const auto name : kAreaDirs) {
    struct stat st {};
    if (::fstatat(dir_fd, std::string(name).c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 &&
        S_ISDIR(st.st_mode))
      root.folders.push_back(st);
  }
  return root;
}

std::unique_ptr<VaultSource::Impl> make_directory_source(UniqueFd root,
                                                         std::filesystem::path path) {
  return std::make_unique<DirectorySource>(std::move(root), std::move(path));
}

std::string_view refusal_text(Refusal refusal) noexcept {
  switch (refusal) {
    case Refusal::Link: return "a symbolic link, not followed";
    case Refusal::SpecialFile: return "not a regular file";
    case Refusal::TooLarge: return "larger than its format allows";
    case Refusal::Changed: return "changed since the container was verified";
    case Refusal::Unlocatable: return "its entry in the damaged container cannot be used";
  }
  // Reached only for a value outside the listed enumerators.
  return "not read";
}

std::string item_path(VaultArea area, std::string_view name) {
  // For example, the notes area and "x.kov" give "notes/x.kov".
  return std::string(kAreaDirs[static_cast<std::size_t>(area)]) + "/" + std::string(name);
}

std::string_view item_path(VaultArea area) noexcept {
  return kAreaDirs[static_cast<std::size_t>(area)];
}

std::string_view item_path(VaultFile file) noexcept {
  return kFileNames[static_cast<std::size_t>(file)];
}

// Every forwarder below dereferences impl_, so a moved-from source must not be used.
VaultSource::VaultSource(std::unique_ptr<Impl> impl) noexcept : impl_(std::move(impl)) {}
VaultSource::VaultSource(VaultSource&&) noexcept = default;
VaultSource& VaultSource::operator=(VaultSource&&) noexcept = default;
VaultSource::~VaultSource() = default;

IoResult<VaultSource> VaultSource::open_directory(const std::filesystem::path& dir) {
  // Only this lookup uses the path. Everything after it goes through the descriptor.
  auto fd = common::open_dir(dir, O_RDONLY);
  if (!fd) return std::unexpected(fd.error());
  return open_directory(std::move(*fd), dir);
}

VaultSource VaultSource::open_directory(UniqueFd dir_fd, const std::filesystem::path& dir) {
  return VaultSource(make_directory_source(std::move(dir_fd), dir));
}

ContainerResult<VaultSource> VaultSource::open_container(const std::filesystem::path& file,
                                                         VerifyHooks& hooks,
                                                         ContainerCheck check) {
  int fd;
  do {
    // O_NONBLOCK keeps a FIFO given as the container from blocking the open.
    fd = ::open(file.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return std::unexpected(BackupContainerError::from(IoError::last()));
  return open_container(UniqueFd(fd), hooks, check);
}

ContainerResult<VaultSource> VaultSource::open_container(UniqueFd owned, VerifyHooks& hooks,
                                                         ContainerCheck check) {
  // owned keeps the descriptor until it moves into the source. fd is a borrowed copy for the
  // checks and the reader.
  const int fd = owned.get();
  struct stat st {};
  if (::fstat(fd, &st) != 0) return std::unexpected(BackupContainerError::from(IoError::last()));
  // Only a file holds still to be verified and then read again.
  // Said as the tool's own refusal: no system call failed.
  if (!S_ISREG(st.st_mode))
    return std::unexpected(BackupContainerError::from(
        IoError{common::IoErrorKind::InvalidData, 0, "not a regular file"}));
  // Before verification: from here on, a change is either impossible or seen.
  const bool leased = take_read_lease(fd);
  FileContainerReader reader(fd);
  // In salvage mode, only Unlocatable damage becomes a skipped item with that refusal. Other
  // damage kinds add nothing to the list here.
  if (check == ContainerCheck::Salvage) {
    auto salvaged = salvage_container(reader, hooks);
    if (!salvaged) return std::unexpected(salvaged.error());
    std::vector<SkippedItem> skipped;
    for (auto& d : salvaged->damage) {
      if (d.kind == ContainerDamage::Kind::Unlocatable)
        skipped.push_back({std::move(d.path), Refusal::Unlocatable});
    }
    return VaultSource(make_container_source(std::move(owned), std::move(salvaged->members),
                                             std::move(skipped), leased));
  }
  // In strict mode, any verification failure returns the error and no source is made.
  auto records = read_and_verify_container_hooked(reader, hooks);
  if (!records) return std::unexpected(records.error());
  // The data area follows the table the records came from.
  std::uint64_t offset = kContainerHeaderSize;
  // For example, two records with paths of 10 and 12 bytes put the data at kContainerHeaderSize +
  // 22 + 2 * kContainerEntryOverhead.
  for (const auto& r : *records) offset += r.path.size() + kContainerEntryOverhead;
  std::vector<LocatedMember> members;
  members.reserve(records->size());
  for (auto& r : *records) {
    const std::uint64_t size = r.size;
    // Each member's data starts where the previous one's ended, in record order.
    members.push_back({std::move(r), offset, true});
    offset += size;
  }
  return VaultSource(make_container_source(std::move(owned), std::move(members), {}, leased));
}

std::optional<ForbiddenRoot> VaultSource::as_forbidden_root() const {
  return impl_->as_forbidden_root();
}

std::optional<Refusal> VaultSource::area_refusal(VaultArea area) const {
  return impl_->area_refusal(area);
}

std::span<const SkippedItem> VaultSource::skipped_items() const { return impl_->skipped_items(); }

std::vector<std::string> VaultSource::mismatched_members() const {
  return impl_->mismatched_members();
}

IoResult<std::vector<AreaEntry>> VaultSource::list(VaultArea area) const {
  return impl_->list(area);
}

ItemResult VaultSource::read(VaultArea area, std::string_view name,
                             std::vector<std::uint8_t>& out) const {
  // The OutBuffer wraps the caller's vector, so the source's resize and clear act on it directly.
  OutBuffer buffer(out);
  return impl_->read(area_item(area, name), &buffer);
}

ItemResult VaultSource::read(VaultArea area, std::string_view name,
                             common::SecureBuffer& out) const {
  OutBuffer buffer(out);
  return impl_->read(area_item(area, name), &buffer);
}

ItemResult VaultSource::read(VaultFile file, std::vector<std::uint8_t>& out) const {
  OutBuffer buffer(out);
  return impl_->read(file_item(file), &buffer);
}

ItemResult VaultSource::check(VaultArea area, std::string_view name) const {
  // Passing a null buffer makes read only judge the item, without reading it.
  return impl_->read(area_item(area, name), nullptr);
}

ItemResult VaultSource::check(VaultFile file) const { return impl_->read(file_item(file), nullptr); }

}  // namespace kova::format
