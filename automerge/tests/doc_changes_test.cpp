// A run of ops taken at once by the rebuilt changes: only where add() would
// take each of them, so that one id given to two ops is still refused.

#include <gtest/gtest.h>

#include "doc_changes.hpp"

namespace kova::automerge::detail {
namespace {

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

}  // namespace
}  // namespace kova::automerge::detail
