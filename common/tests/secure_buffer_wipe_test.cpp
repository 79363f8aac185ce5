// Heap blocks of unlocked buffers go back to the allocator: whatever they held
// must be gone before they do, at release and when a buffer grows.

#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <new>
#include <string>
#include <string_view>
#include <vector>

#include "kova/common/fs.hpp"
#include "kova/common/platform.hpp"
#include "kova/common/secure_buffer.hpp"
#include "kova/testing/freed_blocks.hpp"

namespace kova::common {
namespace {

constexpr unsigned char kCanary = 0xA5;

using kova::testing::freed_blocks::watched_block;

// The canary's bytes in a block are counted when it is freed.
void watch(const void* p, std::size_t n) {
  kova::testing::freed_blocks::watch_block(p, n, kCanary);
}

TEST(SecureBufferWipe, HeapBlocksAreWipedBeforeTheyAreFreed) {
  {
    SecureBuffer small(200);
    std::memset(small.data(), kCanary, small.size());
    watch(small.data(), small.size());
  }
  ASSERT_TRUE(watched_block().freed);
  EXPECT_EQ(watched_block().bytes_left, 0u) << "released without a wipe";

  // Growing moves the contents to a new block; the old one is wiped first.
  SecureBuffer growing;
  const std::vector<std::uint8_t> secret(100, kCanary);
  growing.append(secret);
  watch(growing.data(), secret.size());
  const std::vector<std::uint8_t> more(4096, 0x01);
  growing.append(more);
  ASSERT_TRUE(watched_block().freed) << "the buffer grew in place; grow it further";
  EXPECT_EQ(watched_block().bytes_left, 0u) << "the old block was freed without a wipe";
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
  ASSERT_TRUE(watched_block().freed);
  EXPECT_EQ(watched_block().bytes_left, 0u) << "released without a wipe";

  WipingString growing(100, static_cast<char>(kCanary));
  watch(growing.data(), growing.size());
  growing.append(4096, 'x');
  ASSERT_TRUE(watched_block().freed) << "the string grew in place; grow it further";
  EXPECT_EQ(watched_block().bytes_left, 0u) << "the old block was freed without a wipe";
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
  ASSERT_TRUE(watched_block().freed);
  EXPECT_EQ(watched_block().bytes_left, 0u) << "a listed name was freed without a wipe";
}

// Every buffer a listing's names pass through is wiped before it is freed:
// the directory records the system hands over, and the list as it grows.
// Enough names, short and long, for several reads of records.
TEST(SecureBufferWipe, ListingLeavesNoNameInFreedMemory) {
  namespace freed_blocks = kova::testing::freed_blocks;
  if (!freed_blocks::sees_free()) GTEST_SKIP() << "free() cannot be watched in this build";
  if (!platform::listing_is_wiped()) GTEST_SKIP() << "listed through the C library's stream";
  constexpr std::string_view kMarker = "QZXLISTNAM";
  constexpr std::size_t kNames = 600;
  char dir[] = "/tmp/kova-wipe-XXXXXX";
  ASSERT_NE(::mkdtemp(dir), nullptr);
  for (std::size_t i = 0; i < kNames; ++i) {
    const std::string name =
        std::string(kMarker) + std::to_string(i) + (i % 2 == 0 ? "" : std::string(100, 'x'));
    const int fd = ::open((std::string(dir) + "/" + name).c_str(),
                          O_CREAT | O_EXCL | O_WRONLY | O_CLOEXEC, 0600);
    ASSERT_GE(fd, 0);
    ::close(fd);
  }
  const int dirfd = ::open(dir, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  ASSERT_GE(dirfd, 0);
  std::size_t listed = 0;
  freed_blocks::start_scan(kMarker, freed_blocks::Frees::AlsoOfFree);
  if (const auto entries = list_dir_at(dirfd)) listed = entries->size();
  const std::size_t blocks_with_a_name = freed_blocks::stop_scan();
  ::close(dirfd);
  std::filesystem::remove_all(dir);
  EXPECT_EQ(listed, kNames);
  EXPECT_EQ(blocks_with_a_name, 0u);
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
