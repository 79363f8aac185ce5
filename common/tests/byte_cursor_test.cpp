/*
 * Tests ByteCursor's reads. A failed read reports its kind and the offset where it started, and it
 * leaves the cursor where it was; a successful read moves past what it read. Unsigned and signed
 * LEB128 decoding is checked against valid, overlong, too-wide and cut-short inputs.
 */
#include "kova/common/byte_cursor.hpp"

#include <gtest/gtest.h>

#include <vector>

namespace kova::common {
namespace {

using Bytes = std::vector<std::uint8_t>;

TEST(ByteCursor, ReadsAdvanceOnlyOnSuccess) {
  const Bytes data = {0x01, 0x02, 0x03, 0x04, 0x05};
  ByteCursor c(data);
  // Big-endian: 01 02 reads as 0x0102, leaving three bytes.
  EXPECT_EQ(c.u16be().value(), 0x0102);
  const auto fail = c.u64be();
  // Eight bytes are wanted but three are left, so the error is Truncated at offset 2.
  ASSERT_FALSE(fail);
  EXPECT_EQ(fail.error(), (CursorError{CursorErrorKind::Truncated, 2}));
  EXPECT_EQ(c.offset(), 2u);
  // Bytes that are present but differ are Malformed, not Truncated.
  EXPECT_EQ(c.expect(Bytes{0x03, 0x05}).error().kind, CursorErrorKind::Malformed);
  EXPECT_EQ(c.offset(), 2u);
  EXPECT_TRUE(c.expect(Bytes{0x03, 0x04}));
  EXPECT_EQ(c.bytes(2).error().kind, CursorErrorKind::Truncated);
  EXPECT_EQ(c.bytes(1).value()[0], 0x05);
  EXPECT_TRUE(c.at_end());
  // Seven bytes are one short of a u64.
  const Bytes seven(7, 0xAB);
  ByteCursor e(seven);
  EXPECT_EQ(e.u64be().error(), (CursorError{CursorErrorKind::Truncated, 0}));
  EXPECT_EQ(e.offset(), 0u);
  // A huge length never wraps the bounds check.
  ByteCursor d(data);
  EXPECT_FALSE(d.bytes(SIZE_MAX));
}

TEST(ByteCursor, Leb128) {
  struct U {
    Bytes in;
    std::optional<std::uint64_t> value;
    CursorErrorKind error = CursorErrorKind::Malformed;
  };
  // Seven bits per byte, lowest group first: E5 8E 26 gives 101 + 14*128 + 38*16384 = 624485. The
  // tenth byte may only add bit 63, so 0x02 there is too wide.
  const std::vector<U> unsigned_cases = {
      {{0x00}, 0},
      {{0x7f}, 127},
      {{0x80, 0x01}, 128},
      {{0xe5, 0x8e, 0x26}, 624485},
      {{0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0x01}, UINT64_MAX},
      {{0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0x02}, std::nullopt},  // > 64 bits
      {{0x80, 0x00}, std::nullopt},                                                  // overlong
      {{0x80}, std::nullopt, CursorErrorKind::Truncated},
      {{}, std::nullopt, CursorErrorKind::Truncated},
  };
  for (const auto& c : unsigned_cases) {
    ByteCursor cur(c.in);
    const auto r = cur.uleb128();
    if (c.value) {
      ASSERT_TRUE(r) << testing::PrintToString(c.in);
      EXPECT_EQ(*r, *c.value);
      EXPECT_TRUE(cur.at_end());
    } else {
      ASSERT_FALSE(r) << testing::PrintToString(c.in);
      EXPECT_EQ(r.error().kind, c.error);
      // A failed read leaves the cursor at its start.
      EXPECT_EQ(cur.offset(), 0u);
    }
  }
  struct S {
    Bytes in;
    std::optional<std::int64_t> value;
  };
  // The sign comes from bit 6 of the last byte. 0x40 alone is -64, so 64 needs C0 00.
  const std::vector<S> signed_cases = {
      {{0x00}, 0},
      {{0x7f}, -1},
      {{0x3f}, 63},
      {{0xc0, 0x00}, 64},
      {{0x40}, -64},
      {{0xbf, 0x7f}, -65},
      {{0xc0, 0xbb, 0x78}, -123456},
      {{0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x7f}, INT64_MIN},
      {{0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0x00}, INT64_MAX},
      {{0xff, 0x7f}, std::nullopt},  // overlong -1
      {{0x80, 0x00}, std::nullopt},  // overlong 0
      {{0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x01}, std::nullopt},
  };
  for (const auto& c : signed_cases) {
    ByteCursor cur(c.in);
    const auto r = cur.sleb128();
    // For failing inputs only the failure itself is compared; their error kind and offset are not
    // checked here.
    EXPECT_EQ(r.has_value(), c.value.has_value()) << testing::PrintToString(c.in);
    if (r && c.value) {
      EXPECT_EQ(*r, *c.value);
    }
  }
}

}  // namespace
}  // namespace kova::common
