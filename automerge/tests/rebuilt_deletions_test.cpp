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

#include "change_bytes.hpp"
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
  std::array<std::uint32_t, 2> seq{};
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
  std::vector<Hash> rebuilt_whole;  // the same, deleted typing taken a run at a time
  std::vector<Hash> one_by_one;
  std::size_t taken_whole = 0;  // ops
  std::size_t taken_searched = 0;  // of them, with slots laid out by change
};

// Whether stored op k goes on a run of deleted typing from the op before it,
// its successor stepping by step: ids, keys, values and successors each step
// as the reader's steady runs do.
bool goes_on(const Document& d, std::size_t k, std::int64_t step) {
  const auto& [a, a_succ] = d.stored[k - 1];
  const auto& [b, b_succ] = d.stored[k];
  const ChangeOp& x = d.ops.at({a.actor, a.ctr});
  const ChangeOp& y = d.ops.at({b.actor, b.ctr});
  return (x.flags & y.flags & kOpInsert) != 0 && b.ctr == a.ctr + 1 && b.actor == a.actor && y.key == a.ctr &&
         y.key_more == a.actor && y.value == x.value + x.value_len && a_succ.ctr != 0 && b_succ.ctr != 0 &&
         a_succ.actor == b_succ.actor && std::int64_t{b_succ.ctr} - a_succ.ctr == step;
}

// Hands the stored ops to changes one at a time, or as the reader does when
// whole: the rows after a deleted element that go on from it, at once.
std::size_t add_stored(DocChanges& changes, const Document& d, const OpBytes& bytes, bool whole,
                       const std::string& name) {
  std::size_t taken = 0;
  for (std::size_t j = 0; j < d.stored.size();) {
    const auto& [id, succ] = d.stored[j];
    if (whole && j > 0 && succ.ctr != 0 && d.stored[j - 1].second.ctr != 0) {
      const std::int64_t step = std::int64_t{succ.ctr} - d.stored[j - 1].second.ctr;
      std::uint32_t n = 0;
      while (j + n < d.stored.size() && goes_on(d, j + n, step)) ++n;
      if (n != 0) {
        const auto placed = changes.add_deleted_run(id, n, d.ops.at({id.actor, id.ctr}), 1, succ, step);
        EXPECT_TRUE(placed.has_value()) << name;
        if (placed && *placed != DocChanges::kNoPlace) {
          taken += n;
          j += n;
          continue;
        }
      }
    }
    changes.next_op() = d.ops.at({id.actor, id.ctr});
    const auto s = succ.ctr != 0 ? std::span<const PredRef>(&succ, 1) : std::span<const PredRef>{};
    EXPECT_TRUE(changes.add(id, s, bytes, MarkName{}).has_value()) << name;
    ++j;
  }
  return taken;
}

Hashed hash_both_ways(const Case& c) {
  static const std::array<std::uint8_t, 1> key = {'t'};
  const auto& values = testing::letters();
  const OpBytes bytes{.keys = key.data(), .values = values.data()};
  const std::array<std::uint8_t, 16> a0{1}, a1{2};
  const std::array<std::span<const std::uint8_t>, 2> table = {a0, a1};
  // A table of one actor writes actor columns as the ops go by.
  bool two = false;
  for (const auto& [actor, max_op] : c.changes) two |= actor == 1;
  const auto actors = std::span(table).first(two ? 2 : 1);
  const Document d = document_of(c);
  Hashed out;
  // Slots by actor and counter; then, with the limit on ops at the ops the
  // changes claim, a second actor's counters lay them out by change.
  const std::size_t claimed = d.changes.back().max_op;
  for (const std::size_t limit : {std::size_t{1000}, claimed}) {
    const bool searched = limit != 1000;
    for (const bool whole : {false, true}) {
      auto changes = DocChanges::plan(d.changes, d.deps, 2, limit);
      EXPECT_TRUE(changes.has_value()) << c.name;
      if (!changes) return out;
      EXPECT_EQ(changes->by_counter(), !(two && searched)) << c.name;
      const std::size_t taken = add_stored(*changes, d, bytes, whole, c.name);
      ChangeHasher hasher(actors);
      auto rebuilt = changes->hash(hasher, bytes);
      EXPECT_TRUE(rebuilt.has_value()) << c.name;
      if (!rebuilt) continue;
      auto& kept = whole ? out.rebuilt_whole : out.rebuilt;
      if (searched) {
        EXPECT_EQ(*rebuilt, kept) << c.name << ", slots by change";
      } else {
        kept = *rebuilt;
      }
      if (whole) (searched ? out.taken_searched : out.taken_whole) += taken;
    }
  }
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
    start = std::max<std::uint64_t>(start, std::uint64_t{row.max_op} + 1);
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
      {"a run of two", {{0, 31}, {0, 33}}, {{{2, 0}, 5}, {{7, 0}, 2, {32, 0}}, {{9, 0}, 23}}},
      {"a backspaced run of two", {{0, 31}, {0, 33}}, {{{2, 0}, 5}, {{7, 0}, 2, {33, 0}, -1}, {{9, 0}, 23}}},
      // Successors stepping by two (every other op of the deleting change) are not a run.
      {"successors that step by two", {{0, 31}, {0, 41}},
       {{{2, 0}, 5}, {{7, 0}, 5, {32, 0}, 2}, {{12, 0}, 5, {33, 0}, 2}, {{17, 0}, 15}}},
      // Deletions 36 to 41 by ops no change lists: left out, as one at a time.
      {"deleted by ops no change lists", {{0, 31}, {0, 35}},
       {{{2, 0}, 5}, {{7, 0}, 10, {32, 0}}, {{17, 0}, 15}}},
      {"a run deleted in the change that typed it", {{0, 41}},
       {{{2, 0}, 5}, {{7, 0}, 10, {32, 0}}, {{17, 0}, 15}}},
  };
  std::size_t taken_whole = 0, taken_searched = 0;
  for (const Case& c : cases) {
    const Hashed h = hash_both_ways(c);
    ASSERT_EQ(h.one_by_one.size(), c.changes.size()) << c.name;
    EXPECT_EQ(h.rebuilt, h.one_by_one) << c.name;
    EXPECT_EQ(h.rebuilt_whole, h.one_by_one) << c.name;
    taken_whole += h.taken_whole;
    taken_searched += h.taken_searched;
  }
  // Deleted typing is taken whole where it steadily can, in either layout.
  EXPECT_GT(taken_whole, 0u);
  EXPECT_GT(taken_searched, 0u);
}

// A damaged document: elements 3 to 12 typed one after another, each
// deleted by an op of the run itself (3 by 12, ..., 12 by 3). Placed one at
// a time, element 8 meets the deletion already placed with its id; taken
// whole, the run must be refused at the same op, never accepted.
TEST(RebuiltDeletions, DeletionsByTheRunsOwnOpsAreRefusedAsOneAtATime) {
  static const std::array<std::uint8_t, 1> key = {'t'};
  static const std::array<std::uint8_t, 16> values{};
  const OpBytes bytes{.keys = key.data(), .values = values.data()};
  const auto element = [](std::uint32_t ctr) {
    return ChangeOp{.obj_ctr = 1, .key = ctr - 1, .value = ctr, .value_len = 1, .code = kChar,
                    .flags = kOpInsert};
  };
  std::vector<std::pair<std::uint32_t, LoadErrorKind>> refused;  // at which element, why
  for (const bool whole : {false, true}) {
    auto changes = DocChanges::plan({DocChange{.actor = 0, .seq = 1, .max_op = 13}}, {}, 1, 100);
    ASSERT_TRUE(changes.has_value());
    changes->next_op() = ChangeOp{.key = 0, .key_more = 1, .code = kText, .flags = kOpMapKey};
    ASSERT_TRUE(changes->add({1, 0}, {}, bytes, MarkName{}).has_value());
    const PredRef deleter{13, 0};
    changes->next_op() = element(2);
    ASSERT_TRUE(changes->add({2, 0}, {&deleter, 1}, bytes, MarkName{}).has_value());
    if (whole) {
      const auto placed = changes->add_deleted_run({3, 0}, 10, element(3), 1, {12, 0}, -1);
      ASSERT_TRUE(placed.has_value());
      EXPECT_EQ(*placed, DocChanges::kNoPlace);
    }
    for (std::uint32_t ctr = 3; ctr <= 12; ++ctr) {
      const PredRef succ{15 - ctr, 0};
      changes->next_op() = element(ctr);
      if (auto r = changes->add({ctr, 0}, {&succ, 1}, bytes, MarkName{}); !r) {
        refused.push_back({ctr, r.error()});
        break;
      }
    }
  }
  ASSERT_EQ(refused.size(), 2u);
  EXPECT_EQ(refused[0], refused[1]);
  EXPECT_EQ(refused[0].first, 8u);
}

}  // namespace
}  // namespace kova::automerge::detail
