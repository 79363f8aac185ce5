// The encoders the direct change writers share: signed LEB128 at the edges of
// each length, a literal's count where it outgrows its one byte, and
// columns moved down over a gap shorter than themselves.

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstring>
#include <limits>
#include <vector>

#include "change_encoding.hpp"
#include "columns.hpp"

namespace kova::automerge::detail::encoding {
namespace {

using Bytes = std::vector<std::uint8_t>;

TEST(ChangeEncoding, SignedLebAtTheEdgesOfEachLength) {
  constexpr auto kMin = std::numeric_limits<std::int64_t>::min();
  constexpr auto kMax = std::numeric_limits<std::int64_t>::max();
  const struct {
    std::int64_t v;
    Bytes bytes;
  } cases[] = {
      {0, {0x00}},
      {-1, {0x7f}},
      {63, {0x3f}},
      {64, {0xc0, 0x00}},
      {-64, {0x40}},
      {-65, {0xbf, 0x7f}},
      {8191, {0xff, 0x3f}},
      {8192, {0x80, 0xc0, 0x00}},
      {-8192, {0x80, 0x40}},
      {-8193, {0xff, 0xbf, 0x7f}},
      {1700000000000, {0x80, 0xd0, 0x95, 0xff, 0xbc, 0x31}},  // a time in ms
      {kMax, {0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0x00}},
      {kMin, {0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x7f}},
  };
  for (const auto& c : cases) {
    std::array<std::uint8_t, kMaxLeb> out{};
    std::uint8_t* end = write_sleb(out.data(), c.v);
    EXPECT_EQ(Bytes(out.data(), end), c.bytes) << c.v;
    EXPECT_EQ(sleb_len(c.v), c.bytes.size()) << c.v;
  }
}

TEST(ChangeEncoding, UnsignedLebLengthAtTheEdgesOfEachLength) {
  std::vector<std::uint64_t> values = {0, std::numeric_limits<std::uint64_t>::max()};
  for (int k = 1; k <= 9; ++k) {
    const std::uint64_t edge = std::uint64_t{1} << (7 * k);
    values.push_back(edge - 1);
    values.push_back(edge);
  }
  for (const std::uint64_t v : values) {
    std::array<std::uint8_t, kMaxLeb> out{};
    EXPECT_EQ(uleb_size(v), static_cast<std::size_t>(write_uleb(out.data(), v) - out.data())) << v;
  }
}

TEST(ChangeEncoding, MoveDownMatchesMemmoveAcrossLengthsAndGaps) {
  // Columns move down over a gap that may be shorter than what they move:
  // every length class, with gaps below, at and above one 16-byte step.
  for (const std::size_t n : {0, 1, 2, 3, 4, 7, 8, 15, 16, 17, 31, 32, 33, 255, 256, 257, 600}) {
    for (const std::size_t gap : {0, 1, 3, 8, 15, 16, 17, 40}) {
      // The source ends where the buffer ends: a read past it is out of bounds.
      std::vector<std::uint8_t> want(std::max<std::size_t>(n + gap, 1));
      for (std::size_t i = 0; i < want.size(); ++i) want[i] = static_cast<std::uint8_t>(i * 7 + 1);
      std::vector<std::uint8_t> got = want;
      std::memmove(want.data(), want.data() + gap, n);
      EXPECT_EQ(move_down(got.data(), got.data() + gap, n), got.data() + n);
      EXPECT_EQ(got, want) << n << " " << gap;
    }
  }
}

void append_leb(Bytes& out, std::int64_t v, bool is_signed) {
  std::array<std::uint8_t, kMaxLeb> b{};
  std::uint8_t* end = is_signed ? write_sleb(b.data(), v) : write_uleb(b.data(), static_cast<std::uint64_t>(v));
  out.insert(out.end(), b.data(), end);
}

TEST(ChangeEncoding, LiteralCountOutgrowsItsByteAfter64Items) {
  // n values that never repeat make one literal: its count, -n, then the
  // items. Its count takes one byte up to 64 items, more after.
  for (const std::int64_t n : {1, 2, 64, 65, 200, 8192, 8193}) {
    std::vector<std::uint8_t> out(2 * kMaxLeb + 3 * static_cast<std::size_t>(n));
    PieceEncoder<false> e(out.data());
    for (std::int64_t i = 0; i < n; ++i) e.add(static_cast<std::uint64_t>(i), 1);
    std::uint8_t* end = e.finish();
    Bytes want;
    append_leb(want, -n, true);
    for (std::int64_t i = 0; i < n; ++i) append_leb(want, i, false);
    EXPECT_EQ(Bytes(out.data(), end), want) << n;
  }
}

TEST(ChangeEncoding, LongLiteralClosedByARunThenAnotherLiteral) {
  // The first literal's count outgrows its byte when the run closes it; the
  // second literal opens again after the run.
  std::vector<std::uint8_t> out(2 * kMaxLeb + 3 * 80);
  PieceEncoder<false> e(out.data());
  for (std::int64_t i = 0; i < 70; ++i) e.add(static_cast<std::uint64_t>(i), 1);
  e.add(500, 3);
  e.add(100, 1);
  e.add(101, 1);
  std::uint8_t* end = e.finish();
  Bytes want;
  append_leb(want, -70, true);
  for (std::int64_t i = 0; i < 70; ++i) append_leb(want, i, false);
  append_leb(want, 3, true);
  append_leb(want, 500, false);
  append_leb(want, -2, true);
  append_leb(want, 100, false);
  append_leb(want, 101, false);
  EXPECT_EQ(Bytes(out.data(), end), want);
}

}  // namespace
}  // namespace kova::automerge::detail::encoding
