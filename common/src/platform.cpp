#include "kova/common/platform.hpp"

#include <dirent.h>
#include <fcntl.h>
#if defined(__GLIBC__)
#include <malloc.h>
#endif
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#if !KOVA_POSIX_IO
#include <sys/prctl.h>
#include <sys/syscall.h>

#include <csignal>
#endif

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <system_error>
#include <thread>
#include <vector>

namespace kova::common::platform {

void fix_malloc_thresholds() noexcept {
#if defined(__GLIBC__)
  (void)::mallopt(M_MMAP_THRESHOLD, 1 << 20);
  (void)::mallopt(M_TRIM_THRESHOLD, 1 << 20);
  (void)::mallopt(M_TOP_PAD, 2 << 20);
#endif
}

IoResult<void> full_sync(int fd) {
#ifdef F_FULLFSYNC
  // Refused by some file systems (network ones among them); fsync still holds there.
  if (::fcntl(fd, F_FULLFSYNC) == 0) return {};
#endif
  if (::fsync(fd) != 0) return std::unexpected(IoError::last());
  return {};
}

#if KOVA_POSIX_IO

bool has_fs_barrier() noexcept { return false; }

int anchor_dir_access() noexcept {
#ifdef O_SEARCH
  return O_SEARCH;
#else
  return O_RDONLY;
#endif
}

namespace {

// Below this many entries one thread is as fast: the syncs of a small tree
// mostly wait on the same journal commit.
constexpr std::size_t kParallelFrom = 64;
constexpr unsigned kSyncThreads = 8;  // waits on the device, not on a core

// The relative paths of every file and directory below dirfd, children before
// their directory. The tree is private to this process, so what is listed is
// what was written.
// Names in the export are note titles: wiped when they go.
using Paths = std::vector<WipingString, WipingAllocator<WipingString>>;

IoResult<void> collect(int dirfd, const WipingString& prefix, Paths& out) {
  const auto entries = list_dir_at(dirfd);
  if (!entries) return std::unexpected(entries.error());
  for (const auto& e : *entries) {
    const WipingString path = prefix + e.name;
    bool is_dir = e.type == DT_DIR;
    if (e.type == DT_UNKNOWN) {
      struct stat st {};
      if (::fstatat(dirfd, e.name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0)
        return std::unexpected(IoError::last());
      is_dir = S_ISDIR(st.st_mode);
    }
    if (is_dir) {
      auto sub = open_dir_at(dirfd, e.name.c_str());
      if (!sub) return std::unexpected(sub.error());
      if (auto r = collect(sub->get(), path + "/", out); !r) return r;
    }
    out.push_back(path);
  }
  return {};
}

IoResult<void> sync_entry(int rootfd, const WipingString& path) {
  int fd;
  do {
    fd = ::openat(rootfd, path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return std::unexpected(IoError::last());
  UniqueFd owned(fd);
  if (auto r = full_sync(fd); !r) return r;
  return owned.close();
}

}  // namespace

IoResult<void> sync_tree(int dirfd) {
  Paths paths;
  if (auto r = collect(dirfd, WipingString(), paths); !r) return r;

  std::atomic<std::size_t> next{0};
  std::mutex error_lock;
  std::optional<IoError> first_error;
  const auto work = [&] {
    for (std::size_t i; (i = next.fetch_add(1)) < paths.size();) {
      if (auto r = sync_entry(dirfd, paths[i]); !r) {
        const std::lock_guard lock(error_lock);
        if (!first_error) first_error = r.error();
      }
    }
  };
  std::vector<std::jthread> helpers;
  if (paths.size() >= kParallelFrom) {
    try {
      for (unsigned t = 1; t < kSyncThreads; ++t) helpers.emplace_back(work);
    } catch (const std::system_error&) {
      // A process limit refused a thread: those started and this one share the rest.
    }
  }
  work();
  helpers.clear();  // joins
  if (first_error) return std::unexpected(*first_error);
  return full_sync(dirfd);
}

IoResult<std::vector<DirName>> read_dir(UniqueFd dir) {
  DIR* d = ::fdopendir(dir.get());
  if (d == nullptr) return std::unexpected(IoError::last());
  (void)dir.release();  // the stream closes it
  std::vector<DirName> out;
  for (;;) {
    errno = 0;
    const dirent* e = ::readdir(d);
    if (e == nullptr) break;
    const std::string_view name(e->d_name);
    if (name != "." && name != "..") out.push_back({WipingString(name), e->d_type});
  }
  const int err = errno;
  ::closedir(d);
  if (err != 0) return std::unexpected(IoError::from_errno(err));
  return out;
}

bool listing_is_wiped() noexcept { return false; }

bool take_read_lease(int) noexcept { return false; }
bool keep_read_lease(int) noexcept { return false; }

void disable_core_dumps() noexcept {
  const rlimit none{0, 0};
  (void)::setrlimit(RLIMIT_CORE, &none);
}

void advise_huge_pages(void*, std::size_t) noexcept {}

void advise_no_dump([[maybe_unused]] void* p, [[maybe_unused]] std::size_t n) noexcept {
#ifdef MADV_NOCORE
  (void)::madvise(p, n, MADV_NOCORE);
#endif
}
void advise_sequential([[maybe_unused]] int fd) noexcept {
#ifdef POSIX_FADV_SEQUENTIAL
  (void)::posix_fadvise(fd, 0, 0, POSIX_FADV_SEQUENTIAL);
#endif
}

#else

bool has_fs_barrier() noexcept { return true; }

int anchor_dir_access() noexcept { return O_PATH; }

IoResult<void> sync_tree(int dirfd) {
  if (::syncfs(dirfd) != 0) return std::unexpected(IoError::last());
  return {};
}

namespace {

// What glibc's own directory streams read at once: room for over a hundred
// records of the longest names.
constexpr std::size_t kListingBytes = std::size_t{32} << 10;

// A record as getdents64 writes it (the kernel's linux_dirent64), in the
// machine's byte order, padded to 8 bytes:
//   0  d_ino     u64   0 for an entry deleted meanwhile
//   8  d_off     s64
//  16  d_reclen  u16   the whole record
//  18  d_type    u8    DT_UNKNOWN where the file system does not say
//  19  d_name    NUL-terminated
constexpr std::size_t kInoAt = 0;
constexpr std::size_t kRecLenAt = 16;
constexpr std::size_t kTypeAt = 18;
constexpr std::size_t kNameAt = 19;

// Appends the entries of one read; a record that overruns it is EIO (a read
// never ends inside a record, and a zero length would never move on).
IoResult<void> take_records(std::span<const std::uint8_t> records, std::vector<DirName>& out) {
  while (!records.empty()) {
    std::uint64_t ino = 0;
    std::uint16_t length = 0;
    if (records.size() <= kNameAt) return std::unexpected(IoError::from_errno(EIO));
    std::memcpy(&ino, records.data() + kInoAt, sizeof ino);
    std::memcpy(&length, records.data() + kRecLenAt, sizeof length);
    if (length <= kNameAt || length > records.size())
      return std::unexpected(IoError::from_errno(EIO));
    const auto* at = reinterpret_cast<const char*>(records.data() + kNameAt);
    const std::string_view name(at, ::strnlen(at, length - kNameAt));
    // An entry without an inode is skipped, as readdir skips it.
    if (ino != 0 && name != "." && name != "..")
      out.push_back({WipingString(name), records[kTypeAt]});
    records = records.subspan(length);
  }
  return {};
}

}  // namespace

IoResult<std::vector<DirName>> read_dir(UniqueFd dir) {
  // Names in the export's tree are titles and folder names: the records are
  // read into a wiping buffer, not the C library's directory stream, which
  // frees its buffer as it is.
  SecureBuffer records = SecureBuffer::uninitialized(kListingBytes);
  std::vector<DirName> out;
  for (;;) {
    long n;
    do {
      n = ::syscall(SYS_getdents64, dir.get(), records.data(), records.size());
    } while (n < 0 && errno == EINTR);
    // A directory removed while it is listed has ended, as readdir has it.
    if (n < 0 && errno == ENOENT) break;
    if (n < 0) return std::unexpected(IoError::last());
    if (n == 0) break;
    auto taken = take_records(records.span().first(static_cast<std::size_t>(n)), out);
    if (!taken) return std::unexpected(taken.error());
  }
  return out;
}

bool listing_is_wiped() noexcept { return true; }

// The break notice is SIGURG, which is ignored unless handled: the lease's
// state is asked for, not signalled.
bool take_read_lease(int fd) noexcept {
  return ::fcntl(fd, F_SETSIG, SIGURG) == 0 && ::fcntl(fd, F_SETLEASE, F_RDLCK) == 0;
}

bool keep_read_lease(int fd) noexcept {
  if (::fcntl(fd, F_GETLEASE) == F_RDLCK) return true;
  (void)::fcntl(fd, F_SETLEASE, F_UNLCK);
  return false;
}

void disable_core_dumps() noexcept {
  const rlimit none{0, 0};
  (void)::setrlimit(RLIMIT_CORE, &none);
  // Also stops a core_pattern pipe, which ignores the size limit, and ptrace by other users.
  (void)::prctl(PR_SET_DUMPABLE, 0, 0, 0, 0);
}

void advise_huge_pages(void* p, std::size_t n) noexcept { (void)::madvise(p, n, MADV_HUGEPAGE); }

void advise_no_dump(void* p, std::size_t n) noexcept { (void)::madvise(p, n, MADV_DONTDUMP); }

void advise_sequential(int fd) noexcept { (void)::posix_fadvise(fd, 0, 0, POSIX_FADV_SEQUENTIAL); }

#endif

}  // namespace kova::common::platform
