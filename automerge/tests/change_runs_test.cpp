// Runs of typed ops reach the hasher whole: the changes they make must hash
// as when every op is taken one by one, wherever a run meets a change
// boundary, a deletion or a later op that names one of its elements.

#include <gtest/gtest.h>

#include <array>
#include <string>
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
};

constexpr std::uint8_t kText = (6 << 3) | 4;  // makes a text object
constexpr std::uint8_t kChar = (6 << 3) | 1;  // sets a string

struct Built {
  std::vector<Hash> hashes;
  std::uint32_t runs = 0;
  std::uint32_t probe_place = DocChanges::kNoPlace;
};

Built build(const Case& c, bool runs) {
  static const std::array<std::uint8_t, 1> key = {'t'};
  const auto& values = testing::letters();
  const OpBytes bytes{.keys = key.data(), .values = values.data()};
  auto changes = DocChanges::plan(c.changes, c.deps, 2, 1000);
  EXPECT_TRUE(changes.has_value()) << c.name;
  if (!changes) return {};
  Built out;
  // Op 1 of actor 0 makes the text at the root, under "t".
  changes->next_op() = ChangeOp{.key = 0, .key_more = 1, .code = kText, .flags = kOpMapKey};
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
    for (; k < p.n; ++k) {
      const std::uint32_t ctr = p.first + k;
      changes->next_op() = op_of(ctr, k == 0 ? after : PredRef{ctr - 1, p.actor});
      const auto succ = k + 1 == p.n ? std::span<const PredRef>(p.succ) : std::span<const PredRef>{};
      EXPECT_TRUE(changes->add({ctr, p.actor}, succ, bytes, MarkName{}).has_value()) << c.name;
    }
  }
  if (c.probe.ctr != 0) out.probe_place = changes->place_of(c.probe);
  const std::array<std::uint8_t, 16> a0{1}, a1{2};
  const std::array<std::span<const std::uint8_t>, 2> actors = {a0, a1};
  ChangeHasher hasher(actors);
  auto hashes = changes->hash(hasher, bytes);
  EXPECT_TRUE(hashes.has_value()) << c.name;
  if (hashes) out.hashes = *hashes;
  return out;
}

TEST(ChangeRuns, HashAsWhenTakenOpByOp) {
  const auto change = [](std::uint32_t actor, std::uint64_t seq, std::uint64_t max_op, std::uint32_t deps_begin,
                         std::uint32_t deps_end) {
    return DocChange{.actor = actor, .seq = seq, .max_op = max_op, .deps_begin = deps_begin, .deps_end = deps_end};
  };
  const std::vector<Case> cases = {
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
  for (const Case& c : cases) {
    const Built one_by_one = build(c, false);
    const Built with_runs = build(c, true);
    EXPECT_GT(with_runs.runs, 0u) << c.name;
    ASSERT_EQ(one_by_one.hashes.size(), c.changes.size()) << c.name;
    EXPECT_EQ(with_runs.hashes, one_by_one.hashes) << c.name;
    EXPECT_EQ(with_runs.probe_place, one_by_one.probe_place) << c.name;
  }
}

}  // namespace
}  // namespace kova::automerge::detail
