// The hasher's short paths must encode a change byte for byte as its column
// writers do: each case is hashed both ways, the short path through hash()
// and the writers through start(), add_ops() and finish().

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <string>
#include <vector>

#include "change_bytes.hpp"
#include "change_hash.hpp"
#include "kova/common/sha256.hpp"

namespace kova::automerge::detail {
namespace {

constexpr std::uint8_t kSet = 1, kDel = 3, kMark = 7, kStr = 6 << 3, kInt = 4 << 3;

struct Case {
  std::string name;
  ChangeOp op;
  std::vector<PredRef> preds{};  // the op's, unless it holds one itself
  std::uint32_t actor = 0;       // the change's own
  std::size_t actor_count = 4;   // of the chunk's table
  std::size_t deps = 1;
  std::size_t message = 0;
  std::size_t extra = 0;
};

Hash hash_both_ways(const Case& c, bool writers) {
  const auto& text = testing::letters();
  const auto table = testing::six_actors();
  // The op is the second of three, so that its index matters.
  const std::array<ChangeOp, 3> ops = {ChangeOp{}, c.op, ChangeOp{}};
  const std::array<MarkName, 2> marks = {MarkName{0, 3, 5}, MarkName{1, 10, 4}};
  const OpBytes bytes{.keys = text.data(), .values = text.data() + 40, .mark_names = text.data() + 100, .marks = marks};
  const ChangeHeader h = testing::header(c.deps, c.actor, 12, c.message, c.extra);
  ChangeHasher hasher{std::span(table).first(c.actor_count)};
  const std::uint32_t order = 1;
  if (!writers) return hasher.hash(h, {&order, 1}, ops, c.preds, bytes);
  hasher.start(h.actor);
  hasher.add_ops({&order, 1}, ops, c.preds, bytes);
  return hasher.finish(h);
}

TEST(ChangePaths, OneOpAsTheWritersEncodeIt) {
  const ChangeOp ch{.obj_ctr = 1, .key = 7, .value = 2, .value_len = 1, .code = kStr | kSet, .flags = kOpInsert};
  const auto with = [](ChangeOp op, auto f) {
    f(op);
    return op;
  };
  const auto one_pred = [](std::uint32_t ctr, std::uint32_t actor) {
    return [=](ChangeOp& o) {
      o.pred_begin = ctr;
      o.pred_end = actor;
      o.flags |= kOpOnePred;
    };
  };
  const std::vector<Case> cases = {
      {"a character typed after an element", ch},
      {"a character at the head", with(ch, [](ChangeOp& o) { o.key = 0; })},
      {"a character of five bytes", with(ch, [](ChangeOp& o) { o.value_len = 5; })},
      {"a value of 40 bytes", with(ch, [](ChangeOp& o) { o.value_len = 40; })},
      {"no value", with(ch, [](ChangeOp& o) { o.value_len = 0; o.code = kSet; })},
      {"a key at the root map",
       ChangeOp{.key = 4, .key_more = 3, .value = 1, .value_len = 2, .code = kInt | kSet, .flags = kOpMapKey}},
      {"an empty map key", ChangeOp{.key = 4, .key_more = 0, .code = kSet, .flags = kOpMapKey}},
      {"a large object counter and key", with(ch, [](ChangeOp& o) { o.obj_ctr = 300000; o.key = 1u << 31; })},
      // 100 is one byte unsigned but two signed: the counters' deltas are signed.
      {"a key counter of 100", with(ch, [](ChangeOp& o) { o.key = 100; })},
      {"a predecessor counter of 100", with(ch, [&](ChangeOp& o) { o.code = kDel; o.flags = 0; one_pred(100, 2)(o); })},
      {"a deletion of its own op", with(ch, [&](ChangeOp& o) { o.code = kDel; o.value_len = 0; o.flags = 0; one_pred(7, 0)(o); })},
      {"a deletion of another's op", with(ch, [&](ChangeOp& o) { o.code = kDel; o.flags = 0; one_pred(9, 2)(o); })},
      {"a predecessor listed apart", with(ch, [](ChangeOp& o) { o.flags = 0; o.pred_begin = 1; o.pred_end = 2; }),
       {{5, 0}, {6, 3}}},
      {"two predecessors", with(ch, [](ChangeOp& o) { o.flags = 0; o.pred_begin = 0; o.pred_end = 2; }),
       {{5, 3}, {6, 1}}},
      {"object, key and predecessor of three other actors, out of table order",
       with(ch, [&](ChangeOp& o) { o.obj_actor = 3; o.key_more = 2; o.flags = 0; one_pred(4, 1)(o); })},
      {"object and predecessor of one other actor, key of the own",
       with(ch, [&](ChangeOp& o) { o.obj_actor = 2; o.key_more = 1; o.flags = 0; one_pred(4, 2)(o); }), {}, 1},
      {"the own actor not first in the table",
       with(ch, [&](ChangeOp& o) { o.obj_actor = 2; o.key_more = 0; o.flags = 0; one_pred(4, 2)(o); }), {}, 2},
      {"a one-actor table", ch, {}, 0, 1},
      {"a mark with its name", ChangeOp{.obj_ctr = 1, .key = 3, .code = kMark, .flags = kOpMarkName}},
      {"an expanding mark", ChangeOp{.obj_ctr = 1, .key = 3, .code = kMark, .flags = kOpMarkName | kOpExpand}},
      {"no dependency, a message and extra bytes", ch, {}, 0, 4, 0, 20, 3},
      {"two dependencies", ch, {}, 0, 4, 2},
  };
  for (const Case& c : cases)
    EXPECT_EQ(hash_both_ways(c, false), hash_both_ways(c, true)) << c.name;
}

void append_uleb(std::vector<std::uint8_t>& out, std::size_t v) {
  for (; v >= 0x80; v >>= 7) out.push_back(static_cast<std::uint8_t>(v | 0x80));
  out.push_back(static_cast<std::uint8_t>(v));
}

TEST(ChangePaths, ChunkHeadAtEachLengthOfTheBodysLength) {
  // A change without ops whose message puts the body's length on both sides
  // of each edge of its LEB128 up to four bytes (128, 16 KiB, 2 MiB), hashed
  // against the chunk built here byte by byte.
  const auto table = testing::six_actors();
  ChangeHasher hasher{std::span(table).first(1)};
  std::vector<std::size_t> body_lens;
  for (const std::size_t edge : {std::size_t{128}, std::size_t{1} << 14, std::size_t{1} << 21}) {
    for (std::size_t message_len = edge - 30; message_len < edge - 20; ++message_len) {
      const std::vector<std::uint8_t> message(message_len, 'm');
      std::vector<std::uint8_t> body;
      body.reserve(message_len + 64);
      body.push_back(0);   // no deps
      body.push_back(16);  // the actor's length
      body.insert(body.end(), table[0].begin(), table[0].end());
      for (const std::uint8_t b : {3, 1, 0x7b}) body.push_back(b);  // seq 3, start op 1, time -5
      append_uleb(body, message_len);
      body.insert(body.end(), message.begin(), message.end());
      body.push_back(0);  // no other actors
      body.push_back(0);  // no columns
      std::vector<std::uint8_t> chunk = {1};
      append_uleb(chunk, body.size());
      chunk.insert(chunk.end(), body.begin(), body.end());
      const ChangeHeader h{.actor = 0, .seq = 3, .start_op = 1, .time = -5, .message = message};
      EXPECT_EQ(hasher.hash(h, {}, {}, {}, {}), common::sha256(chunk).value()) << body.size();
      body_lens.push_back(body.size());
    }
  }
  for (const std::size_t edge : {std::size_t{128}, std::size_t{1} << 14, std::size_t{1} << 21}) {
    EXPECT_NE(std::find(body_lens.begin(), body_lens.end(), edge - 1), body_lens.end()) << edge;
    EXPECT_NE(std::find(body_lens.begin(), body_lens.end(), edge), body_lens.end()) << edge;
  }
}

}  // namespace
}  // namespace kova::automerge::detail
