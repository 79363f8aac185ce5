// Op rows read where every column continues a run of the row before (typed
// text), and where such a run breaks partway: each row still yields what it
// holds, and the first bad row the error it would have alone.

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "column_ids.hpp"
#include "op_rows.hpp"

namespace kova::automerge::detail {
namespace {

using Bytes = std::vector<std::uint8_t>;

// Six characters typed one after another by actor 0 into text object 1@0.
struct Table {
  Bytes obj_actor = {0x06, 0x00};
  Bytes obj_ctr = {0x06, 0x01};
  Bytes key_actor = {0x00, 0x01, 0x05, 0x00};    // the head, then actor 0
  Bytes key_ctr = {0x7f, 0x00, 0x05, 0x01};      // 0, then each id before
  Bytes key_str = {};                            // no string keys
  Bytes id_actor = {0x06, 0x00};
  Bytes id_ctr = {0x06, 0x01};                   // 1 to 6
  Bytes insert = {0x00, 0x06};
  Bytes action = {0x06, 0x01};                   // set
  Bytes meta = {0x06, 0x16};                     // one-byte strings
  Bytes raw = {'a', 'b', 'c', 'd', 'e', 'f'};
  Bytes succ_count = {0x06, 0x00};
  Bytes succ_actor = {};
  Bytes succ_ctr = {};
};

// The same six characters, each deleted later by actor 0: the last typed
// first, by ops 7 to 12, as backspace deletes.
Table deleted() {
  Table t;
  t.succ_count = {0x06, 0x01};
  t.succ_actor = {0x06, 0x00};
  t.succ_ctr = {0x7f, 0x0c, 0x05, 0x7f};  // 12, then one less each row
  return t;
}

struct Read {
  std::string text;
  std::vector<std::uint32_t> ids, keys, succ;
  std::optional<LoadErrorKind> error;
};

// Reads every row as a document's reader does: references counted against
// one limit for the whole table.
std::vector<ColumnData> columns_of(const Table& t) {
  const std::vector<std::pair<std::uint32_t, const Bytes*>> listed = {
      {op_col::kObjActor, &t.obj_actor}, {op_col::kObjCtr, &t.obj_ctr},
      {op_col::kKeyActor, &t.key_actor}, {op_col::kKeyCtr, &t.key_ctr},
      {op_col::kKeyString, &t.key_str},
      {op_col::kIdActor, &t.id_actor},   {op_col::kIdCtr, &t.id_ctr},
      {op_col::kInsertion, &t.insert},   {op_col::kAction, &t.action},
      {op_col::kValueMeta, &t.meta},     {op_col::kValue, &t.raw},
      {op_col::kSuccCount, &t.succ_count}, {op_col::kSuccActor, &t.succ_actor},
      {op_col::kSuccCtr, &t.succ_ctr}};
  std::vector<ColumnData> columns;
  for (const auto& [id, bytes] : listed) columns.push_back({id, ArenaSpan{*bytes, 0}});
  return columns;
}

Read read_all(const Table& t, std::size_t ref_limit = 100) {
  const std::vector<ColumnData> columns = columns_of(t);
  OpRows rows(columns, OpTable::Document);
  const std::vector<std::uint32_t> actors = {0};
  std::vector<OpIdRef> refs;
  Read out;
  std::size_t refs_seen = 0;
  while (!rows.done()) {
    refs.clear();
    auto op = rows.next(actors, refs, ref_limit - std::min(ref_limit, refs_seen));
    if (!op) {
      out.error = op.error();
      break;
    }
    EXPECT_EQ(op->obj_ctr, 1u);
    EXPECT_NE(op->flags & kInsert, 0);
    out.ids.push_back(op->id_ctr);
    out.keys.push_back(op->key_a);
    out.text.append(rows.extra().value.begin(), rows.extra().value.end());
    for (const OpIdRef& r : refs) {
      EXPECT_EQ(r.actor, 0u);
      out.succ.push_back(r.ctr);
    }
    refs_seen += refs.size();
  }
  return out;
}

TEST(OpRows, RunsOfRowsReadRowByRow) {
  const Read typed = read_all(Table{});
  EXPECT_EQ(typed.text, "abcdef");
  EXPECT_EQ(typed.ids, (std::vector<std::uint32_t>{1, 2, 3, 4, 5, 6}));
  EXPECT_EQ(typed.keys, (std::vector<std::uint32_t>{0, 1, 2, 3, 4, 5}));
  EXPECT_FALSE(typed.error.has_value());
  EXPECT_TRUE(typed.succ.empty());
  // Runs broken by a value of another length, or by the successors
  // changing, go on where only those differ.
  Table mixed;
  mixed.meta = {0x03, 0x16, 0x7f, 0x26, 0x02, 0x16};  // "abc", a two-byte value, "ef"
  mixed.raw = {'a', 'b', 'c', 0xc3, 0xa9, 'e', 'f'};
  const Read accent = read_all(mixed);
  EXPECT_EQ(accent.text, "abc\xc3\xa9" "ef");
  EXPECT_EQ(accent.ids, typed.ids);
  EXPECT_FALSE(accent.error.has_value());
  // Counters that jump within a run of one actor's rows (edits elsewhere):
  // ids 1 to 3 then 10 to 12, each inserted after the one before.
  Table jumps;
  jumps.id_ctr = {0x03, 0x01, 0x7f, 0x07, 0x02, 0x01};
  jumps.key_ctr = {0x7f, 0x00, 0x03, 0x01, 0x7f, 0x07, 0x01, 0x01};
  const Read jumped = read_all(jumps);
  EXPECT_EQ(jumped.text, "abcdef");
  EXPECT_EQ(jumped.ids, (std::vector<std::uint32_t>{1, 2, 3, 10, 11, 12}));
  EXPECT_EQ(jumped.keys, (std::vector<std::uint32_t>{0, 1, 2, 3, 10, 11}));
  EXPECT_FALSE(jumped.error.has_value());
  Table some = deleted();
  some.succ_count = {0x7f, 0x00, 0x02, 0x01, 0x7f, 0x00, 0x02, 0x01};  // the 2nd, 3rd, 5th, 6th
  some.succ_ctr = {0x7f, 0x0c, 0x03, 0x7f};  // 12 down to 9
  const Read partly = read_all(some);
  EXPECT_EQ(partly.text, "abcdef");
  EXPECT_EQ(partly.keys, typed.keys);
  EXPECT_EQ(partly.succ, (std::vector<std::uint32_t>{12, 11, 10, 9}));
  EXPECT_FALSE(partly.error.has_value());
  const Read gone = read_all(deleted());
  EXPECT_EQ(gone.text, "abcdef");
  EXPECT_EQ(gone.ids, typed.ids);
  EXPECT_EQ(gone.keys, typed.keys);
  EXPECT_EQ(gone.succ, (std::vector<std::uint32_t>{12, 11, 10, 9, 8, 7}));
  EXPECT_FALSE(gone.error.has_value());
}

TEST(OpRows, RunsThatBreakPartwayFailAtTheirFirstBadRow) {
  struct Case {
    std::string name;
    void (*alter)(Table&);
    std::string text;  // of the rows before the bad one
    LoadErrorKind error;
  };
  const std::vector<Case> cases = {
      {"value bytes run out", [](Table& t) { t.raw.resize(4); }, "abcd", LoadErrorKind::BadColumn},
      {"a value is not UTF-8", [](Table& t) { t.raw[2] = 0xff; }, "ab", LoadErrorKind::BadValue},
      {"object counter column ends", [](Table& t) { t.obj_ctr = {0x03, 0x01}; }, "abc",
       LoadErrorKind::BadValue},
      {"an unknown action follows", [](Table& t) { t.action = {0x04, 0x01, 0x02, 0x14}; }, "abcd",
       LoadErrorKind::UnknownAction},
      {"a successor count follows", [](Table& t) { t.succ_count = {0x05, 0x00, 0x01, 0x01}; },
       "abcde", LoadErrorKind::BadValue},
      {"a value of another length is not UTF-8",
       [](Table& t) {
         t.meta = {0x03, 0x16, 0x7f, 0x26, 0x01, 0x16};
         t.raw = {'a', 'b', 'c', 0xc3, 0x41, 'e', 'f'};
       },
       "abc", LoadErrorKind::BadValue},
      {"a value of another length runs out",
       [](Table& t) { t.meta = {0x03, 0x16, 0x7f, 0x46, 0x02, 0x16}; }, "abc",
       LoadErrorKind::BadColumn},
      {"an unknown successor actor follows",
       [](Table& t) {
         t.succ_count = {0x03, 0x00, 0x7f, 0x01};
         t.succ_actor = {0x7f, 0x01};
         t.succ_ctr = {0x7f, 0x09};
       },
       "abc", LoadErrorKind::DanglingReference},
      // Ids from 2^32 - 3 up: the fourth no longer fits.
      {"id counter passes 32 bits",
       [](Table& t) { t.id_ctr = {0x7f, 0xfd, 0xff, 0xff, 0xff, 0x0f, 0x05, 0x01}; }, "abc",
       LoadErrorKind::LimitExceeded},
      {"key counter passes 32 bits",
       [](Table& t) {
         t.key_actor = {0x06, 0x00};
         t.key_ctr = {0x7f, 0xfd, 0xff, 0xff, 0xff, 0x0f, 0x05, 0x01};
       },
       "abc", LoadErrorKind::LimitExceeded},
      // Keys 3, 2, 1, then 0 with an actor.
      {"key counter falls to zero",
       [](Table& t) {
         t.key_actor = {0x06, 0x00};
         t.key_ctr = {0x7f, 0x03, 0x05, 0x7f};
       },
       "abc", LoadErrorKind::BadValue},
      // The head of the sequence, then a key with no actor.
      {"head key followed by counters without actors",
       [](Table& t) { t.key_actor = {0x00, 0x06}; }, "a", LoadErrorKind::BadValue},
      {"head keys, then a counter without actor in the same literal",
       [](Table& t) {
         t.key_actor = {0x00, 0x06};
         t.key_ctr = {0x7d, 0x00, 0x00, 0x03};
       },
       "ab", LoadErrorKind::BadValue},
      // The run after a counter's run is looked at before the row that reads
      // it (here after the first row, keyed after element 5@0).
      {"the key counter's next run header is cut short",
       [](Table& t) {
         t.key_actor = {0x06, 0x00};
         t.key_ctr = {0x7f, 0x05, 0x85};
       },
       "a", LoadErrorKind::BadColumn},
      // The count 0xc0 0x00 is overlong, though it reads as a run of 64.
      {"a count of nulls that does not read, read as a run header",
       [](Table& t) {
         t.key_actor = {0x06, 0x00};
         t.key_ctr = {0x7f, 0x05, 0x00, 0xc0, 0x00, 0x05, 0x01};
       },
       "a", LoadErrorKind::BadColumn},
      {"the id counter is null after a jump",
       [](Table& t) { t.id_ctr = {0x03, 0x01, 0x7f, 0x07, 0x00, 0x01, 0x01, 0x01}; }, "abcd",
       LoadErrorKind::BadValue},
      // Rows keyed by one repeated string take no key counter, in a frame too.
      {"a string key with a counter, in a frame",
       [](Table& t) {
         t.key_str = {0x06, 0x01, 'k'};
         t.key_actor = {};
         t.key_ctr = {0x00, 0x03, 0x7f, 0x01};
       },
       "abc", LoadErrorKind::BadValue},
      {"a string key with a counter, after a run of nulls",
       [](Table& t) {
         t.key_str = {0x06, 0x01, 'k'};
         t.key_actor = {};
         t.key_ctr = {0x00, 0x01, 0x05, 0x01};
       },
       "a", LoadErrorKind::BadValue},
  };
  for (const Case& c : cases) {
    Table t;
    c.alter(t);
    const Read r = read_all(t);
    EXPECT_EQ(r.text, c.text) << c.name;
    EXPECT_EQ(r.error, c.error) << c.name;
  }
}

TEST(OpRows, RunsOfDeletedRowsFailAtTheirFirstBadSuccessor) {
  struct Case {
    std::string name;
    void (*alter)(Table&);
    std::size_t ref_limit;
    std::vector<std::uint32_t> succ;  // of the rows before the bad one
    LoadErrorKind error;
  };
  const std::vector<Case> cases = {
      {"successor counter falls to zero", [](Table& t) { t.succ_ctr = {0x7f, 0x03, 0x05, 0x7f}; },
       100, {3, 2, 1}, LoadErrorKind::BadValue},
      // From 2^32 - 3 up: the fourth no longer fits.
      {"successor counter passes 32 bits",
       [](Table& t) { t.succ_ctr = {0x7f, 0xfd, 0xff, 0xff, 0xff, 0x0f, 0x05, 0x01}; }, 100,
       {0xfffffffdu, 0xfffffffeu, 0xffffffffu}, LoadErrorKind::LimitExceeded},
      {"successor counter column ends", [](Table& t) { t.succ_ctr = {0x7f, 0x0c, 0x02, 0x7f}; },
       100, {12, 11, 10}, LoadErrorKind::BadValue},
      {"successor actor column ends", [](Table& t) { t.succ_actor = {0x04, 0x00}; }, 100,
       {12, 11, 10, 9}, LoadErrorKind::BadValue},
      {"successor actor unknown", [](Table& t) { t.succ_actor = {0x02, 0x00, 0x04, 0x01}; }, 100,
       {12, 11}, LoadErrorKind::DanglingReference},
      {"more successors than the limit", [](Table&) {}, 4, {12, 11, 10, 9},
       LoadErrorKind::LimitExceeded},
  };
  for (const Case& c : cases) {
    Table t = deleted();
    c.alter(t);
    const Read r = read_all(t, c.ref_limit);
    EXPECT_EQ(r.succ, c.succ) << c.name;
    EXPECT_EQ(r.error, c.error) << c.name;
  }
}

TEST(OpRows, DeletedRunsAreTakenWholeOnlyWhereEverySuccessorFits) {
  struct Case {
    std::string name;
    Bytes succ_ctr;
    std::optional<std::string> taken;  // of the four rows after the first two
    std::uint32_t next_succ;           // of the row read after the first two
  };
  const std::vector<Case> cases = {
      {"successors count down", {0x7f, 0x0c, 0x05, 0x7f}, "cdef", 0},
      {"successors count up", {0x7f, 0x07, 0x05, 0x01}, "cdef", 0},
      {"a successor counter would fall to zero", {0x7f, 0x04, 0x05, 0x7f}, std::nullopt, 2},
      {"a successor counter would pass 32 bits",
       {0x7f, 0xfd, 0xff, 0xff, 0xff, 0x0f, 0x05, 0x01}, std::nullopt, 0xffffffffu},
  };
  for (const Case& c : cases) {
    Table t = deleted();
    t.succ_ctr = c.succ_ctr;
    const std::vector<ColumnData> columns = columns_of(t);
    OpRows rows(columns, OpTable::Document);
    const std::vector<std::uint32_t> actors = {0};
    std::vector<OpIdRef> refs;
    // The first row inserts at the head; the run follows the second.
    ASSERT_TRUE(rows.next(actors, refs, 100).has_value()) << c.name;
    refs.clear();
    ASSERT_TRUE(rows.next(actors, refs, 100).has_value()) << c.name;
    const OpRows::SteadyRun run = rows.steady_run();
    EXPECT_TRUE(run.deleted && run.untouched) << c.name;
    EXPECT_EQ(run.rows, 4u) << c.name;
    EXPECT_EQ(run.ref.ctr, refs.at(0).ctr) << c.name;
    const auto taken = rows.take_steady(4);
    EXPECT_EQ(taken.has_value(), c.taken.has_value()) << c.name;
    if (taken && c.taken) {
      EXPECT_EQ(std::string(taken->begin(), taken->end()), *c.taken) << c.name;
      EXPECT_TRUE(rows.done()) << c.name;
      continue;
    }
    // Not taken, the run is still read row by row.
    refs.clear();
    ASSERT_TRUE(rows.next(actors, refs, 100).has_value()) << c.name;
    EXPECT_EQ(refs.at(0).ctr, c.next_succ) << c.name;
  }
}

}  // namespace
}  // namespace kova::automerge::detail
