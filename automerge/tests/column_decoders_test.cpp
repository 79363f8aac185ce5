/*
 * Checks the column decoders on hand-built bytes: unsigned and delta run-length columns, boolean,
 * string and value columns, and decode_scalar. Each case either reads a fixed number of rows
 * through next() and compares them with expected values, or checks that a broken encoding makes
 * next() fail. next() returns an outer optional that is empty on a decoding failure and an inner
 * optional that is empty for a null row, so the tests tell a malformed column from a null apart.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "columns.hpp"

namespace kova::automerge::detail {
namespace {

using Bytes = std::vector<std::uint8_t>;

// Reads n rows and returns nothing as soon as any read fails. Null rows become nullopt entries,
// and values are cast to int64_t so unsigned and delta columns compare against one vector type.
// The column is taken by value, so the caller's copy is not advanced.
template <class Column>
auto drain(Column column, std::size_t n) {
  std::vector<std::optional<std::int64_t>> out;
  for (std::size_t i = 0; i < n; ++i) {
    auto v = column.next();
    if (!v) return std::optional<decltype(out)>{};
    if (v->has_value())
      out.push_back(static_cast<std::int64_t>(**v));
    else
      out.push_back(std::nullopt);
  }
  return std::optional<decltype(out)>{out};
}

// Shorthand for a null row in the expected vectors.
constexpr std::optional<std::int64_t> N = std::nullopt;

// Rows past the encoded data read as nulls. In "repeat run", three 7s are encoded and the fourth
// row requested comes back as N. In "null run", the 0x00 count of two gives two nulls before the
// repeat of 5.
TEST(UlebRleColumn, DecodesRunsLiteralsAndNulls) {
  struct Case {
    const char* name;
    Bytes data;
    std::vector<std::optional<std::int64_t>> want;
  };
  const std::vector<Case> cases = {
      {"repeat run", {0x03, 0x07}, {7, 7, 7, N}},
      {"literal run", {0x7d, 0x01, 0x02, 0x03}, {1, 2, 3, N}},  // -3: three literals
      {"null run", {0x00, 0x02, 0x02, 0x05}, {N, N, 5, 5}},
      {"multi-byte value", {0x02, 0x80, 0x01}, {128, 128, N}},
      {"empty column reads as nulls", {}, {N, N}},
  };
  for (const auto& c : cases) {
    auto got = drain(UlebColumn(c.data), c.want.size());
    ASSERT_TRUE(got) << c.name;
    EXPECT_EQ(*got, c.want) << c.name;
  }
}

// Reads up to four rows and stops at the first failure, so a case passes if any of its early reads
// is rejected.
TEST(UlebRleColumn, RejectsBrokenRuns) {
  const std::vector<std::pair<const char*, Bytes>> cases = {
      {"repeat without its value", {0x02}},
      {"literal run cut short", {0x7d, 0x01}},
      {"null run without count", {0x00}},
      {"overlong value", {0x01, 0x80, 0x00}},
      {"unterminated run length", {0x80}},
  };
  for (const auto& [name, data] : cases) {
    UlebColumn column(data);
    bool failed = false;
    for (int i = 0; i < 4 && !failed; ++i) failed = !column.next().has_value();
    EXPECT_TRUE(failed) << name;
  }
}

// The first array fails on its first read, before any run is handed out. The second claims a vast
// repeat of 5, yet 1000 reads all return 5 and exhausted() stays false, so the count is consumed
// row by row and never expanded up front.
TEST(UlebRleColumn, HugeRunCountsCostNothingUntilRead) {
  // A run claiming 2^62 repeats decodes lazily; callers bound how far they read.
  const Bytes data = {0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x00, 0x05};
  UlebColumn column(data);
  auto v = column.next();
  ASSERT_FALSE(v.has_value());  // 0x80.. 0x00 is an overlong encoding
  const Bytes big = {0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0x3f, 0x05};
  UlebColumn run(big);
  for (int i = 0; i < 1000; ++i) ASSERT_EQ(run.next().value(), std::optional<std::uint64_t>(5));
  EXPECT_FALSE(run.exhausted());
}

// count_rows may stop counting once it passes limit, so results are clamped to limit + 1. "stops
// past the limit" expects 11 with a limit of 10, meaning any count above 10 passes. "runs of each
// kind" counts 3 repeats, 2 literals and 4 nulls, which gives 9.
TEST(UlebRleColumn, CountsRowsRunByRun) {
  struct Case {
    const char* name;
    Bytes data;
    std::uint64_t limit;
    std::optional<std::uint64_t> want;  // nullopt: fails
  };
  const std::vector<Case> cases = {
      {"runs of each kind", {0x03, 0x07, 0x7e, 0x01, 0x02, 0x00, 0x04}, 100, 9},
      {"empty column", {}, 100, 0},
      {"stops past the limit", {0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0x3f, 0x05, 0x7f}, 10, 11},
      {"broken literal", {0x7d, 0x01}, 100, std::nullopt},
      {"broken run length", {0x80}, 100, std::nullopt},
  };
  for (const auto& c : cases) {
    auto got = UlebColumn(c.data).count_rows(c.limit);
    ASSERT_EQ(got.has_value(), c.want.has_value()) << c.name;
    if (c.want) {
      EXPECT_EQ(std::min(*got, c.limit + 1), *c.want) << c.name;
    }
  }
}

// Each row is the running sum of deltas. In "null keeps the sum" the sum is 5, a null row leaves
// it at 5, and the next delta of 1 yields 6.
TEST(DeltaColumn, SumsDeltasAndKeepsSumAcrossNulls) {
  struct Case {
    const char* name;
    Bytes data;
    std::vector<std::optional<std::int64_t>> want;
  };
  const std::vector<Case> cases = {
      {"counting up", {0x03, 0x01}, {1, 2, 3}},
      {"negative deltas", {0x7e, 0x0a, 0x7d}, {10, 7, N}},  // literals +10, -3
      {"null keeps the sum", {0x01, 0x05, 0x00, 0x01, 0x01, 0x01}, {5, N, 6}},
      // Two-byte deltas: 128, -129 (to -1), 64, -128 (to -64).
      {"two-byte deltas", {0x7c, 0x80, 0x01, 0xff, 0x7e, 0xc0, 0x00, 0x80, 0x7f}, {128, -1, 63, -65}},
      {"three-byte delta", {0x01, 0x80, 0x80, 0x01}, {16384}},
  };
  for (const auto& c : cases) {
    auto got = drain(DeltaColumn(c.data), c.want.size());
    ASSERT_TRUE(got) << c.name;
    EXPECT_EQ(*got, c.want) << c.name;
  }
  // Sums that leave 64 bits are malformed, not wrapped.
  const Bytes overflow = {0x7e, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0x00, 0x01};
  DeltaColumn column(overflow);
  ASSERT_TRUE(column.next().has_value());
  EXPECT_FALSE(column.next().has_value());
  // A second byte that only repeats the sign of the first is overlong; one cut off, truncated.
  for (const Bytes& overlong : {Bytes{0x01, 0xff, 0x7f}, Bytes{0x01, 0x81, 0x00}, Bytes{0x01, 0x80}})
    EXPECT_FALSE(DeltaColumn(overlong).next().has_value()) << int(overlong[1]);
}

// Run lengths alternate, and the first run counts falses. "false then true" gives two falses, then
// one true, then false once the data ends.
TEST(BoolColumn, AlternatesStartingWithFalse) {
  struct Case {
    const char* name;
    Bytes data;
    std::vector<bool> want;
  };
  const std::vector<Case> cases = {
      {"false then true", {0x02, 0x01}, {false, false, true, false}},
      {"leading zero run starts with true", {0x00, 0x03}, {true, true, true, false}},
      {"empty column is all false", {}, {false, false}},
  };
  for (const auto& c : cases) {
    BoolColumn column(c.data);
    std::vector<bool> got;
    for (std::size_t i = 0; i < c.want.size(); ++i) got.push_back(column.next().value());
    EXPECT_EQ(got, c.want) << c.name;
  }
  // A run length whose continuation bit is set but which has no following byte must fail.
  const Bytes cut = {0x81};
  EXPECT_FALSE(BoolColumn(cut).next().has_value());
}

// 0x7e is a literal of two strings, "hi" and the empty string, and the run of two that follows
// repeats "x". The overrun case claims five bytes but has only one.
TEST(StringColumn, ReadsLengthPrefixedStrings) {
  const Bytes data = {0x7e, 0x02, 'h', 'i', 0x00, 0x02, 0x01, 'x'};
  StringColumn column(data);
  EXPECT_EQ(std::string(common::as_text(column.next().value().value())), "hi");
  EXPECT_EQ(column.next().value().value().size(), 0u);
  EXPECT_EQ(std::string(common::as_text(column.next().value().value())), "x");
  EXPECT_EQ(std::string(common::as_text(column.next().value().value())), "x");
  const Bytes overrun = {0x01, 0x05, 'a'};
  EXPECT_FALSE(StringColumn(overrun).next().has_value());
}

// The metadata column holds a repeat run of one, prefix 0x01, whose value's low four bits are the
// type and whose upper bits are the byte length. For example, 0x85 means an f64 of 8 bytes.
TEST(ValueColumn, DecodesEveryValueType) {
  struct Case {
    const char* name;
    std::uint64_t meta;
    Bytes raw;
    ScalarKind kind;
  };
  const std::vector<Case> cases = {
      {"null", 0x00, {}, ScalarKind::Null},
      {"false", 0x01, {}, ScalarKind::Bool},
      {"true", 0x02, {}, ScalarKind::Bool},
      {"uint", 0x13, {0x2a}, ScalarKind::Uint},
      {"int", 0x14, {0x7f}, ScalarKind::Int},
      {"f64", 0x85, {0, 0, 0, 0, 0, 0, 0xf8, 0x3f}, ScalarKind::F64},
      {"string", 0x26, {'o', 'k'}, ScalarKind::Str},
      {"bytes", 0x17, {0xff}, ScalarKind::Bytes},
      {"counter", 0x18, {0x03}, ScalarKind::Counter},
      {"timestamp", 0x19, {0x01}, ScalarKind::Timestamp},
      {"unknown type kept opaque", 0x2c, {0xde, 0xad}, ScalarKind::Unknown},
  };
  for (const auto& c : cases) {
    Bytes meta = {0x01};
    std::uint64_t m = c.meta;
    // LEB128 encoding of the metadata, seven bits per byte. 0x85 needs two bytes, 0x85 then 0x01.
    do {
      std::uint8_t b = m & 0x7f;
      m >>= 7;
      if (m) b |= 0x80;
      meta.push_back(b);
    } while (m);
    ValueColumn column(meta, c.raw);
    auto raw = column.next();
    ASSERT_TRUE(raw) << c.name;
    auto scalar = decode_scalar(*raw);
    ASSERT_TRUE(scalar) << c.name;
    EXPECT_EQ(scalar->kind, c.kind) << c.name;
  }
  // decode_scalar also takes a type and its bytes directly. These checks confirm the decoded
  // payload, not only its kind.
  auto f = decode_scalar({5, Bytes{0, 0, 0, 0, 0, 0, 0xf8, 0x3f}});
  EXPECT_EQ(f->f64, 1.5);
  EXPECT_EQ(decode_scalar({4, Bytes{0x7f}})->integer, -1);
  EXPECT_TRUE(decode_scalar({2, {}})->boolean);
}

// Each case pairs a type with bytes that are too many, too few or malformed for one value of that
// type.
TEST(ValueColumn, RejectsValuesThatDoNotFillTheirBytes) {
  struct Case {
    const char* name;
    std::uint8_t type;
    Bytes bytes;
  };
  const std::vector<Case> cases = {
      {"null with bytes", 0, {0x00}},
      {"uint with trailing byte", 3, {0x01, 0x02}},
      {"overlong int", 4, {0x80, 0x00}},
      {"short f64", 5, {0, 0, 0}},
      {"string not UTF-8", 6, {0xc3, 0x28}},
      {"empty counter", 8, {}},
  };
  for (const auto& c : cases)
    EXPECT_FALSE(decode_scalar({c.type, c.bytes}).has_value()) << c.name;
  // Raw bytes shorter than the metadata claims.
  const Bytes meta = {0x01, 0x36};
  const Bytes raw = {'a'};
  EXPECT_FALSE(ValueColumn(meta, raw).next().has_value());
}

}  // namespace
}  // namespace kova::automerge::detail
