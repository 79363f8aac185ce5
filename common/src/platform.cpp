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

#include <csignal>
#endif

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <mutex>
#include <optional>
#include <string>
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
