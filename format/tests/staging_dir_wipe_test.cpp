// Folder paths are note plaintext: whatever the staging directory builds from
// them (lookup keys, the path of each level, the names it lists to remove the
// tree) is wiped before its memory goes back to the allocator.

#include <gtest/gtest.h>
#include <malloc.h>
#include <string.h>

#include <atomic>
#include <cstdlib>
#include <new>
#include <string>
#include <string_view>
#include <vector>

#include "kova/format/export_walk.hpp"
#include "kova/format/staging_dir.hpp"
#include "temp_dir.hpp"

namespace {

constexpr std::string_view kMarker = "QZXFOLDERMARK";

// Off except while the staging directory is at work: every other test of
// this program frees what it likes.
std::atomic<bool> g_scanning{false};
std::atomic<int> g_freed_with_marker{0};

void inspect(void* p) noexcept {
  if (p == nullptr || !g_scanning.load(std::memory_order_relaxed)) return;
  // Without its first byte, which a moved-from short string zeroes.
  if (::memmem(p, ::malloc_usable_size(p), kMarker.data() + 1, kMarker.size() - 1) != nullptr)
    g_freed_with_marker.fetch_add(1, std::memory_order_relaxed);
}

}  // namespace

// Replaced for this test program, so that a freed block can be looked at
// while it is still ours.
void* operator new(std::size_t n) {
  if (void* p = std::malloc(n == 0 ? 1 : n)) return p;
  throw std::bad_alloc();
}
void operator delete(void* p) noexcept {
  inspect(p);
  std::free(p);
}
void operator delete(void* p, std::size_t) noexcept {
  inspect(p);
  std::free(p);
}
// Every other form too, so that no block is allocated by one allocator and
// freed by another (the sanitizers' own forms would pair with free()).
void* operator new(std::size_t n, const std::nothrow_t&) noexcept {
  return std::malloc(n == 0 ? 1 : n);
}
void* operator new[](std::size_t n) { return operator new(n); }
void* operator new[](std::size_t n, const std::nothrow_t&) noexcept {
  return std::malloc(n == 0 ? 1 : n);
}
void operator delete(void* p, const std::nothrow_t&) noexcept { operator delete(p); }
void operator delete[](void* p) noexcept { operator delete(p); }
void operator delete[](void* p, std::size_t) noexcept { operator delete(p); }
void operator delete[](void* p, const std::nothrow_t&) noexcept { operator delete(p); }

namespace kova::format::test {
namespace {

TEST(StagingDirWipe, FolderPathsLeaveNothingInFreedMemory) {
  TempDir tmp;
  auto parent = open_destination_parent(tmp.path() / "out");
  ASSERT_TRUE(parent);
  // Folder names long enough to live on the heap, and one short enough to
  // live inside whatever holds it.
  const std::string deep = std::string(kMarker) + " folder/inner/" + std::string(kMarker);
  const std::string shallow(kMarker);
  std::vector<std::string> others;
  for (int i = 0; i < 300; ++i) others.push_back("d" + std::to_string(i));
  const std::string note = std::string(kMarker) + ".md";
  {
    auto staging = StagingDir::create(*parent, "out.staging-1");
    ASSERT_TRUE(staging);
    g_scanning = true;
    // Made, found again, dropped with the others once too many are held,
    // made again; then the tree is removed.
    EXPECT_TRUE(staging->make_dirs(deep));
    EXPECT_TRUE(staging->make_dirs(shallow));
    EXPECT_TRUE(staging->make_dirs(deep));
    for (const auto& other : others) EXPECT_TRUE(staging->make_dirs(other));
    EXPECT_TRUE(staging->make_dirs(deep));
    EXPECT_TRUE(write_new_file_at(staging->fd(), note, {}));
  }
  g_scanning = false;
  EXPECT_EQ(g_freed_with_marker.load(), 0);
}

}  // namespace
}  // namespace kova::format::test
