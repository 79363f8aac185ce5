// A run of ops taken at once by the rebuilt changes: only where add() would
// take each of them, so that one id given to two ops is still refused.

#include <gtest/gtest.h>

#include <cstdint>
#include <utility>
#include <vector>

#include "doc_changes.hpp"

namespace kova::automerge::detail {
namespace {

// A change table in which each row depends on the one before it: row_of(i)
// gives row i's actor and max op, and each actor's rows are numbered from 1.
struct Chain {
  std::vector<DocChange> rows;
  std::vector<std::uint32_t> deps;
};
template <class RowOf>
Chain chain_of(std::uint32_t count, RowOf row_of) {
  Chain c;
  std::vector<std::uint32_t> seqs;
  for (std::uint32_t i = 0; i < count; ++i) {
    const auto [actor, max_op] = row_of(i);
    if (actor >= seqs.size()) seqs.resize(actor + 1, 0);
    c.rows.push_back({.actor = actor, .seq = ++seqs[actor], .max_op = max_op,
                      .deps_begin = static_cast<std::uint32_t>(c.deps.size())});
    if (i > 0) c.deps.push_back(i - 1);
    c.rows.back().deps_end = static_cast<std::uint32_t>(c.deps.size());
  }
  return c;
}

TEST(DocChanges, TakesARunOnlyWhereEachOpWouldBeTaken) {
  // One change of actor 0 holding ops 1 to 10.
  auto changes = DocChanges::plan({DocChange{.actor = 0, .seq = 1, .max_op = 10}}, {}, 1, 100);
  ASSERT_TRUE(changes.has_value());
  changes->next_op() = ChangeOp{};
  ASSERT_EQ(changes->add({5, 0}, {}, OpBytes{}, MarkName{}), 0u);
  struct Row {
    PredRef first;
    std::uint32_t n;
    bool takes;
  };
  for (const Row& r : {Row{{1, 0}, 4, true},    // ops 1 to 4, none taken yet
                       Row{{3, 0}, 4, false},   // op 5 taken already
                       Row{{6, 0}, 5, true},    // up to the change's last op
                       Row{{8, 0}, 4, false},   // op 11 in no change
                       Row{{1, 1}, 1, false},   // an actor without changes
                       Row{{0, 0}, 1, false}})  // no op has counter 0
    EXPECT_EQ(changes->takes_run(r.first, r.n), r.takes) << r.first.ctr << "+" << r.n;
  // Taken as a run, the ops are taken: neither a run nor an op takes them again.
  EXPECT_EQ(changes->add_run({6, 0}, 5, ChangeOp{}, 1, 1), 1u);
  EXPECT_FALSE(changes->takes_run({10, 0}, 1));
  changes->next_op() = ChangeOp{};
  EXPECT_FALSE(changes->add({8, 0}, {}, OpBytes{}, MarkName{}).has_value());
  EXPECT_EQ(changes->place_of({8, 0}), 3u);
}

TEST(DocChanges, TakesARunOfOneActorsCountersWhenActorsTakeTurns) {
  // Actor 0 holds ops 1 to 200, then 203 and 204 after actor 1's change;
  // fifteen actors hold 201 and 202 each. Counters are sparse enough that
  // changes are found among their actor's rows, yet a run is taken where
  // its ids have slots one after another.
  constexpr std::uint32_t kActors = 16;
  std::vector<DocChange> rows{DocChange{.actor = 0, .seq = 1, .max_op = 200}};
  std::vector<std::uint32_t> deps;
  for (std::uint32_t a = 1; a < kActors; ++a) {
    rows.push_back({.actor = a, .seq = 1, .max_op = 202, .deps_begin = a - 1, .deps_end = a});
    deps.push_back(0);
  }
  rows.push_back({.actor = 0, .seq = 2, .max_op = 204, .deps_begin = kActors - 1, .deps_end = kActors});
  deps.push_back(1);
  auto changes = DocChanges::plan(rows, deps, kActors, 1000);
  ASSERT_TRUE(changes.has_value());
  ASSERT_FALSE(changes->by_counter());  // what this test is about
  struct Row {
    PredRef first;
    std::uint32_t n;
    bool takes;
  };
  for (const Row& r : {Row{{1, 0}, 200, true},    // the first change whole
                       Row{{200, 0}, 4, false},   // across actor 0's gap, 201 and 202
                       Row{{202, 0}, 1, false},   // inside it
                       Row{{203, 0}, 2, true},    // the second change
                       Row{{203, 0}, 3, false},   // past actor 0's last op
                       Row{{201, 3}, 2, true},
                       Row{{200, 3}, 2, false}})  // an op of actor 0's counters
    EXPECT_EQ(changes->takes_run(r.first, r.n), r.takes) << r.first.actor << "@" << r.first.ctr << "+" << r.n;
  EXPECT_EQ(changes->add_run({201, 3}, 2, ChangeOp{}, 1, 1), 0u);
  EXPECT_FALSE(changes->takes_run({202, 3}, 1));
  EXPECT_EQ(changes->place_of({202, 3}), 1u);
  EXPECT_EQ(changes->place_of({202, 4}), DocChanges::kNoPlace);
}

TEST(DocChanges, OwnsTheCountersEachActorsChangesHold) {
  // Actor 0's two changes hold ops 1 to 3 and 4 to 6; actor 1's, made after
  // the first of them, ops 4 and 5 only.
  auto changes = DocChanges::plan({DocChange{.actor = 0, .seq = 1, .max_op = 3},
                                   DocChange{.actor = 0, .seq = 2, .max_op = 6, .deps_begin = 0, .deps_end = 1},
                                   DocChange{.actor = 1, .seq = 1, .max_op = 5, .deps_begin = 1, .deps_end = 2}},
                                  {0, 0}, 2, 100);
  ASSERT_TRUE(changes.has_value());
  EXPECT_TRUE(changes->takes_run({1, 0}, 6));
  EXPECT_FALSE(changes->takes_run({1, 0}, 7));
  EXPECT_TRUE(changes->takes_run({4, 1}, 2));
  EXPECT_FALSE(changes->takes_run({3, 1}, 1));
  EXPECT_FALSE(changes->takes_run({6, 1}, 1));
}

TEST(DocChanges, RefusesOneActorsOverlappingChangesAfterTheTablesOtherChecks) {
  // Actor 0's second change claims ops 1 to 7, the first's among them.
  const std::vector<DocChange> overlapping{DocChange{.actor = 0, .seq = 1, .max_op = 5},
                                           DocChange{.actor = 0, .seq = 2, .max_op = 7}};
  auto refused = DocChanges::plan(overlapping, {}, 2, 100);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error(), LoadErrorKind::BadValue);
  // A later row over the limit on ops is what the table is refused for.
  auto over = overlapping;
  over.push_back(DocChange{.actor = 1, .seq = 1, .max_op = 100});
  auto limited = DocChanges::plan(over, {}, 2, 50);
  ASSERT_FALSE(limited.has_value());
  EXPECT_EQ(limited.error(), LoadErrorKind::LimitExceeded);
}

TEST(DocChanges, FindsEachCountersChangeWhenActorsTakeTurns) {
  // Eight actors take turns, each change holding one to three ops after the
  // change before it: each actor's counters are sparse, so changes are found
  // among their actor's rows rather than by counter.
  constexpr std::uint32_t kActors = 8;
  std::uint32_t max_op = 0;
  const auto [rows, deps] = chain_of(240, [&](std::uint32_t i) {
    max_op += 1 + i % 3;
    return std::pair{(i * 3) % kActors, max_op};
  });
  const auto holds = [&](std::uint32_t actor, std::uint32_t ctr) {
    for (std::uint32_t i = 0; i < rows.size(); ++i)
      if (rows[i].actor == actor && (i == 0 ? 0 : rows[i - 1].max_op) < ctr && ctr <= rows[i].max_op)
        return true;
    return false;
  };
  auto changes = DocChanges::plan(rows, deps, kActors, 10000);
  ASSERT_TRUE(changes.has_value());
  ASSERT_FALSE(changes->by_counter());  // what this test is about
  // Counters from the top down, actor by actor: each lookup lands away from
  // the one before.
  for (std::uint32_t actor = 0; actor < kActors; ++actor) {
    for (std::uint32_t ctr = max_op + 2; ctr-- > 0;) {
      changes->next_op() = ChangeOp{};
      const auto placed = changes->add({ctr, actor}, {}, OpBytes{}, MarkName{});
      ASSERT_TRUE(placed.has_value()) << actor << "@" << ctr;
      EXPECT_EQ(*placed != DocChanges::kNoPlace, holds(actor, ctr)) << actor << "@" << ctr;
      EXPECT_EQ(changes->place_of({ctr, actor}), *placed) << actor << "@" << ctr;
    }
  }
}

TEST(DocChanges, LaysOutSlotsByCounterOnlyWithinTheLimitOnOps) {
  // Two actors take turns, ten ops a change: 100 ops, whose actors' highest
  // counters add up to 190. Either layout finds each counter's change.
  const auto [rows, deps] = chain_of(10, [](std::uint32_t i) { return std::pair{i % 2, 10 * (i + 1)}; });
  for (const auto& [limit, by_counter] : {std::pair{std::size_t{1000}, true}, std::pair{std::size_t{150}, false}}) {
    auto changes = DocChanges::plan(rows, deps, 2, limit);
    ASSERT_TRUE(changes.has_value()) << limit;
    EXPECT_EQ(changes->by_counter(), by_counter) << limit;
    for (std::uint32_t ctr = 1; ctr <= 101; ++ctr) {
      const std::uint32_t actor = ((ctr - 1) / 10) % 2;
      changes->next_op() = ChangeOp{};
      const auto placed = changes->add({ctr, actor}, {}, OpBytes{}, MarkName{});
      ASSERT_TRUE(placed.has_value()) << limit << " " << ctr;
      EXPECT_EQ(*placed != DocChanges::kNoPlace, ctr <= 100) << limit << " " << ctr;
    }
  }
}

TEST(DocChanges, AChangeWithoutOpsHidesNoCounterOfItsActor) {
  // Thirty actors take turns, one op each, so changes are found by a search.
  // Then actor 30's first change holds no ops, though its max op is 300, and
  // its second, which depends on nothing, holds its counters 1 to 300.
  constexpr std::uint32_t kTurns = 300, kLate = 30;
  auto [rows, deps] = chain_of(kTurns, [](std::uint32_t i) { return std::pair{i % kLate, i + 1}; });
  const auto dep_at = static_cast<std::uint32_t>(deps.size());
  deps.push_back(kTurns - 1);
  rows.push_back({.actor = kLate, .seq = 1, .max_op = kTurns, .deps_begin = dep_at, .deps_end = dep_at + 1});
  rows.push_back({.actor = kLate, .seq = 2, .max_op = kTurns, .deps_begin = dep_at + 1, .deps_end = dep_at + 1});
  auto changes = DocChanges::plan(rows, deps, kLate + 1, 10000);
  ASSERT_TRUE(changes.has_value());
  ASSERT_FALSE(changes->by_counter());  // what this test is about
  for (std::uint32_t ctr = 1; ctr <= kTurns; ++ctr) {
    changes->next_op() = ChangeOp{};
    const auto placed = changes->add({ctr, kLate}, {}, OpBytes{}, MarkName{});
    ASSERT_TRUE(placed.has_value()) << ctr;
    EXPECT_NE(*placed, DocChanges::kNoPlace) << ctr;
  }
}

}  // namespace
}  // namespace kova::automerge::detail
