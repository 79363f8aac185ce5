#pragma once
// Looks at heap blocks as they go back to the allocator, for the tests that
// check a secret was wiped first. A test program gets it by linking
// kova_freed_blocks, whose objects replace operator new and delete (every unaligned
// form) for the whole program, and free() where that can be done.

#include <cstddef>
#include <string_view>

namespace kova::testing::freed_blocks {

// The frees a scan looks at: the blocks of operator delete only, or also the
// ones the C library frees itself (a directory stream's buffer).
enum class Frees { OfDelete, AlsoOfFree };

// Whether a scan can see what the C library frees itself: glibc, and not under
// AddressSanitizer, whose allocator free() cannot be replaced beside.
[[nodiscard]] bool sees_free() noexcept;

// Counts the blocks freed from now on that still hold marker (two bytes or
// more, kept alive by the caller), looked for without its first byte, which a
// moved-from short string zeroes. One scan at a time.
void start_scan(std::string_view marker, Frees frees = Frees::OfDelete) noexcept;
// Ends the scan: how many freed blocks held the marker.
[[nodiscard]] std::size_t stop_scan() noexcept;

// Watches one block of operator new until it is freed.
void watch_block(const void* block, std::size_t size, unsigned char byte) noexcept;
struct WatchedBlock {
  bool freed;
  // How many of the block's first size bytes still held byte when it was.
  std::size_t bytes_left;
};
[[nodiscard]] WatchedBlock watched_block() noexcept;

}  // namespace kova::testing::freed_blocks
