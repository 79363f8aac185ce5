// A vault read from its directory through held descriptors, or from a
// verified container in place.

#include "kova/format/vault_source.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <csignal>
#include <cstring>

#include "kova/common/byte_cursor.hpp"
#include "member_path.hpp"
#include "sha256_stream.hpp"

namespace kova::format {

using common::IoError;
using common::IoResult;
using common::UniqueFd;

namespace {

constexpr std::array<std::string_view, 3> kAreaDirs = {"notes", "snapshots", "attachments"};
constexpr std::array<std::string_view, 3> kFileNames = {"vault.meta", "vault.prefs",
                                                        "vault.attachments"};
constexpr std::array<std::uint64_t, 3> kAreaCaps = {kNoteCap, kSnapshotCap, kAttachmentCap};
constexpr std::array<std::uint64_t, 3> kFileCaps = {kMetaCap, kPrefsCap, kCatalogCap};

std::unexpected<ItemError> refuse(Refusal r) { return std::unexpected(ItemError{r, {}}); }
std::unexpected<ItemError> fail_io(const IoError& e) { return std::unexpected(ItemError{{}, e}); }

// The caller's buffer, whichever kind it is.
class OutBuffer {
 public:
  explicit OutBuffer(std::vector<std::uint8_t>& v) : vec_(&v) {}
  explicit OutBuffer(common::SecureBuffer& s) : secure_(&s) {}
  std::uint8_t* resize(std::size_t n) {
    if (vec_ != nullptr) {
      vec_->resize(n);
      return vec_->data();
    }
    // Every byte is read into it before it is used: no zero-filling pass.
    secure_->resize_for_overwrite(n);
    return secure_->data();
  }
  void clear() {
    if (vec_ != nullptr) {
      vec_->clear();
    } else {
      secure_->resize(0);  // wipes
    }
  }

 private:
  std::vector<std::uint8_t>* vec_ = nullptr;
  common::SecureBuffer* secure_ = nullptr;
};

// One item: an area entry or a top-level file.
struct Item {
  std::optional<VaultArea> area;
  VaultFile file = VaultFile::Meta;
  std::string_view name;  // the entry name, or the file's own name

  [[nodiscard]] std::uint64_t cap() const {
    return area ? kAreaCaps[static_cast<std::size_t>(*area)]
                : kFileCaps[static_cast<std::size_t>(file)];
  }
};

Item area_item(VaultArea area, std::string_view name) { return {area, VaultFile::Meta, name}; }
Item file_item(VaultFile file) {
  return {std::nullopt, file, kFileNames[static_cast<std::size_t>(file)]};
}

// A single directory entry name; anything else is not an item of the vault.
bool is_entry_name(std::string_view name) {
  return !name.empty() && name != "." && name != ".." &&
         name.find('/') == std::string_view::npos && name.find('\0') == std::string_view::npos;
}

ItemResult judge(const struct stat& st, std::uint64_t cap) {
  if (S_ISLNK(st.st_mode)) return refuse(Refusal::Link);
  if (!S_ISREG(st.st_mode)) return refuse(Refusal::SpecialFile);
  if (static_cast<std::uint64_t>(st.st_size) > cap) return refuse(Refusal::TooLarge);
  return {};
}

}  // namespace

class VaultSource::Impl {
 public:
  virtual ~Impl() = default;
  [[nodiscard]] virtual bool is_container() const noexcept = 0;
  [[nodiscard]] virtual std::optional<Refusal> area_refusal(VaultArea) const { return std::nullopt; }
  [[nodiscard]] virtual IoResult<std::vector<AreaEntry>> list(VaultArea area) const = 0;
  // Reads into out, or only checks when out is null.
  [[nodiscard]] virtual ItemResult read(const Item& item, OutBuffer* out) const = 0;
};

namespace {

class DirectorySource final : public VaultSource::Impl {
 public:
  explicit DirectorySource(UniqueFd root) : root_(std::move(root)) {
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
      areas_[i] = std::unexpected(IoError::last());
      // An area that is a link or not a directory is left unread, like an item.
      struct stat st {};
      if ((errno == ENOTDIR || errno == ELOOP) &&
          ::fstatat(root_.get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0)
        refused_[i] = S_ISLNK(st.st_mode) ? Refusal::Link : Refusal::SpecialFile;
    }
  }

  bool is_container() const noexcept override { return false; }

  std::optional<Refusal> area_refusal(VaultArea area) const override {
    return refused_[static_cast<std::size_t>(area)];
  }

  IoResult<std::vector<AreaEntry>> list(VaultArea area) const override {
    const auto& dir = areas_[static_cast<std::size_t>(area)];
    if (!dir) {
      if (dir.error().is_not_found() || area_refusal(area)) return std::vector<AreaEntry>();
      return std::unexpected(dir.error());
    }
    // A descriptor of its own: the listing reads from its own offset.
    const int fd = ::openat(dir->get(), ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return std::unexpected(IoError::last());
    DIR* d = ::fdopendir(fd);
    if (d == nullptr) {
      const IoError error = IoError::last();
      ::close(fd);
      return std::unexpected(error);
    }
    std::vector<AreaEntry> out;
    for (;;) {
      errno = 0;
      const dirent* e = ::readdir(d);
      if (e == nullptr) {
        const int err = errno;
        ::closedir(d);
        if (err != 0) return std::unexpected(IoError::from_errno(err));
        return out;
      }
      const std::string_view name(e->d_name);
      if (name == "." || name == "..") continue;
      bool regular = e->d_type == DT_REG;
      if (e->d_type == DT_UNKNOWN) {
        // Some file systems do not report types in listings: ask directly.
        struct stat st {};
        regular = ::fstatat(::dirfd(d), e->d_name, &st, AT_SYMLINK_NOFOLLOW) == 0 &&
                  S_ISREG(st.st_mode);
      }
      out.push_back({std::string(name), regular});
    }
  }

  ItemResult read(const Item& item, OutBuffer* out) const override {
    int dir = root_.get();
    if (item.area) {
      const auto& area = areas_[static_cast<std::size_t>(*item.area)];
      if (const auto why = area_refusal(*item.area)) return refuse(*why);
      if (!area) return fail_io(area.error());
      dir = area->get();
    }
    if (!is_entry_name(item.name)) return fail_io(IoError::from_errno(ENOENT));
    const std::string name(item.name);
    // Judged by its entry first, so a FIFO or device is not even opened.
    struct stat st {};
    if (::fstatat(dir, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return fail_io(IoError::last());
    if (auto r = judge(st, item.cap()); !r) return r;
    if (out == nullptr) return {};

    // The entry may have been swapped since: no link is followed, no open waits
    // for a writer, and the descriptor is judged again.
    int fd;
    do {
      fd = ::openat(dir, name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    } while (fd < 0 && errno == EINTR);
    if (fd < 0) {
      if (errno == ELOOP) return refuse(Refusal::Link);
      if (errno == ENXIO || errno == EWOULDBLOCK) return refuse(Refusal::SpecialFile);
      return fail_io(IoError::last());
    }
    UniqueFd owned(fd);
    if (::fstat(fd, &st) != 0) return fail_io(IoError::last());
    if (auto r = judge(st, item.cap()); !r) return r;
    return read_capped(fd, static_cast<std::size_t>(st.st_size), item.cap(), *out);
  }

 private:
  // Reads to the end, never past cap + 1 bytes: a file that grew past its cap
  // since fstat is refused, not read on.
  static ItemResult read_capped(int fd, std::size_t hint, std::uint64_t cap, OutBuffer& out) {
    const auto limit = static_cast<std::size_t>(cap) + 1;
    std::size_t size = std::min(hint + 1, limit);  // one spare byte tells end of file
    std::uint8_t* data = out.resize(size);
    std::size_t used = 0;
    for (;;) {
      if (used == size) {
        if (size == limit) {
          out.clear();
          return refuse(Refusal::TooLarge);
        }
        size = std::min(size * 2 + 4096, limit);
        data = out.resize(size);
      }
      const ssize_t n = ::read(fd, data + used, size - used);
      if (n < 0) {
        if (errno == EINTR) continue;
        const IoError error = IoError::last();
        out.clear();
        return fail_io(error);
      }
      if (n == 0) break;
      used += static_cast<std::size_t>(n);
    }
    out.resize(used);
    return {};
  }

  UniqueFd root_;
  std::array<IoResult<UniqueFd>, kAreaDirs.size()> areas_;
  std::array<std::optional<Refusal>, kAreaDirs.size()> refused_{};
};

// Takes a read lease on the container: while it holds, nobody can open the file
// for writing or truncate it (the kernel makes them wait for us), so what was
// verified is what is read. It cannot be had for a file someone has open for
// writing, a file of another user, or on some file systems; then every member
// is hashed again as it is read. The break notice is SIGURG, which is ignored
// unless handled: the lease's state is asked for, not signalled.
bool take_read_lease(int fd) {
  return ::fcntl(fd, F_SETSIG, SIGURG) == 0 && ::fcntl(fd, F_SETLEASE, F_RDLCK) == 0;
}

class ContainerSource final : public VaultSource::Impl {
 public:
  ContainerSource(UniqueFd fd, std::vector<MemberRecord> records, bool leased)
      : fd_(std::move(fd)), records_(std::move(records)), leased_(leased) {
    // The data area follows the table the records came from.
    std::uint64_t offset = kContainerHeaderSize;
    for (const auto& r : records_) offset += r.path.size() + kContainerEntryOverhead;
    offsets_.reserve(records_.size());
    for (const auto& r : records_) {
      offsets_.push_back(offset);
      offset += r.size;
    }
  }

  bool is_container() const noexcept override { return true; }

  IoResult<std::vector<AreaEntry>> list(VaultArea area) const override {
    const std::string prefix = std::string(kAreaDirs[static_cast<std::size_t>(area)]) + "/";
    std::vector<AreaEntry> out;
    // Paths are sorted, so an area's members lie together.
    auto it = std::lower_bound(records_.begin(), records_.end(), prefix,
                               [](const MemberRecord& r, const std::string& p) { return r.path < p; });
    for (; it != records_.end() && it->path.starts_with(prefix); ++it)
      out.push_back({it->path.substr(prefix.size()), true});
    return out;
  }

  ItemResult read(const Item& item, OutBuffer* out) const override {
    const std::string path =
        item.area ? item_path(*item.area, item.name) : std::string(item.name);
    const auto it = std::lower_bound(
        records_.begin(), records_.end(), path,
        [](const MemberRecord& r, const std::string& p) { return r.path < p; });
    if (it == records_.end() || it->path != path) return fail_io(IoError::from_errno(ENOENT));
    // Verification held every member to its family cap; an item of another cap
    // (a note path is never a snapshot's) is still held to its own.
    if (it->size > item.cap()) return refuse(Refusal::TooLarge);
    if (out == nullptr) return {};

    const auto size = static_cast<std::size_t>(it->size);
    std::uint8_t* data = out->resize(size);
    const std::uint64_t offset = offsets_[static_cast<std::size_t>(it - records_.begin())];
    for (std::size_t used = 0; used < size;) {
      const ssize_t n = ::pread(fd_.get(), data + used, size - used,
                                static_cast<off_t>(offset + used));
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) {
        const IoError error = IoError::last();
        out->clear();
        return fail_io(error);
      }
      if (n == 0) {  // the file was cut short since it was verified
        out->clear();
        return refuse(Refusal::Changed);
      }
      used += static_cast<std::size_t>(n);
    }
    // What is exported must be what was verified: unless the lease held from
    // before verification to after this read, the member is hashed again.
    if (!lease_held() && !matches_digest(*it, {data, size})) {
      out->clear();
      return refuse(Refusal::Changed);
    }
    return {};
  }

 private:
  static bool matches_digest(const MemberRecord& record, std::span<const std::uint8_t> data) {
    auto digest = Sha256Stream::start();
    if (!digest) return false;
    std::uint8_t path_length[2];
    common::store_u16be(path_length, static_cast<std::uint16_t>(record.path.size()));
    if (!digest->update(path_length) || !digest->update(common::as_bytes(record.path)) ||
        !digest->update(data))
      return false;
    const auto out = digest->finish();
    return out && *out == record.sha256;
  }

  // Whether the lease is still unbroken; once a writer asks for the file it is
  // given up at once, so the writer does not wait, and never taken again.
  bool lease_held() const {
    if (!leased_) return false;
    if (::fcntl(fd_.get(), F_GETLEASE) == F_RDLCK) return true;
    (void)::fcntl(fd_.get(), F_SETLEASE, F_UNLCK);
    leased_ = false;
    return false;
  }

  UniqueFd fd_;
  std::vector<MemberRecord> records_;  // sorted by path, as verified
  std::vector<std::uint64_t> offsets_;
  mutable bool leased_;
};

}  // namespace

std::string_view refusal_text(Refusal refusal) noexcept {
  switch (refusal) {
    case Refusal::Link: return "a symbolic link, not followed";
    case Refusal::SpecialFile: return "not a regular file";
    case Refusal::TooLarge: return "larger than its format allows";
    case Refusal::Changed: return "changed since the container was verified";
  }
  return "not read";
}

std::string item_path(VaultArea area, std::string_view name) {
  return std::string(kAreaDirs[static_cast<std::size_t>(area)]) + "/" + std::string(name);
}

std::string_view item_path(VaultArea area) noexcept {
  return kAreaDirs[static_cast<std::size_t>(area)];
}

std::string_view item_path(VaultFile file) noexcept {
  return kFileNames[static_cast<std::size_t>(file)];
}

VaultSource::VaultSource(std::unique_ptr<Impl> impl) noexcept : impl_(std::move(impl)) {}
VaultSource::VaultSource(VaultSource&&) noexcept = default;
VaultSource& VaultSource::operator=(VaultSource&&) noexcept = default;
VaultSource::~VaultSource() = default;

IoResult<VaultSource> VaultSource::open_directory(const std::filesystem::path& dir) {
  int fd;
  do {
    fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return std::unexpected(IoError::last());
  return VaultSource(std::make_unique<DirectorySource>(UniqueFd(fd)));
}

ContainerResult<VaultSource> VaultSource::open_container(const std::filesystem::path& file,
                                                         VerifyHooks& hooks) {
  int fd;
  do {
    fd = ::open(file.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return std::unexpected(BackupContainerError::from(IoError::last()));
  UniqueFd owned(fd);
  struct stat st {};
  if (::fstat(fd, &st) != 0) return std::unexpected(BackupContainerError::from(IoError::last()));
  // Only a file holds still to be verified and then read again.
  if (!S_ISREG(st.st_mode))
    return std::unexpected(BackupContainerError::from(IoError::from_errno(EINVAL)));
  // Before verification: from here on, a change is either impossible or seen.
  const bool leased = take_read_lease(fd);
  FileContainerReader reader(fd);
  auto records = read_and_verify_container_hooked(reader, hooks);
  if (!records) return std::unexpected(records.error());
  return VaultSource(
      std::make_unique<ContainerSource>(std::move(owned), std::move(*records), leased));
}

bool VaultSource::is_container() const noexcept { return impl_->is_container(); }

std::optional<Refusal> VaultSource::area_refusal(VaultArea area) const {
  return impl_->area_refusal(area);
}

IoResult<std::vector<AreaEntry>> VaultSource::list(VaultArea area) const {
  return impl_->list(area);
}

ItemResult VaultSource::read(VaultArea area, std::string_view name,
                             std::vector<std::uint8_t>& out) const {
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
  return impl_->read(area_item(area, name), nullptr);
}

ItemResult VaultSource::check(VaultFile file) const { return impl_->read(file_item(file), nullptr); }

}  // namespace kova::format
