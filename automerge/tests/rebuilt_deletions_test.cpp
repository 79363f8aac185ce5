// A document leaves its deletions out; the changes rebuilt from its ops must
// hash as their ops, built from the format's definition and handed to the
// column writers one at a time, do. The shapes are those of cut and
// backspaced stretches of text, where deletions side by side step steadily
// (and could reach the writers as runs), and those that break such steps.

#include <gtest/gtest.h>

#include <array>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "doc_changes.hpp"

namespace kova::automerge::detail {
namespace {

constexpr std::uint8_t kText = (6 << 3) | 4;  // makes a text object
constexpr std::uint8_t kChar = (6 << 3) | 1;  // sets a string
constexpr std::uint8_t kDel = 3;

// n elements typed by one actor, counters first, first + 1, ...; when
// deleted, by ops deleted_by, deleted_by + step, ... of one actor.
struct Stretch {
  PredRef first;
  std::uint32_t n;
  PredRef deleted_by{0, 0};
  std::int32_t step = 1;
  PredRef set_by{0, 0};  // overwritten first, by set_by, set_by + 1, ...: what the deletion follows
};

struct Case {
  std::string name;
  std::vector<std::pair<std::uint32_t, std::uint32_t>> changes;  // actor and max op, each on the last
  std::vector<Stretch> text;  // in document order, the first after the head
  // A value set at the head itself, which only a damaged document holds,
  // deleted by head_set.ctr + 1: stored before the text.
  PredRef head_set{0, 0};
};

using Ops = std::map<std::pair<std::uint32_t, std::uint32_t>, ChangeOp>;  // by actor and counter

struct Document {
  std::vector<DocChange> changes;
  std::vector<std::uint32_t> deps;
  Ops ops;
  // The stored ops in document order: id and successor (ctr 0: none).
  std::vector<std::pair<PredRef, PredRef>> stored;
};

Document document_of(const Case& c) {
  Document d;
  std::array<std::uint64_t, 2> seq{};
  for (std::uint32_t i = 0; i < c.changes.size(); ++i) {
    const auto [actor, max_op] = c.changes[i];
    d.changes.push_back({.actor = actor, .seq = ++seq[actor], .max_op = max_op, .deps_begin = i == 0 ? 0 : i - 1,
                         .deps_end = i});
    if (i != 0) d.deps.push_back(i - 1);
  }
  d.ops[{0, 1}] = ChangeOp{.key = 0, .key_more = 1, .code = kText, .flags = kOpMapKey};
  d.stored.push_back({{1, 0}, {0, 0}});
  if (const PredRef set = c.head_set; set.ctr != 0) {
    d.ops[{set.actor, set.ctr}] = ChangeOp{.obj_ctr = 1, .value = 1, .value_len = 1, .code = kChar};
    d.ops[{set.actor, set.ctr + 1}] = ChangeOp{.obj_ctr = 1, .pred_begin = set.ctr, .pred_end = set.actor,
                                               .code = kDel, .flags = kOpOnePred};
    d.stored.push_back({set, {set.ctr + 1, set.actor}});
  }
  PredRef after{0, 0};
  for (const Stretch& s : c.text) {
    for (std::uint32_t k = 0; k < s.n; ++k) {
      const PredRef id{s.first.ctr + k, s.first.actor};
      d.ops[{id.actor, id.ctr}] = ChangeOp{.obj_ctr = 1, .key = after.ctr, .key_more = after.actor,
                                           .value = id.ctr % 200, .value_len = 1, .code = kChar,
                                           .flags = kOpInsert};
      PredRef del{0, 0};
      if (s.deleted_by.ctr != 0)
        del = {static_cast<std::uint32_t>(s.deleted_by.ctr + static_cast<std::int32_t>(k) * s.step),
               s.deleted_by.actor};
      PredRef last = id;
      if (s.set_by.ctr != 0) {
        const PredRef set{s.set_by.ctr + k, s.set_by.actor};
        d.ops[{set.actor, set.ctr}] = ChangeOp{.obj_ctr = 1, .key = id.ctr, .key_more = id.actor, .value = set.ctr,
                                               .value_len = 1, .pred_begin = id.ctr, .pred_end = id.actor,
                                               .code = kChar, .flags = kOpOnePred};
        d.stored.push_back({id, set});
        last = set;
      }
      if (del.ctr != 0)
        d.ops[{del.actor, del.ctr}] = ChangeOp{.obj_ctr = 1, .key = id.ctr, .key_more = id.actor,
                                               .pred_begin = last.ctr, .pred_end = last.actor, .code = kDel,
                                               .flags = kOpOnePred};
      d.stored.push_back({last, del});
      after = id;
    }
  }
  return d;
}

struct Hashed {
  std::vector<Hash> rebuilt;  // by DocChanges, deletions made from successors
  std::vector<Hash> one_by_one;
};

Hashed hash_both_ways(const Case& c) {
  static const std::array<std::uint8_t, 1> key = {'t'};
  static const std::array<std::uint8_t, 256> values = [] {
    std::array<std::uint8_t, 256> v{};
    for (std::size_t i = 0; i < v.size(); ++i) v[i] = static_cast<std::uint8_t>('a' + i % 26);
    return v;
  }();
  const OpBytes bytes{.keys = key.data(), .values = values.data()};
  const std::array<std::uint8_t, 16> a0{1}, a1{2};
  const std::array<std::span<const std::uint8_t>, 2> table = {a0, a1};
  // A table of one actor writes actor columns as the ops go by.
  bool two = false;
  for (const auto& [actor, max_op] : c.changes) two |= actor == 1;
  const auto actors = std::span(table).first(two ? 2 : 1);
  const Document d = document_of(c);
  Hashed out;
  auto changes = DocChanges::plan(d.changes, d.deps, 2, 1000);
  EXPECT_TRUE(changes.has_value()) << c.name;
  if (!changes) return out;
  for (const auto& [id, succ] : d.stored) {
    changes->next_op() = d.ops.at({id.actor, id.ctr});
    const auto s = succ.ctr != 0 ? std::span<const PredRef>(&succ, 1) : std::span<const PredRef>{};
    EXPECT_TRUE(changes->add(id, s, bytes, MarkName{}).has_value()) << c.name;
  }
  ChangeHasher hasher(actors);
  auto rebuilt = changes->hash(hasher, bytes);
  EXPECT_TRUE(rebuilt.has_value()) << c.name;
  if (rebuilt) out.rebuilt = *rebuilt;
  // Each change's ops in counter order, from the one after its dependency's.
  std::vector<ChangeOp> all;
  for (const auto& [id, op] : d.ops) all.push_back(op);
  std::uint64_t start = 1;
  for (std::uint32_t i = 0; i < d.changes.size(); ++i) {
    const DocChange& row = d.changes[i];
    std::vector<std::uint32_t> order;
    for (std::uint64_t ctr = start; ctr <= row.max_op; ++ctr) {
      const auto it = d.ops.find({row.actor, static_cast<std::uint32_t>(ctr)});
      EXPECT_NE(it, d.ops.end()) << c.name << ": op " << ctr << " missing";
      if (it != d.ops.end()) order.push_back(static_cast<std::uint32_t>(std::distance(d.ops.begin(), it)));
    }
    const ChangeHeader h{.deps = i == 0 ? std::span<const Hash>{} : std::span(out.one_by_one).last(1),
                         .actor = row.actor, .seq = row.seq, .start_op = start};
    ChangeHasher one(actors);
    // Several ops go through the column writers one at a time, where no run can form.
    if (order.size() == 1) {
      out.one_by_one.push_back(one.hash(h, order, all, {}, bytes));
    } else {
      one.start(row.actor);
      for (const std::uint32_t& k : order) one.add_ops({&k, 1}, all, {}, bytes);
      out.one_by_one.push_back(one.finish(h));
    }
    start = std::max<std::uint64_t>(start, row.max_op + 1);
  }
  return out;
}

TEST(RebuiltDeletions, HashAsTheirOpsOneByOne) {
  // Actor 0 makes the text (op 1) and types 2 to 31 unless told.
  const std::vector<Case> cases = {
      {"a cut stretch in one change", {{0, 31}, {0, 41}}, {{{2, 0}, 5}, {{7, 0}, 10, {32, 0}}, {{17, 0}, 15}}},
      {"a backspaced stretch", {{0, 31}, {0, 41}}, {{{2, 0}, 5}, {{7, 0}, 10, {41, 0}, -1}, {{17, 0}, 15}}},
      {"the first element after the head", {{0, 31}, {0, 41}}, {{{2, 0}, 10, {32, 0}}, {{12, 0}, 20}}},
      // Deletions 33 (at the head) and 34 step, but the head names no actor.
      {"a deletion at the head before a deletion", {{0, 31}, {0, 34}}, {{{2, 0}, 1, {34, 0}}, {{3, 0}, 29}}, {32, 0}},
      {"a run cut by a change boundary", {{0, 31}, {0, 35}, {0, 41}},
       {{{2, 0}, 5}, {{7, 0}, 10, {32, 0}}, {{17, 0}, 15}}},
      {"a run cut into changes of one op", {{0, 31}, {0, 32}, {0, 33}, {0, 34}, {0, 37}},
       {{{2, 0}, 5}, {{7, 0}, 6, {32, 0}}, {{13, 0}, 19}}},
      {"an empty change inside a run", {{0, 31}, {0, 35}, {0, 35}, {0, 41}},
       {{{2, 0}, 5}, {{7, 0}, 10, {32, 0}}, {{17, 0}, 15}}},
      {"a run of three", {{0, 31}, {0, 34}}, {{{2, 0}, 5}, {{7, 0}, 3, {32, 0}}, {{10, 0}, 22}}},
      {"a run of four", {{0, 31}, {0, 35}}, {{{2, 0}, 5}, {{7, 0}, 4, {32, 0}}, {{11, 0}, 21}}},
      {"a run of one", {{0, 31}, {0, 33}}, {{{2, 0}, 5}, {{7, 0}, 1, {32, 0}}, {{8, 0}, 24}, {{33, 0}, 1}}},
      {"every other element deleted", {{0, 31}, {0, 34}},
       {{{2, 0}, 5}, {{7, 0}, 1, {32, 0}}, {{8, 0}, 1}, {{9, 0}, 1, {33, 0}}, {{10, 0}, 1}, {{11, 0}, 1, {34, 0}},
        {{12, 0}, 20}}},
      // Ops 33 and 35 are typed between the deletions: no two deletions sit side by side.
      {"deletions mixed with inserts in one change", {{0, 29}, {0, 36}},
       {{{2, 0}, 5}, {{7, 0}, 1, {30, 0}}, {{8, 0}, 1, {32, 0}}, {{9, 0}, 1, {34, 0}}, {{36, 0}, 1}, {{10, 0}, 20},
        {{31, 0}, 1}, {{33, 0}, 1}, {{35, 0}, 1}}},
      // Keys step by two, their predecessors (the overwrites) by one.
      {"overwritten elements deleted", {{0, 31}, {0, 37}},
       {{{2, 0}, 5}, {{7, 0}, 1, {35, 0}, 1, {32, 0}}, {{8, 0}, 1}, {{9, 0}, 1, {36, 0}, 1, {33, 0}}, {{10, 0}, 1},
        {{11, 0}, 1, {37, 0}, 1, {34, 0}}, {{12, 0}, 20}}},
      // Elements 7 to 11, then 13 to 17 (12 typed elsewhere): the keys skip where the counters do not.
      {"counters that skip", {{0, 31}, {0, 41}},
       {{{2, 0}, 5}, {{7, 0}, 5, {32, 0}}, {{13, 0}, 5, {37, 0}}, {{18, 0}, 14}, {{12, 0}, 1}}},
      // Actor 1's element 12 sits where actor 0's next would: only its actor breaks the steps.
      {"another actor's element inside the stretch", {{0, 11}, {1, 12}, {0, 31}, {0, 42}},
       {{{2, 0}, 5}, {{7, 0}, 5, {32, 0}}, {{12, 1}, 1, {37, 0}}, {{13, 0}, 5, {38, 0}}, {{18, 0}, 14}}},
      {"another actor deletes", {{0, 31}, {1, 41}}, {{{2, 0}, 5}, {{7, 0}, 10, {32, 1}}, {{17, 0}, 15}}},
      {"two actors delete in turn", {{0, 31}, {1, 36}, {0, 41}},
       {{{2, 0}, 5}, {{7, 0}, 5, {32, 1}}, {{12, 0}, 5, {37, 0}}, {{17, 0}, 15}}},
  };
  for (const Case& c : cases) {
    const Hashed h = hash_both_ways(c);
    ASSERT_EQ(h.one_by_one.size(), c.changes.size()) << c.name;
    EXPECT_EQ(h.rebuilt, h.one_by_one) << c.name;
  }
}

}  // namespace
}  // namespace kova::automerge::detail
