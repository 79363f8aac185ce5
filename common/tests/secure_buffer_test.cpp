#include "kova/common/secure_buffer.hpp"

#include <gtest/gtest.h>

#include <algorithm>

namespace kova::common {
namespace {

TEST(SecureBuffer, GrowsMovesAndWipes) {
  SecureBuffer b;
  EXPECT_TRUE(b.empty());
  b.append(std::string_view("secret"));
  for (int i = 0; i < 1000; ++i) b.push_back(static_cast<std::uint8_t>('x'));
  EXPECT_EQ(b.size(), 1006u);
  EXPECT_EQ(b.view().substr(0, 6), "secret");

  SecureBuffer moved = std::move(b);
  EXPECT_TRUE(b.empty());  // NOLINT(bugprone-use-after-move): moved-from state is defined
  EXPECT_EQ(moved.view().substr(0, 6), "secret");

  // Shrinking wipes what is cut off, so it cannot reappear on regrowth.
  moved.resize(2);
  moved.resize(6);
  EXPECT_EQ(moved.view(), std::string_view("se\0\0\0\0", 6));

  moved = SecureBuffer::copy_of(std::string_view("new"));
  EXPECT_EQ(moved.view(), "new");
  moved.clear();
  EXPECT_EQ(moved.capacity(), 0u);
}

// Buffers from a few bytes to many MiB use different memory: contents must
// survive growth and shrinking across that line, and large new bytes are zero.
TEST(SecureBuffer, KeepsContentsAcrossSmallAndLargeAllocations) {
  constexpr std::size_t kBig = std::size_t{9} << 20;
  SecureBuffer b = SecureBuffer::copy_of(std::string_view("head"));
  b.resize(kBig);
  EXPECT_EQ(b.view().substr(0, 4), "head");
  EXPECT_EQ(b[kBig - 1], 0);
  b[kBig - 1] = 0x7f;
  b.append(std::string_view("tail"));
  EXPECT_EQ(b.view().substr(kBig - 1), "\x7ftail");
  SecureBuffer moved = std::move(b);
  moved.resize(3);
  EXPECT_EQ(moved.view(), "hea");

  SecureBuffer zeroed(kBig);
  EXPECT_EQ(zeroed.view().find_first_not_of('\0'), std::string_view::npos);
  auto raw = SecureBuffer::uninitialized(kBig);
  ASSERT_EQ(raw.size(), kBig);
  std::fill(raw.data(), raw.data() + kBig, std::uint8_t{0xab});
  EXPECT_EQ(raw[kBig / 2], 0xab);
  auto small = SecureBuffer::uninitialized(5);
  EXPECT_EQ(small.size(), 5u);
}

TEST(Secret, HoldsFixedBytesAndMovesWithoutCopy) {
  std::array<std::uint8_t, 32> raw{};
  raw[0] = 7;
  Key32 k = Key32::copy_of(raw);
  const std::uint8_t* where = k.data();
  Key32 other = std::move(k);
  EXPECT_EQ(other.data(), where);
  EXPECT_EQ(other.span()[0], 7);
  EXPECT_TRUE(k.empty());  // NOLINT(bugprone-use-after-move)
}

}  // namespace
}  // namespace kova::common
