// A change of typing is encoded straight into its chunk: it must hash byte
// for byte as the column writers encode it (start(), add_ops(), finish()),
// and the builder must refuse every change that is not of that shape,
// whatever the change before left in it.

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "change_bytes.hpp"
#include "change_encoding.hpp"
#include "change_hash.hpp"
#include "typing_change.hpp"

namespace kova::automerge::detail {
namespace {

constexpr std::uint8_t kChar = (6 << 3) | 1;  // sets a string
constexpr std::uint8_t kDel = 3;

using Len = std::uint32_t (*)(std::uint32_t);

struct Case {
  std::string name;
  std::uint32_t n;
  PredRef first_key{11, 0};  // counter 0: the head
  std::uint32_t actor = 0;   // the change's own
  std::uint32_t obj_actor = 0;
  std::size_t actor_count = 4;
  std::uint64_t start = 12;  // the first op's counter
  std::uint8_t code = kChar;
  Len len = [](std::uint32_t) { return 1u; };  // of op i's value
  bool gaps = false;    // values apart rather than end to end
  bool as_run = false;  // the ops after the first handed over as one run
  std::size_t deps = 1, message = 0, extra = 0;
};

std::vector<std::uint8_t> value_bytes() {
  std::vector<std::uint8_t> v(20000);
  for (std::size_t i = 0; i < v.size(); ++i) v[i] = static_cast<std::uint8_t>(0xc0 + i % 61);
  return v;
}

std::vector<ChangeOp> typed_ops(const Case& c) {
  std::vector<ChangeOp> ops;
  std::uint32_t value = 3;
  for (std::uint32_t i = 0; i < c.n; ++i) {
    const PredRef key = i == 0 ? c.first_key : PredRef{static_cast<std::uint32_t>(c.start + i - 1), c.actor};
    const std::uint32_t len = c.len(i);
    ops.push_back(ChangeOp{.obj_ctr = 1, .key = key.ctr, .key_more = key.actor, .value = value,
                           .value_len = len, .obj_actor = static_cast<std::uint16_t>(c.obj_actor),
                           .code = c.code, .flags = kOpInsert});
    value += len + (c.gaps ? 2 : 0);
  }
  return ops;
}

struct Hashed {
  Hash writers, typing;
};

// With builder, which may hold what earlier changes left in it.
Hashed hash_both_ways(const Case& c, TypingChangeBuilder& builder) {
  const auto table = testing::six_actors();
  static const std::vector<std::uint8_t> values = value_bytes();
  const OpBytes bytes{.values = values.data()};
  const ChangeHeader h = testing::header(c.deps, c.actor, c.start, c.message, c.extra);
  const std::vector<ChangeOp> ops = typed_ops(c);
  std::vector<std::uint32_t> order(ops.size());
  for (std::uint32_t i = 0; i < order.size(); ++i) order[i] = i;
  ChangeHasher hasher{std::span(table).first(c.actor_count)};
  Hashed out;
  hasher.start(h.actor);
  hasher.add_ops(order, ops, {}, bytes);
  out.writers = hasher.finish(h);
  builder.start(h.actor, h.start_op);
  bool taken = builder.take(ops[0], 1, 0, values.data());
  if (c.as_run && c.n > 1)
    taken = taken && builder.take(ops[1], c.n - 1, 1, values.data());
  else
    for (std::uint32_t i = 1; i < c.n; ++i) taken = taken && builder.take(ops[i], 1, 0, values.data());
  EXPECT_TRUE(taken) << c.name;
  out.typing = hasher.hash_typing(h, builder.change());
  return out;
}

Hashed hash_both_ways(const Case& c) {
  TypingChangeBuilder builder;
  return hash_both_ways(c, builder);
}

TEST(TypingChange, HashesAsTheWritersEncodeIt) {
  const Len mixed = [](std::uint32_t i) { return i % 4 + 1; };
  const Len pairs = [](std::uint32_t i) { return i / 2 % 3 + 1; };
  const Len wide = [](std::uint32_t i) { return i < 70 ? 3u : 1u; };
  const Len alternate = [](std::uint32_t i) { return i % 2 + 1; };
  const Len none = [](std::uint32_t) { return 0u; };
  constexpr std::uint64_t k2to32 = std::uint64_t{1} << 32;
  const std::vector<Case> cases = {
      {.name = "two ops", .n = 2},
      {.name = "63 ops", .n = 63},
      {.name = "64 ops", .n = 64},
      {.name = "65 ops", .n = 65},
      {.name = "127 ops", .n = 127},
      {.name = "128 ops", .n = 128},
      {.name = "3000 ops", .n = 3000},
      {.name = "two ops at the head", .n = 2, .first_key = {0, 0}},
      {.name = "65 ops at the head", .n = 65, .first_key = {0, 2}, .actor = 1},
      {.name = "after another actor's element", .n = 5, .first_key = {40, 3}},
      {.name = "after an element of a counter above the first", .n = 5, .first_key = {100, 1}},
      {.name = "after the change's own element", .n = 6, .first_key = {4, 0}},
      {.name = "after element 1", .n = 2, .first_key = {1, 0}, .start = 2},
      {.name = "object and key of other actors, out of table order", .n = 7, .first_key = {9, 1}, .actor = 2,
       .obj_actor = 3},
      {.name = "object of the own actor, not first in the table", .n = 7, .first_key = {9, 3}, .actor = 2,
       .obj_actor = 2},
      {.name = "a one-actor table", .n = 9, .actor_count = 1},
      {.name = "large counters", .n = 70, .first_key = {5, 2}, .actor = 1, .start = 3000000000},
      {.name = "values of one to four bytes", .n = 65, .len = mixed},
      {.name = "values of one to four bytes in pairs", .n = 64, .first_key = {0, 0}, .len = pairs},
      {.name = "a long run of three bytes, then single bytes", .n = 129, .len = wide},
      {.name = "a first value longer than the rest", .n = 4, .len = [](std::uint32_t i) { return i == 0 ? 4u : 1u; }},
      {.name = "values apart", .n = 10, .len = mixed, .gaps = true},
      {.name = "handed over as a run", .n = 128, .as_run = true},
      {.name = "handed over as a run, values of two bytes", .n = 3, .len = [](std::uint32_t) { return 2u; },
       .as_run = true},
      {.name = "no dependency, a message and extra bytes", .n = 5, .deps = 0, .message = 20, .extra = 3},
      {.name = "two dependencies", .n = 5, .deps = 2},
      {.name = "one op", .n = 1},
      {.name = "one op at the head", .n = 1, .first_key = {0, 0}, .len = [](std::uint32_t) { return 3u; }},
      {.name = "one op without a value", .n = 1, .code = 1, .len = none},
      // The first key half the first counter: the first two deltas alike.
      {.name = "after the element at half the first counter", .n = 5, .first_key = {6, 0}},
      {.name = "after another actor's element at half the first counter", .n = 2, .first_key = {6, 3}},
      {.name = "counters up to 2^32", .n = 70, .first_key = {5, 2}, .actor = 1, .start = k2to32 - 69},
      {.name = "two ops, counters up to 2^32", .n = 2, .first_key = {0, 0}, .start = k2to32 - 1},
      {.name = "after element 2^32 - 1 of another actor", .n = 4, .first_key = {0xffffffff, 2}, .start = 300},
      {.name = "after element 2^32 - 1, counters up to 2^32", .n = 3, .first_key = {0xffffffff, 3},
       .start = k2to32 - 2},
      // Lengths of eight bytes and more take two bytes in the value meta.
      {.name = "values of eight bytes", .n = 5, .len = [](std::uint32_t) { return 8u; }},
      {.name = "values of one and nine bytes in turn", .n = 9, .len = [](std::uint32_t i) { return i % 2 * 8 + 1; }},
      {.name = "values of 200 bytes, then one", .n = 6, .len = [](std::uint32_t i) { return i < 3 ? 200u : 1u; }},
      {.name = "a literal of 63 value lengths", .n = 63, .len = alternate},
      {.name = "a literal of 64 value lengths", .n = 64, .len = alternate},
      {.name = "a literal of 65 value lengths", .n = 65, .len = alternate},
      {.name = "a literal of 128 value lengths", .n = 128, .len = alternate},
      {.name = "a literal of 128 value lengths after a run", .n = 131, .len = [](std::uint32_t i) {
         return i < 3 ? 4u : i % 2 + 1;
       }},
      // No value bytes at all: the value column is left out.
      {.name = "nulls", .n = 4, .code = 1, .len = none},
      {.name = "trues", .n = 70, .code = (2 << 3) | 1, .len = none},
      {.name = "nulls handed over as a run", .n = 3, .code = 1, .len = none, .as_run = true},
      {.name = "texts made in a list", .n = 3, .code = 4, .len = none},
      {.name = "integers", .n = 6, .code = (3 << 3) | 1, .len = [](std::uint32_t i) { return i % 3 + 1; }},
      {.name = "counters", .n = 3, .code = (8 << 3) | 1},
      {.name = "bytes of twelve", .n = 3, .code = (7 << 3) | 1, .len = [](std::uint32_t) { return 12u; }},
      {.name = "timestamps after the element at half the first counter", .n = 3, .first_key = {6, 0},
       .code = (9 << 3) | 1, .len = [](std::uint32_t) { return 5u; }},
  };
  for (const Case& c : cases) {
    const Hashed h = hash_both_ways(c);
    EXPECT_EQ(h.typing, h.writers) << c.name;
  }
}

TEST(TypingChange, RefusesOtherShapes) {
  const ChangeOp first{.obj_ctr = 1, .key = 11, .value = 0, .value_len = 1, .code = kChar, .flags = kOpInsert};
  const ChangeOp next{.obj_ctr = 1, .key = 12, .value = 1, .value_len = 1, .code = kChar, .flags = kOpInsert};
  const auto with = [](ChangeOp op, auto f) {
    f(op);
    return op;
  };
  struct Refused {
    std::string name;
    ChangeOp first, second;
    std::uint32_t second_n = 1, key_step = 0;
    std::uint64_t start = 12;
  };
  const std::vector<Refused> cases = {
      {"a key that is not the op before", first, with(next, [](ChangeOp& o) { o.key = 11; })},
      {"a key of another actor", first, with(next, [](ChangeOp& o) { o.key_more = 1; })},
      {"another object", first, with(next, [](ChangeOp& o) { o.obj_ctr = 2; })},
      {"another object's actor", first, with(next, [](ChangeOp& o) { o.obj_actor = 1; })},
      {"another value kind", first, with(next, [](ChangeOp& o) { o.code = (4 << 3) | 1; })},
      {"a deletion", first, with(next, [](ChangeOp& o) { o.code = kDel; o.flags = kOpOnePred; })},
      {"an update", first, with(next, [](ChangeOp& o) { o.flags = 0; })},
      {"a predecessor listed apart", first, with(next, [](ChangeOp& o) { o.pred_end = 1; })},
      {"an expanding op", first, with(next, [](ChangeOp& o) { o.flags |= kOpExpand; })},
      {"a first op at the root", with(first, [](ChangeOp& o) { o.obj_ctr = 0; }), next},
      {"a first op with a mark name", with(first, [](ChangeOp& o) { o.flags |= kOpMarkName; }), next},
      {"a first op under a map key", with(first, [](ChangeOp& o) { o.flags = kOpMapKey | kOpInsert; }), next},
      {"a run whose key steps by two", first, next, 3, 2},
      {"a run not after the op before", first, with(next, [](ChangeOp& o) { o.key = 13; }), 3, 1},
      // Counters of 2^32 and more: no key names the op before.
      {"a first counter of 2^32", first, with(next, [](ChangeOp& o) { o.key = 0; }), 1, 0, std::uint64_t{1} << 32},
      {"a first counter of 2^32, a run", first, with(next, [](ChangeOp& o) { o.key = 0; }), 3, 1,
       std::uint64_t{1} << 32},
      {"a first counter past 2^32", first, with(next, [](ChangeOp& o) { o.key = 5; }), 1, 0,
       (std::uint64_t{1} << 32) + 5},
  };
  const std::vector<std::uint8_t> values(16, 'x');
  for (const Refused& c : cases) {
    TypingChangeBuilder builder;
    builder.start(0, c.start);
    const bool taken = builder.take(c.first, 1, 0, values.data()) &&
                       builder.take(c.second, c.second_n, c.key_step, values.data());
    EXPECT_FALSE(taken) << c.name;
  }
}

// DocChanges keeps one builder: nothing a change left in it, taken or given
// up on halfway, may reach the next change.
TEST(TypingChange, OneBuilderAcrossChanges) {
  const Case before{.name = "a change before", .n = 9, .len = [](std::uint32_t i) { return i % 3 + 1; }};
  const Case after{.name = "a change after", .n = 6, .first_key = {0, 0}, .actor = 2, .start = 40,
                   .len = [](std::uint32_t) { return 2u; }};
  // A change of actor 0 from counter 12 whose ops are handed over one piece
  // at a time: all are taken but the last.
  const auto op = [](std::uint32_t i) {
    return ChangeOp{.obj_ctr = 1, .key = 11 + i, .value = 3 * i, .value_len = 3, .code = kChar, .flags = kOpInsert};
  };
  const auto with = [](ChangeOp o, auto f) {
    f(o);
    return o;
  };
  struct Take {
    ChangeOp op;
    std::uint32_t m = 1, key_step = 0;
  };
  struct GivenUp {
    std::string name;
    std::vector<Take> takes;
  };
  const std::vector<GivenUp> cases = {
      {"in the middle of a run", {{op(0)}, {op(1), 2, 1}, {op(3), 4, 2}}},
      {"at the third op", {{op(0)}, {op(1)}, {with(op(2), [](ChangeOp& o) { o.key = 5; })}}},
      {"at the op after a run", {{op(0)}, {op(1), 5, 1}, {with(op(6), [](ChangeOp& o) { o.key_more = 1; })}}},
      {"at a first op that is not an insertion", {{with(op(0), [](ChangeOp& o) { o.flags = 0; })}}},
      {"at a first run not after the op before it", {{op(1), 4, 1}}},
      {"at a first run of another object", {{with(op(0), [](ChangeOp& o) { o.obj_ctr = 0; }), 3, 1}}},
  };
  const std::vector<std::uint8_t> values(64, 'x');
  for (const GivenUp& c : cases) {
    TypingChangeBuilder builder;
    const Hashed first = hash_both_ways(before, builder);
    EXPECT_EQ(first.typing, first.writers) << c.name;
    builder.start(0, 12);
    for (std::size_t i = 0; i < c.takes.size(); ++i) {
      const Take& t = c.takes[i];
      EXPECT_EQ(builder.take(t.op, t.m, t.key_step, values.data()), i + 1 < c.takes.size()) << c.name << " " << i;
    }
    const Hashed next = hash_both_ways(after, builder);
    EXPECT_EQ(next.typing, next.writers) << c.name;
  }
}

// The room a huge change took (a length and a stretch of values per op) is
// not kept for the rest of the load; the builder still serves what follows.
TEST(TypingChange, HugeChangeRoomIsGivenBack) {
  constexpr std::uint32_t kOps = 300000;
  const std::vector<std::uint8_t> values(4 * kOps, 'x');
  TypingChangeBuilder builder;
  builder.start(0, 12);
  bool taken = true;
  for (std::uint32_t i = 0; i < kOps; ++i) {
    // Lengths that alternate, values apart.
    const ChangeOp op{.obj_ctr = 1, .key = 11 + i, .value = 4 * i, .value_len = 1 + i % 2, .code = kChar,
                      .flags = kOpInsert};
    taken = taken && builder.take(op, 1, 0, values.data());
  }
  EXPECT_TRUE(taken);
  EXPECT_GT(builder.kept_bytes(), std::size_t{kOps} * sizeof(LenRun));
  builder.start(0, 12 + kOps);
  EXPECT_LE(builder.kept_bytes(), std::size_t{2} << 20);
  const Hashed next = hash_both_ways({.name = "after", .n = 70, .len = [](std::uint32_t i) { return i % 2 + 1; }},
                                     builder);
  EXPECT_EQ(next.typing, next.writers);
}

// Room is made for the widest encoding of each piece: a change of more
// pieces than the cap goes to the column writers instead.
TEST(TypingChange, MorePiecesThanTheCapAreRefused) {
  constexpr std::uint32_t kOps = encoding::kMaxDirectPieces;
  const std::vector<std::uint8_t> values(2 * (kOps + 1), 'x');
  TypingChangeBuilder builder;
  builder.start(0, 12);
  bool taken = true;
  std::uint32_t i = 0;
  const auto take_next = [&] {
    // Lengths that alternate, values apart: one piece of each per op.
    const ChangeOp op{.obj_ctr = 1, .key = 11 + i, .value = 2 * i, .value_len = 1 + i % 2, .code = kChar,
                      .flags = kOpInsert};
    ++i;
    return builder.take(op, 1, 0, values.data());
  };
  while (i < kOps) taken = taken && take_next();
  EXPECT_TRUE(taken);
  EXPECT_EQ(builder.change().lens.size(), kOps);
  EXPECT_FALSE(take_next());
}

// A hostile change has one value meta piece per op: the room made for its
// columns must hold the widest pieces, yet stay near what they take.
TEST(TypingChange, ColumnsBoundHoldsTheWidestPieces) {
  std::vector<LenRun> lens;
  // Runs of five-byte counts, then of two, then lone lengths: six bytes each.
  for (std::uint32_t i = 0; i < 30; ++i) lens.push_back({0xfffffff0u + i % 2, std::uint32_t{1} << 27});
  for (std::uint32_t i = 0; i < 3000; ++i) lens.push_back({0xfffffff0u + i % 2, 2});
  for (std::uint32_t i = 0; i < 3000; ++i) lens.push_back({0xfffffff0u + i % 2, 1});
  std::uint32_t n = 0;
  for (const LenRun& r : lens) n += r.n;
  const TypingChange change{.first = {.obj_ctr = 0xffffffff, .key = 0xfffffff0, .key_more = 1,
                                      .code = kChar, .flags = kOpInsert},
                            .n = n, .lens = lens};
  const TypingColumns columns{.change = change, .start = 0xffffffff, .obj_actor = 300, .key_actor = 70000};
  const std::size_t bound = typing_columns_bound(change);
  // The room past the bound is checked untouched, the gap of an open literal too.
  std::vector<std::uint8_t> out(2 * bound, 0xa5);
  const auto written = static_cast<std::size_t>(write_typing_columns(out.data(), columns) - out.data());
  EXPECT_LE(written, bound);
  EXPECT_TRUE(std::all_of(out.begin() + static_cast<std::ptrdiff_t>(bound), out.end(),
                          [](std::uint8_t b) { return b == 0xa5; }));
  EXPECT_LE(bound, 2 * written);
}

}  // namespace
}  // namespace kova::automerge::detail
