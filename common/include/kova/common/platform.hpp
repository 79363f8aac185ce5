#pragma once
// The calls that differ between Linux and other POSIX systems, in one place.
// CMake builds the Linux path on Linux and the POSIX fallback elsewhere, or
// everywhere with -DKOVA_PORTABLE_IO=ON. Both keep the same promises; only the
// fallback's durability costs a sync per file instead of one barrier.

#include <cstddef>
#include <vector>

#include "kova/common/fs.hpp"

namespace kova::common::platform {

// Whether one call (syncfs) makes a whole tree durable; without it every file
// and directory is synced by itself.
[[nodiscard]] bool has_fs_barrier() noexcept;

// The access flags for a directory handle that only anchors *at calls: O_PATH
// (no read permission needed) on Linux, O_SEARCH or O_RDONLY elsewhere.
[[nodiscard]] int anchor_dir_access() noexcept;

// A full sync of one descriptor: F_FULLFSYNC where the system has it (a plain
// fsync there may leave the data in the drive's cache), fsync otherwise.
[[nodiscard]] IoResult<void> full_sync(int fd);

// Makes everything written below the directory dirfd durable: file data,
// times, directory entries, dirfd itself included. With a barrier: one syncfs,
// which reports every write-back error on the file system since dirfd was
// opened. Without: every file and directory below dirfd is synced by
// full_sync (on several threads when there are many), then dirfd; the first
// error is returned once every sync has been tried.
[[nodiscard]] IoResult<void> sync_tree(int dirfd);

// The entries of the directory open for reading at dir, in the order the
// system lists them, "." and ".." left out; dir is closed on return. On Linux
// the names are read (getdents64) into one buffer of our own, wiped when the
// listing ends; elsewhere through the C library's directory stream, whose
// buffer goes back to the allocator unwiped.
[[nodiscard]] IoResult<std::vector<DirName>> read_dir(UniqueFd dir);
// Whether read_dir wipes every buffer the names pass through.
[[nodiscard]] bool listing_is_wiped() noexcept;

// A read lease on an open file, so that nobody can open it for writing or
// truncate it unseen; false where the system has none or refuses it.
[[nodiscard]] bool take_read_lease(int fd) noexcept;
// Whether a lease taken on fd is unbroken; once a writer asks for the file it
// is given up at once (the writer does not wait) and false is returned.
[[nodiscard]] bool keep_read_lease(int fd) noexcept;

// Core dumps off for this process (they would hold its keys): the core size
// limit at zero, and on Linux the process marked not dumpable as well.
void disable_core_dumps() noexcept;

// Fixed malloc thresholds (glibc; nothing elsewhere), to be set before any
// thread starts: a block over 1 MiB is mapped and unmapped on its own, and a
// heap gives back free memory past 1 MiB at its top. By default each freed
// large block raises both thresholds, up to tens of MiB, after which the
// decoding workers' heaps keep their largest notes' working memory to the
// end of the run. Lower trim thresholds saved a little more but trimmed a
// worker's heap after nearly every large note, at a cost in system time.
// A heap also keeps 2 MiB spare at its top: without it, a document whose
// working memory crossed the trim threshold gave its pages back and the next
// one faulted them in again (about 3% of reading a pool of typed notes; the
// export's peak RSS grows by under 1 MiB).
// The benchmarks set them too, to time the reader as the program runs it.
void fix_malloc_thresholds() noexcept;

// Hints; refused or absent ones change nothing. advise_no_dump keeps a
// mapping out of core dumps where the system can (beside the zero size limit).
void advise_huge_pages(void* p, std::size_t n) noexcept;
void advise_no_dump(void* p, std::size_t n) noexcept;
void advise_sequential(int fd) noexcept;

}  // namespace kova::common::platform
