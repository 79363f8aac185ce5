// Ops of one shape in a row (characters deleted or typed in one object) go
// into the hasher's columns together, the repeated columns in one call each.
// Each change is hashed so and with its ops handed over one at a time, which
// takes every op through the writers alone; a row must end wherever a
// repeated column would change.

#include <gtest/gtest.h>

#include <array>
#include <numeric>
#include <string>
#include <vector>

#include "change_bytes.hpp"
#include "change_hash.hpp"

namespace kova::automerge::detail {
namespace {

constexpr std::uint8_t kSet = 1, kDel = 3, kMark = 7, kStr = 6 << 3, kInt = 4 << 3;

struct Case {
  std::string name;
  std::vector<ChangeOp> ops;
  std::vector<PredRef> preds{};  // of ops that do not hold their one predecessor
  std::size_t actor_count = 4;   // of the chunk's table; the change's own actor is 0
};

Hash hash_change(const Case& c, bool one_at_a_time) {
  const auto& text = testing::letters();
  const auto table = testing::six_actors();
  std::vector<MarkName> marks;
  for (std::uint32_t i = 0; i < c.ops.size(); ++i)
    if ((c.ops[i].flags & kOpMarkName) != 0) marks.push_back({i, 3, 5});
  const OpBytes bytes{.keys = text.data(), .values = text.data() + 40, .mark_names = text.data() + 100, .marks = marks};
  const Hash dep{0xd0};
  const ChangeHeader h{.deps = {&dep, 1}, .actor = 0, .seq = 3, .start_op = 12, .time = 5};
  ChangeHasher hasher{std::span(table).first(c.actor_count)};
  std::vector<std::uint32_t> order(c.ops.size());
  std::iota(order.begin(), order.end(), 0u);
  if (!one_at_a_time) return hasher.hash(h, order, c.ops, c.preds, bytes);
  hasher.start(h.actor);
  for (const std::uint32_t& i : order) hasher.add_ops({&i, 1}, c.ops, c.preds, bytes);
  return hasher.finish(h);
}

// A character typed after element key of actor key_actor, in text object 5 of obj_actor.
ChangeOp typed(std::uint32_t key, std::uint32_t key_actor = 0, std::uint16_t obj_actor = 1,
               std::uint32_t value_len = 1) {
  return {.obj_ctr = 5, .key = key, .key_more = key_actor, .value = key % 50, .value_len = value_len,
          .obj_actor = obj_actor, .code = kStr | kSet, .flags = kOpInsert};
}

// The deletion of element key, made by its one predecessor pred.
ChangeOp deleted(std::uint32_t key, PredRef pred, std::uint16_t obj_actor = 1) {
  return {.obj_ctr = 5, .key = key, .key_more = pred.actor, .pred_begin = pred.ctr, .pred_end = pred.actor,
          .obj_actor = obj_actor, .code = kDel, .flags = kOpOnePred};
}

ChangeOp with(ChangeOp op, auto f) {
  f(op);
  return op;
}

TEST(ChangeRows, HashAsWhenTakenOpByOp) {
  const std::vector<ChangeOp> dels = {deleted(10, {10, 0}), deleted(12, {12, 0}), deleted(11, {11, 0}),
                                      deleted(300, {300, 2}), deleted(301, {301, 3})};
  const std::vector<ChangeOp> chars = {typed(10), typed(11, 2), typed(90, 0), typed(91, 3), typed(200, 1)};
  const std::vector<Case> cases = {
      {"scattered deletions", dels},
      {"scattered deletions, one actor", {deleted(10, {10, 0}), deleted(12, {12, 0}), deleted(9, {9, 0})}, {}, 1},
      {"characters typed after scattered elements", chars},
      {"characters typed, one actor", {typed(10), typed(11), typed(40), typed(41)}, {}, 1},
      {"characters of three and of twenty bytes",
       {typed(10, 0, 1, 3), typed(11, 0, 1, 3), typed(12, 0, 1, 20), typed(13, 0, 1, 20), typed(14, 0, 1, 20)}},
      // Objects 5 of actors 1 and 2 are two texts: a row never spans both.
      {"two objects of one counter",
       {deleted(10, {10, 0}, 1), deleted(11, {11, 0}, 2), deleted(12, {12, 0}, 2), deleted(13, {13, 0}, 1)}},
      {"two objects of one counter, typed",
       {typed(10, 0, 1), typed(11, 0, 1), typed(12, 0, 2), typed(13, 0, 2), typed(14, 0, 1)}},
      {"typing and deleting in turn",
       {typed(10), typed(11), deleted(10, {10, 0}), deleted(11, {11, 0}), typed(12), deleted(7, {7, 1})}},
      {"a row broken by each column it repeats",
       {typed(10), typed(11), with(typed(12), [](ChangeOp& o) { o.code = kInt | kSet; }), typed(13),
        typed(14, 0, 1, 2), typed(15), with(typed(16), [](ChangeOp& o) { o.obj_ctr = 6; }), typed(17),
        with(typed(18), [](ChangeOp& o) { o.flags = 0; }), typed(19),
        with(deleted(20, {20, 0}), [](ChangeOp& o) { o.code = kSet; }), deleted(21, {21, 0})}},
      {"a row broken by ops that never join one",
       {typed(10), typed(11), typed(0), typed(12), with(typed(13), [](ChangeOp& o) { o.flags |= kOpExpand; }),
        typed(14), with(typed(15), [](ChangeOp& o) { o.code = kMark; o.flags = kOpMarkName; }), typed(16),
        ChangeOp{.key = 4, .key_more = 3, .code = kSet, .flags = kOpMapKey}, typed(17),
        with(deleted(18, {0, 0}), [](ChangeOp& o) { o.flags = 0; o.pred_begin = 0; o.pred_end = 2; }),
        deleted(19, {19, 0}), deleted(20, {20, 0})},
       {{5, 3}, {6, 1}}},
      // Values set on elements, the second over two earlier ones, which the
      // writers take: predecessors listed apart never join a row.
      {"a set over two values after a set over none",
       {with(typed(10), [](ChangeOp& o) { o.flags = 0; }),
        with(typed(11), [](ChangeOp& o) { o.flags = 0; o.pred_begin = 0; o.pred_end = 2; }),
        with(typed(12), [](ChangeOp& o) { o.flags = 0; })},
       {{5, 3}, {6, 1}}},
      {"at the root", {with(typed(10), [](ChangeOp& o) { o.obj_ctr = 0; }),
                       with(typed(11), [](ChangeOp& o) { o.obj_ctr = 0; o.obj_actor = 3; }), typed(12)}},
  };
  for (const Case& c : cases) EXPECT_EQ(hash_change(c, false), hash_change(c, true)) << c.name;
}

}  // namespace
}  // namespace kova::automerge::detail
