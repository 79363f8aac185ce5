// Heap blocks of unlocked buffers go back to the allocator: whatever they held
// must be gone before they do, at release and when a buffer grows.

#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <new>
#include <vector>

#include "kova/common/fs.hpp"
#include "kova/common/secure_buffer.hpp"

namespace {

constexpr unsigned char kCanary = 0xA5;

// The block being watched, and how many of its bytes still held the canary
// when it was handed back.
const void* g_watched = nullptr;
std::size_t g_watched_size = 0;
std::size_t g_canary_bytes_at_free = 0;
bool g_watched_freed = false;

void inspect(void* p) noexcept {
  if (p == nullptr || p != g_watched) return;
  const auto* bytes = static_cast<const unsigned char*>(p);
  g_canary_bytes_at_free = static_cast<std::size_t>(
      std::count(bytes, bytes + g_watched_size, kCanary));
  g_watched_freed = true;
}

void watch(const void* p, std::size_t n) {
  g_watched = p;
  g_watched_size = n;
  g_canary_bytes_at_free = 0;
  g_watched_freed = false;
}

}  // namespace

// Replaced for this test program only, so that a freed block can be looked at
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

namespace kova::common {
namespace {

TEST(SecureBufferWipe, HeapBlocksAreWipedBeforeTheyAreFreed) {
  {
    SecureBuffer small(200);
    std::memset(small.data(), kCanary, small.size());
    watch(small.data(), small.size());
  }
  ASSERT_TRUE(g_watched_freed);
  EXPECT_EQ(g_canary_bytes_at_free, 0u) << "released without a wipe";

  // Growing moves the contents to a new block; the old one is wiped first.
  SecureBuffer growing;
  const std::vector<std::uint8_t> secret(100, kCanary);
  growing.append(secret);
  watch(growing.data(), secret.size());
  const std::vector<std::uint8_t> more(4096, 0x01);
  growing.append(more);
  ASSERT_TRUE(g_watched_freed) << "the buffer grew in place; grow it further";
  EXPECT_EQ(g_canary_bytes_at_free, 0u) << "the old block was freed without a wipe";
  EXPECT_EQ(growing.size(), secret.size() + more.size());
  EXPECT_EQ(growing.data()[0], kCanary);
}

// The string type de-duplication keys are kept in: its heap blocks are wiped
// when it is released and when it grows into a new block.
TEST(SecureBufferWipe, WipingStringBlocksAreWipedBeforeTheyAreFreed) {
  {
    WipingString key(100, static_cast<char>(kCanary));
    watch(key.data(), key.size());
  }
  ASSERT_TRUE(g_watched_freed);
  EXPECT_EQ(g_canary_bytes_at_free, 0u) << "released without a wipe";

  WipingString growing(100, static_cast<char>(kCanary));
  watch(growing.data(), growing.size());
  growing.append(4096, 'x');
  ASSERT_TRUE(g_watched_freed) << "the string grew in place; grow it further";
  EXPECT_EQ(g_canary_bytes_at_free, 0u) << "the old block was freed without a wipe";
  EXPECT_EQ(static_cast<unsigned char>(growing.front()), kCanary);
}

// Names listed from the export's own tree are note titles.
TEST(SecureBufferWipe, ListedNamesAreWipedBeforeTheyAreFreed) {
  char dir[] = "/tmp/kova-wipe-XXXXXX";
  ASSERT_NE(::mkdtemp(dir), nullptr);
  const std::string name(100, static_cast<char>(kCanary));
  const std::string path = std::string(dir) + "/" + name;
  const int fd = ::open(path.c_str(), O_CREAT | O_EXCL | O_WRONLY | O_CLOEXEC, 0600);
  ASSERT_GE(fd, 0);
  ::close(fd);
  const int dirfd = ::open(dir, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  ASSERT_GE(dirfd, 0);
  {
    auto entries = list_dir_at(dirfd);
    ASSERT_TRUE(entries && entries->size() == 1);
    watch((*entries)[0].name.data(), name.size());
  }
  ::close(dirfd);
  ::unlink(path.c_str());
  ::rmdir(dir);
  ASSERT_TRUE(g_watched_freed);
  EXPECT_EQ(g_canary_bytes_at_free, 0u) << "a listed name was freed without a wipe";
}

// A short string lives inside the object, on the stack or in a node: its
// bytes must not outlive it there, nor outlive a move or growth out of it.
TEST(SecureBufferWipe, WipingStringInlineBytesAreWipedWhenItGoesAway) {
  enum class Then { Released, MovedFrom, Grown };
  for (Then then : {Then::Released, Then::MovedFrom, Then::Grown}) {
    alignas(WipingString) unsigned char storage[sizeof(WipingString)];
    auto* s = new (storage) WipingString(15, static_cast<char>(kCanary));
    if (then == Then::MovedFrom) WipingString taken(std::move(*s));
    if (then == Then::Grown) s->append(100, 'x');
    s->~WipingString();
    // What is left of the text is a run of canaries; a lone canary byte may
    // be part of a pointer the object kept.
    const unsigned char run[4] = {kCanary, kCanary, kCanary, kCanary};
    EXPECT_EQ(std::search(std::begin(storage), std::end(storage), std::begin(run), std::end(run)),
              std::end(storage))
        << static_cast<int>(then);
  }
}

}  // namespace
}  // namespace kova::common
