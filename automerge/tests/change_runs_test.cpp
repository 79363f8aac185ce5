// Runs of typed ops reach the hasher whole: the changes they make must hash
// as when every op is taken one by one, wherever a run meets a change
// boundary, a deletion or a later op that names one of its elements. Changes
// whose ops are all stored hash as the column writers encode those ops.

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "change_bytes.hpp"
#include "doc_changes.hpp"

namespace kova::automerge::detail {
namespace {

// Ops of one actor in a row, counters first to first + n - 1, each inserted
// after the one before; the first after key (0: the op before it).
struct Piece {
  std::uint32_t actor;
  std::uint32_t first;
  std::uint32_t n;
  PredRef key{0, 0};
  std::vector<PredRef> succ{};  // of the piece's last op
};

struct Case {
  std::string name;
  std::vector<DocChange> changes;
  std::vector<std::uint32_t> deps;
  std::vector<Piece> pieces;
  std::uint32_t value_len = 1;
  PredRef probe{0, 0};  // an element whose place is checked against add()
  bool searched = false;  // its slots laid out by change, found by a search
};

constexpr std::uint8_t kText = (6 << 3) | 4;  // makes a text object
constexpr std::uint8_t kChar = (6 << 3) | 1;  // sets a string

struct Built {
  std::vector<Hash> hashes;
  std::uint32_t runs = 0;
  std::uint32_t probe_place = DocChanges::kNoPlace;
};

const std::array<std::uint8_t, 1> kKey = {'t'};
// Sixteen actors, so that many can take turns.
constexpr std::size_t kActorCount = 16;
constexpr auto kActorIds = [] {
  std::array<std::array<std::uint8_t, 16>, kActorCount> ids{};
  for (std::size_t a = 0; a < kActorCount; ++a) ids[a][0] = static_cast<std::uint8_t>(a + 1);
  return ids;
}();
constexpr auto kActors = [] {
  std::array<std::span<const std::uint8_t>, kActorCount> spans{};
  for (std::size_t a = 0; a < kActorCount; ++a) spans[a] = kActorIds[a];
  return spans;
}();

// Every op stored, by actor and counter, as DocChanges is given them.
using Stored = std::map<std::pair<std::uint32_t, std::uint32_t>, ChangeOp>;

// The hash of each change whose ops are all stored (none left for the
// reader to make, as deletions are) through ChangeHasher::hash(), the column
// writers; hashes gives its dependencies' hashes.
std::vector<std::optional<Hash>> writers_hashes(const Case& c, const Stored& stored,
                                                std::span<const Hash> hashes) {
  const OpBytes bytes{.keys = kKey.data(), .values = testing::letters().data()};
  ChangeHasher hasher(kActors);
  std::vector<std::optional<Hash>> out;
  for (const DocChange& change : c.changes) {
    std::vector<Hash> deps;
    std::uint64_t start = 1;
    for (std::uint32_t k = change.deps_begin; k < change.deps_end; ++k) {
      deps.push_back(hashes[c.deps[k]]);
      start = std::max<std::uint64_t>(start, std::uint64_t{c.changes[c.deps[k]].max_op} + 1);
    }
    std::vector<ChangeOp> ops;
    for (std::uint64_t ctr = start; ctr <= change.max_op; ++ctr) {
      const auto it = stored.find({change.actor, static_cast<std::uint32_t>(ctr)});
      if (it == stored.end()) break;
      ops.push_back(it->second);
    }
    if (start + ops.size() <= change.max_op) {
      out.emplace_back();
      continue;
    }
    std::vector<std::uint32_t> order(ops.size());
    for (std::uint32_t i = 0; i < order.size(); ++i) order[i] = i;
    const ChangeHeader h{.deps = deps, .actor = change.actor, .seq = change.seq, .start_op = start};
    out.emplace_back(hasher.hash(h, order, ops, {}, bytes));
  }
  return out;
}

Built build(const Case& c, bool runs, Stored* stored = nullptr) {
  const auto& values = testing::letters();
  const OpBytes bytes{.keys = kKey.data(), .values = values.data()};
  auto changes = DocChanges::plan(c.changes, c.deps, kActorCount, 1000);
  EXPECT_TRUE(changes.has_value()) << c.name;
  if (!changes) return {};
  EXPECT_EQ(changes->by_counter(), !c.searched) << c.name;
  Built out;
  // Op 1 of actor 0 makes the text at the root, under "t".
  changes->next_op() = ChangeOp{.key = 0, .key_more = 1, .code = kText, .flags = kOpMapKey};
  if (stored != nullptr) (*stored)[{0, 1}] = changes->next_op();
  EXPECT_TRUE(changes->add({1, 0}, {}, bytes, MarkName{}).has_value()) << c.name;
  const auto op_of = [&](std::uint32_t ctr, PredRef after) {
    return ChangeOp{.obj_ctr = 1, .key = after.ctr, .key_more = after.actor, .value = ctr * c.value_len,
                    .value_len = c.value_len, .code = kChar, .flags = kOpInsert};
  };
  for (const Piece& p : c.pieces) {
    PredRef after = p.key.ctr != 0 ? p.key : PredRef{p.first - 1, p.actor};
    std::uint32_t k = 0;
    // A run inserts after the op before it, as the reader takes them.
    if (runs && p.succ.empty() && after.ctr + 1 == p.first && after.actor == p.actor && changes->takes_run({p.first, p.actor}, p.n)) {
      changes->add_run({p.first, p.actor}, p.n, op_of(p.first, after), 1, c.value_len);
      ++out.runs;
      k = p.n;
    }
    for (std::uint32_t i = 0; stored != nullptr && i < p.n; ++i) {
      const std::uint32_t ctr = p.first + i;
      (*stored)[{p.actor, ctr}] = op_of(ctr, i == 0 ? after : PredRef{ctr - 1, p.actor});
    }
    for (; k < p.n; ++k) {
      const std::uint32_t ctr = p.first + k;
      changes->next_op() = op_of(ctr, k == 0 ? after : PredRef{ctr - 1, p.actor});
      const auto succ = k + 1 == p.n ? std::span<const PredRef>(p.succ) : std::span<const PredRef>{};
      EXPECT_TRUE(changes->add({ctr, p.actor}, succ, bytes, MarkName{}).has_value()) << c.name;
    }
  }
  if (c.probe.ctr != 0) out.probe_place = changes->place_of(c.probe);
  ChangeHasher hasher(kActors);
  auto hashes = changes->hash(hasher, bytes);
  EXPECT_TRUE(hashes.has_value()) << c.name;
  if (hashes) out.hashes = *hashes;
  return out;
}

// Fifteen actors each type two ops after actor 0's text, whose run goes on in
// its next change, the last row: counters are sparse enough that changes are
// found among their actor's rows, and actor 0's run still crosses its two.
Case turns_of_many_actors() {
  Case c{.name = "fifteen actors take turns", .searched = true};
  c.changes.push_back(DocChange{.actor = 0, .seq = 1, .max_op = 200});
  for (std::uint32_t a = 1; a < kActorCount; ++a) {
    c.changes.push_back(DocChange{.actor = a, .seq = 1, .max_op = 202, .deps_begin = a - 1, .deps_end = a});
    c.deps.push_back(0);
    c.pieces.push_back(Piece{a, 201, 2, {200, 0}});
  }
  c.changes.push_back(DocChange{.actor = 0, .seq = 2, .max_op = 204, .deps_begin = kActorCount - 1,
                                .deps_end = kActorCount});
  c.deps.push_back(0);
  c.pieces.insert(c.pieces.begin(), Piece{0, 2, 203});
  return c;
}

TEST(ChangeRuns, HashAsWhenTakenOpByOp) {
  const auto change = [](std::uint32_t actor, std::uint32_t seq, std::uint32_t max_op, std::uint32_t deps_begin,
                         std::uint32_t deps_end) {
    return DocChange{.actor = actor, .seq = seq, .max_op = max_op, .deps_begin = deps_begin, .deps_end = deps_end};
  };
  std::vector<Case> cases = {
      {"one change", {change(0, 1, 40, 0, 0)}, {}, {{0, 2, 39}}},
      {"values of three bytes", {change(0, 1, 40, 0, 0)}, {}, {{0, 2, 39}}, 3},
      {"a run across two changes", {change(0, 1, 6, 0, 0), change(0, 2, 12, 0, 1)}, {0}, {{0, 2, 11}}},
      {"a run across three changes, one of them whole",
       {change(0, 1, 3, 0, 0), change(0, 2, 7, 0, 1), change(0, 3, 90, 1, 2)}, {0, 1}, {{0, 2, 89}}},
      {"a run at a change's end and the next's start",
       {change(0, 1, 9, 0, 0), change(0, 2, 12, 0, 1)}, {0}, {{0, 2, 3}, {0, 5, 8}}},
      // Op 7 is deleted by op 13, which no row stores: the deletion follows
      // the run it breaks.
      {"a run, then a deletion of an op typed after it",
       {change(0, 1, 13, 0, 0)}, {}, {{0, 2, 5}, {0, 7, 1, {}, {{13, 0}}}, {0, 8, 1}, {0, 9, 4}}},
      {"a later op inserted after an element inside a run",
       {change(0, 1, 70, 0, 0)}, {}, {{0, 2, 60}, {0, 62, 1, {30, 0}}, {0, 63, 8}}, 1, {30, 0}},
      // Actor 1 types after actor 0's text, so its actor columns wait for
      // its table, runs included.
      {"two actors, runs in each",
       {change(0, 1, 20, 0, 0), change(1, 1, 40, 0, 1), change(0, 2, 50, 1, 2)}, {0, 1},
       {{0, 2, 19}, {1, 21, 1, {20, 0}}, {1, 22, 19}, {0, 41, 1, {40, 1}}, {0, 42, 9}}},
      // Changes of one op each, cut from a run, take theirs on a short path.
      {"a run cut into changes of one op",
       {change(0, 1, 4, 0, 0), change(0, 2, 5, 0, 1), change(0, 3, 6, 1, 2), change(0, 4, 12, 2, 3),
        change(0, 5, 13, 3, 4)},
       {0, 1, 2, 3}, {{0, 2, 12}}},
      {"a change of one op after a run, two actors",
       {change(0, 1, 9, 0, 0), change(1, 1, 10, 0, 1), change(0, 2, 12, 1, 2)}, {0, 1},
       {{0, 2, 8}, {1, 10, 1, {5, 0}}, {0, 11, 2}}},
      // A change without ops inside a run: nothing of the run goes into it.
      {"an empty change inside a run",
       {change(0, 1, 6, 0, 0), change(0, 2, 6, 0, 1), change(0, 3, 12, 1, 2)}, {0, 1}, {{0, 2, 11}}},
      {"an empty change inside a run, two actors",
       {change(0, 1, 6, 0, 0), change(1, 1, 1, 0, 0), change(0, 2, 6, 0, 1), change(0, 3, 12, 1, 2)},
       {0, 2}, {{0, 2, 11}, {1, 1, 1, {3, 0}}}},
  };
  cases.push_back(turns_of_many_actors());
  std::size_t by_writers = 0;
  for (const Case& c : cases) {
    Stored stored;
    const Built one_by_one = build(c, false, &stored);
    const Built with_runs = build(c, true);
    EXPECT_GT(with_runs.runs, 0u) << c.name;
    ASSERT_EQ(one_by_one.hashes.size(), c.changes.size()) << c.name;
    EXPECT_EQ(with_runs.hashes, one_by_one.hashes) << c.name;
    EXPECT_EQ(with_runs.probe_place, one_by_one.probe_place) << c.name;
    const auto expected = writers_hashes(c, stored, one_by_one.hashes);
    for (std::size_t i = 0; i < expected.size(); ++i) {
      if (!expected[i]) continue;
      ++by_writers;
      EXPECT_EQ(one_by_one.hashes[i], *expected[i]) << c.name << ", change " << i;
      EXPECT_EQ(with_runs.hashes[i], *expected[i]) << c.name << ", change " << i;
    }
  }
  // Most changes have every op stored: the check above is not idle.
  EXPECT_GT(by_writers, 20u);
}

}  // namespace
}  // namespace kova::automerge::detail
