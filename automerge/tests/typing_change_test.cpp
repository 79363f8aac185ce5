// A change of typing is encoded straight into its chunk: it must hash byte
// for byte as the column writers encode it (start(), add_ops(), finish()),
// and the builder must refuse every change that is not of that shape.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "change_bytes.hpp"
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
                           .code = kChar, .flags = kOpInsert});
    value += len + (c.gaps ? 2 : 0);
  }
  return ops;
}

struct Hashed {
  Hash writers, typing;
};

Hashed hash_both_ways(const Case& c) {
  const auto& text = testing::letters();
  const auto table = testing::four_actors();
  static const std::vector<std::uint8_t> values = value_bytes();
  const OpBytes bytes{.values = values.data()};
  const std::array<Hash, 2> deps = {Hash{0xd0}, Hash{0xd1}};
  const ChangeHeader h{.deps = std::span(deps).first(c.deps), .actor = c.actor, .seq = 3, .start_op = c.start,
                       .time = -5, .message = std::span(text).first(c.message), .extra = std::span(text).last(c.extra)};
  const std::vector<ChangeOp> ops = typed_ops(c);
  std::vector<std::uint32_t> order(ops.size());
  for (std::uint32_t i = 0; i < order.size(); ++i) order[i] = i;
  ChangeHasher hasher{std::span(table).first(c.actor_count)};
  Hashed out;
  hasher.start(h.actor);
  hasher.add_ops(order, ops, {}, bytes);
  out.writers = hasher.finish(h);
  TypingChangeBuilder builder;
  builder.start(h.actor, h.start_op);
  bool taken = builder.take(ops[0], 1, 0, values.data());
  if (c.as_run)
    taken = taken && builder.take(ops[1], c.n - 1, 1, values.data());
  else
    for (std::uint32_t i = 1; i < c.n; ++i) taken = taken && builder.take(ops[i], 1, 0, values.data());
  EXPECT_TRUE(taken) << c.name;
  out.typing = hasher.hash_typing(h, builder.change());
  return out;
}

TEST(TypingChange, HashesAsTheWritersEncodeIt) {
  const Len mixed = [](std::uint32_t i) { return i % 4 + 1; };
  const Len pairs = [](std::uint32_t i) { return i / 2 % 3 + 1; };
  const Len wide = [](std::uint32_t i) { return i < 70 ? 3u : 1u; };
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
  };
  const std::vector<std::uint8_t> values(16, 'x');
  for (const Refused& c : cases) {
    TypingChangeBuilder builder;
    builder.start(0, 12);
    const bool taken = builder.take(c.first, 1, 0, values.data()) &&
                       builder.take(c.second, c.second_n, c.key_step, values.data());
    EXPECT_FALSE(taken) << c.name;
  }
}

}  // namespace
}  // namespace kova::automerge::detail
