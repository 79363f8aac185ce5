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
  Bytes id_actor = {0x06, 0x00};
  Bytes id_ctr = {0x06, 0x01};                   // 1 to 6
  Bytes insert = {0x00, 0x06};
  Bytes action = {0x06, 0x01};                   // set
  Bytes meta = {0x06, 0x16};                     // one-byte strings
  Bytes raw = {'a', 'b', 'c', 'd', 'e', 'f'};
  Bytes succ_count = {0x06, 0x00};
};

struct Read {
  std::string text;
  std::vector<std::uint32_t> ids, keys;
  std::optional<LoadErrorKind> error;
};

Read read_all(const Table& t) {
  const std::vector<std::pair<std::uint32_t, const Bytes*>> specs = {
      {op_col::kObjActor, &t.obj_actor}, {op_col::kObjCtr, &t.obj_ctr},
      {op_col::kKeyActor, &t.key_actor}, {op_col::kKeyCtr, &t.key_ctr},
      {op_col::kIdActor, &t.id_actor},   {op_col::kIdCtr, &t.id_ctr},
      {op_col::kInsertion, &t.insert},   {op_col::kAction, &t.action},
      {op_col::kValueMeta, &t.meta},     {op_col::kValue, &t.raw},
      {op_col::kSuccCount, &t.succ_count}};
  std::vector<ColumnData> columns;
  for (const auto& [spec, bytes] : specs) columns.push_back({spec, ArenaSpan{*bytes, 0}});
  OpRows rows(columns, OpTable::Document);
  const std::vector<std::uint32_t> actors = {0};
  std::vector<OpIdRef> refs;
  Read out;
  while (!rows.done()) {
    auto op = rows.next(actors, refs, 100);
    if (!op) {
      out.error = op.error();
      break;
    }
    EXPECT_EQ(op->obj_ctr, 1u);
    EXPECT_NE(op->flags & kInsert, 0);
    out.ids.push_back(op->id_ctr);
    out.keys.push_back(op->key_a);
    out.text.append(rows.extra().value.begin(), rows.extra().value.end());
  }
  EXPECT_TRUE(refs.empty());
  return out;
}

TEST(OpRows, RunsOfRowsReadRowByRow) {
  const Read typed = read_all(Table{});
  EXPECT_EQ(typed.text, "abcdef");
  EXPECT_EQ(typed.ids, (std::vector<std::uint32_t>{1, 2, 3, 4, 5, 6}));
  EXPECT_EQ(typed.keys, (std::vector<std::uint32_t>{0, 1, 2, 3, 4, 5}));
  EXPECT_FALSE(typed.error.has_value());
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
  };
  for (const Case& c : cases) {
    Table t;
    c.alter(t);
    const Read r = read_all(t);
    EXPECT_EQ(r.text, c.text) << c.name;
    EXPECT_EQ(r.error, c.error) << c.name;
  }
}

}  // namespace
}  // namespace kova::automerge::detail
