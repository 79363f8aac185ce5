// A change of deletions is encoded straight into its chunk: it must hash byte
// for byte as the column writers encode it (start(), add_ops() and
// add_deletions() piece by piece, finish()), and the builder must refuse
// every change that is not of that shape, whatever the change before left in it.

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <random>
#include <span>
#include <string>
#include <vector>

#include "change_bytes.hpp"
#include "change_encoding.hpp"
#include "change_hash.hpp"
#include "deletion_change.hpp"

namespace kova::automerge::detail {
namespace {

constexpr std::uint8_t kDel = 3;
constexpr std::uint32_t k2to32less1 = 0xffffffffu;

using Ctr = std::uint32_t (*)(std::uint32_t);  // a counter of op i
using Who = std::uint32_t (*)(std::uint32_t);  // an actor of op i

struct Case {
  std::string name;
  std::uint32_t n;
  Ctr key = [](std::uint32_t i) { return 100 + i; };
  Who key_actor = [](std::uint32_t) { return 0u; };
  // The predecessor: the deleted element's own insertion unless told.
  Ctr pred = nullptr;
  Who pred_actor = nullptr;
  std::uint32_t actor = 0;  // the change's own
  std::uint32_t obj_actor = 0;
  std::size_t actor_count = 4;
  // From op runs_from on, the ops are handed over as runs of run_len (the
  // last one shorter), each cut skip ops into its run: counters must step
  // evenly within them.
  std::uint32_t runs_from = 0xffffffff, run_len = 0, skip = 0;
  bool listed = false;  // predecessors listed apart rather than flagged
  std::size_t deps = 1, message = 0, extra = 0;
};

// A change's ops as hash_ops() hands them over: one op (n == 0) or part of a run.
struct Piece {
  ChangeOp op;
  std::uint32_t skip = 0, n = 0, key_step = 0, pred_step = 0;
};

struct Change {
  std::vector<ChangeOp> singles;  // the ops handed over alone, in order
  std::vector<PredRef> preds;
  std::vector<Piece> pieces;      // a single's op is its index in singles
};

Change deletions(const Case& c) {
  Change out;
  const auto pred = [&](std::uint32_t i) { return c.pred != nullptr ? c.pred(i) : c.key(i); };
  const auto pred_actor = [&](std::uint32_t i) { return c.pred_actor != nullptr ? c.pred_actor(i) : c.key_actor(i); };
  const auto op = [&](std::uint32_t i) {
    return ChangeOp{.obj_ctr = 7, .key = c.key(i), .key_more = c.key_actor(i), .pred_begin = pred(i),
                    .pred_end = pred_actor(i), .obj_actor = static_cast<std::uint16_t>(c.obj_actor), .code = kDel,
                    .flags = kOpOnePred};
  };
  for (std::uint32_t i = 0; i < c.n;) {
    if (i < c.runs_from) {
      ChangeOp single = op(i++);
      if (c.listed) {
        out.preds.push_back({single.pred_begin, single.pred_end});
        single.pred_begin = static_cast<std::uint32_t>(out.preds.size() - 1);
        single.pred_end = single.pred_begin + 1;
        single.flags = 0;
      }
      out.pieces.push_back({.op = {.key = static_cast<std::uint32_t>(out.singles.size())}});
      out.singles.push_back(single);
      continue;
    }
    const std::uint32_t n = std::min(c.run_len, c.n - i);
    const std::uint32_t key_step = c.key(i + 1) - c.key(i), pred_step = pred(i + 1) - pred(i);
    ChangeOp first = op(i);
    first.key -= c.skip * key_step;
    first.pred_begin -= c.skip * pred_step;
    out.pieces.push_back({.op = first, .skip = c.skip, .n = n, .key_step = key_step, .pred_step = pred_step});
    i += n;
  }
  return out;
}

struct Hashed {
  Hash writers, deletions;
};

// With builder, which may hold what earlier changes left in it.
Hashed hash_both_ways(const Case& c, DeletionChangeBuilder& builder) {
  const auto table = testing::six_actors();
  const ChangeHeader h = testing::header(c.deps, c.actor, 500, c.message, c.extra);
  const Change change = deletions(c);
  ChangeHasher hasher{std::span(table).first(c.actor_count)};
  Hashed out;
  hasher.start(h.actor);
  builder.start(h.actor);
  bool taken = true;
  // Singles in a row go to the writers together, as rows.
  std::vector<std::uint32_t> order;
  for (std::size_t k = 0; k <= change.pieces.size(); ++k) {
    if (k < change.pieces.size() && change.pieces[k].n == 0) {
      order.push_back(change.pieces[k].op.key);
      taken = taken && builder.take(change.singles[order.back()], change.preds);
      continue;
    }
    hasher.add_ops(order, change.singles, change.preds, {});
    order.clear();
    if (k == change.pieces.size()) break;
    const Piece& p = change.pieces[k];
    hasher.add_deletions(p.op, p.skip, p.n, p.key_step, p.pred_step);
    taken = taken && builder.take_run(p.op, p.skip, p.n, p.key_step, p.pred_step);
  }
  out.writers = hasher.finish(h);
  EXPECT_TRUE(taken) << c.name;
  out.deletions = hasher.hash_deletions(h, builder.change());
  return out;
}

Hashed hash_both_ways(const Case& c) {
  DeletionChangeBuilder builder;
  return hash_both_ways(c, builder);
}

TEST(DeletionChange, HashesAsTheWritersEncodeIt) {
  const Ctr down = [](std::uint32_t i) { return 5000 - i; };
  const Ctr scattered = [](std::uint32_t i) { return 100 + i * 37 % 101; };
  const Ctr pairs = [](std::uint32_t i) { return 100 + i / 2 * 5 + i % 2; };
  const Ctr top = [](std::uint32_t i) { return k2to32less1 - 70 + i; };
  const Ctr wraps = [](std::uint32_t i) { return k2to32less1 - 2 + i; };  // past 2^32 - 1 to 0
  const Ctr from_top = [](std::uint32_t i) { return k2to32less1 - i; };
  const Who three = [](std::uint32_t i) { return i % 3 + 1; };
  const Who by_tens = [](std::uint32_t i) { return i / 10 % 4; };
  const std::vector<Case> cases = {
      {.name = "one op", .n = 1},
      {.name = "two ops", .n = 2},
      {.name = "63 ops", .n = 63},
      {.name = "64 ops", .n = 64},
      {.name = "65 ops", .n = 65},
      {.name = "128 ops", .n = 128},
      {.name = "3,000 ops", .n = 3000},
      {.name = "counters down", .n = 65, .key = down},
      {.name = "counters scattered", .n = 128, .key = scattered},
      {.name = "counters in pairs", .n = 65, .key = pairs},
      {.name = "one element again and again", .n = 70, .key = [](std::uint32_t) { return 9u; }},
      {.name = "counters up to 2^32 - 1", .n = 71, .key = top},
      {.name = "counters down from 2^32 - 1", .n = 66, .key = from_top},
      {.name = "counters far apart", .n = 64, .key = [](std::uint32_t i) { return i % 2 != 0 ? k2to32less1 : 1u; }},
      {.name = "another actor's elements", .n = 5, .key_actor = [](std::uint32_t) { return 2u; }},
      {.name = "three others' elements", .n = 65, .key_actor = three},
      {.name = "actors out of table order", .n = 40, .key_actor = by_tens, .actor = 2, .obj_actor = 3},
      {.name = "another actor's object", .n = 3, .obj_actor = 1},
      {.name = "a one-actor table", .n = 65, .key = scattered, .actor_count = 1},
      {.name = "predecessors apart from the elements", .n = 65, .key = scattered,
       .pred = [](std::uint32_t i) { return 700 + i * 3; }, .pred_actor = [](std::uint32_t i) { return 3 - i % 2; },
       .actor = 1},
      // Elements one after another whose predecessors step by one, then by two.
      {.name = "predecessors stepping otherwise than the elements", .n = 65,
       .pred = [](std::uint32_t i) { return 700 + i + (i > 30 ? i - 30 : 0); }},
      {.name = "elements stepping otherwise than the predecessors", .n = 65, .key = pairs,
       .pred = [](std::uint32_t i) { return 700 - i; }, .pred_actor = [](std::uint32_t) { return 1u; }},
      {.name = "predecessors listed apart", .n = 64, .key = pairs, .key_actor = three, .listed = true},
      {.name = "one predecessor listed apart", .n = 1, .listed = true},
      {.name = "a run", .n = 6, .runs_from = 0, .run_len = 6},
      {.name = "a run down", .n = 200, .key = down, .runs_from = 0, .run_len = 200},
      {.name = "a run cut into", .n = 70, .runs_from = 0, .run_len = 100, .skip = 5},
      {.name = "a run of one", .n = 1, .runs_from = 0, .run_len = 1, .skip = 2},
      {.name = "ops, then runs of two", .n = 67, .key = down, .runs_from = 3, .run_len = 2},
      {.name = "ops, then runs of 64", .n = 260, .runs_from = 1, .run_len = 64, .skip = 1},
      {.name = "runs of another actor", .n = 90, .key_actor = [](std::uint32_t) { return 3u; }, .runs_from = 0,
       .run_len = 30},
      {.name = "a run up to 2^32 - 1", .n = 71, .key = top, .runs_from = 0, .run_len = 71},
      {.name = "a run past 2^32 - 1, then ops", .n = 9, .key = wraps, .runs_from = 0, .run_len = 6},
      {.name = "a run up to 2^32 - 1, then an op", .n = 72, .key = top, .runs_from = 0, .run_len = 71},
      {.name = "runs down from 2^32 - 1", .n = 66, .key = from_top, .runs_from = 0, .run_len = 20},
      {.name = "runs whose predecessors step otherwise", .n = 50, .pred = [](std::uint32_t i) { return 900 - 2 * i; },
       .pred_actor = [](std::uint32_t) { return 1u; }, .runs_from = 0, .run_len = 25},
      {.name = "no dependency, a message and extra bytes", .n = 5, .deps = 0, .message = 20, .extra = 3},
      {.name = "two dependencies", .n = 5, .runs_from = 2, .run_len = 3, .deps = 2},
  };
  for (const Case& c : cases) {
    const Hashed h = hash_both_ways(c);
    EXPECT_EQ(h.deletions, h.writers) << c.name;
  }
}

TEST(DeletionChange, RefusesOtherShapes) {
  const ChangeOp del{.obj_ctr = 7, .key = 11, .pred_begin = 11, .obj_actor = 0, .code = kDel, .flags = kOpOnePred};
  const auto with = [&](auto f) {
    ChangeOp op = del;
    f(op);
    return op;
  };
  const std::vector<PredRef> preds = {{11, 0}, {12, 1}};
  struct Refused {
    std::string name;
    ChangeOp second;
    bool as_run = false;
  };
  const std::vector<Refused> cases = {
      {"an insertion", with([](ChangeOp& o) { o.flags = kOpInsert; })},
      {"an insertion with a predecessor", with([](ChangeOp& o) { o.flags |= kOpInsert; })},
      {"a map key", with([](ChangeOp& o) { o.flags |= kOpMapKey; })},
      {"an expanding op", with([](ChangeOp& o) { o.flags |= kOpExpand; })},
      {"a mark name", with([](ChangeOp& o) { o.flags |= kOpMarkName; })},
      {"the head", with([](ChangeOp& o) { o.key = 0; })},
      {"a value", with([](ChangeOp& o) { o.value_len = 1; })},
      {"no predecessor", with([](ChangeOp& o) { o.flags = 0; o.pred_begin = o.pred_end = 0; })},
      {"two predecessors listed", with([](ChangeOp& o) { o.flags = 0; o.pred_begin = 0; o.pred_end = 2; })},
      {"another object", with([](ChangeOp& o) { o.obj_ctr = 8; })},
      {"another object's actor", with([](ChangeOp& o) { o.obj_actor = 1; })},
      {"another action", with([](ChangeOp& o) { o.code = 1; })},
      {"a run of another object", with([](ChangeOp& o) { o.obj_ctr = 8; }), true},
      {"a run at the root", with([](ChangeOp& o) { o.obj_ctr = 0; }), true},
      {"a fifth actor", with([](ChangeOp& o) { o.key_more = 5; })},
      {"a fifth actor's predecessor", with([](ChangeOp& o) { o.pred_end = 5; })},
      {"a run of a fifth actor", with([](ChangeOp& o) { o.key_more = 5; }), true},
  };
  for (const Refused& c : cases) {
    DeletionChangeBuilder builder;
    builder.start(0);
    // Three other actors named: room for none more.
    const bool first = builder.take(with([](ChangeOp& o) { o.key_more = 1; o.pred_end = 2; }), preds) &&
                       builder.take(with([](ChangeOp& o) { o.key_more = 3; }), preds);
    EXPECT_TRUE(first) << c.name;
    const bool taken = c.as_run ? builder.take_run(c.second, 1, 3, 1, 1) : builder.take(c.second, preds);
    EXPECT_FALSE(taken) << c.name;
  }
  DeletionChangeBuilder builder;
  builder.start(0);
  EXPECT_FALSE(builder.take(with([](ChangeOp& o) { o.obj_ctr = 0; }), preds)) << "an op at the root";
}

// DocChanges keeps one builder: nothing a change left in it, taken or given
// up on halfway, may reach the next change.
TEST(DeletionChange, OneBuilderAcrossChanges) {
  const Case before{.name = "a change before", .n = 9, .key = [](std::uint32_t i) { return 300 - 2 * i; },
                    .key_actor = [](std::uint32_t i) { return i % 2 * 3; }, .actor = 1, .runs_from = 4, .run_len = 3};
  const Case after{.name = "a change after", .n = 66, .key = [](std::uint32_t i) { return 40 + i; },
                   .key_actor = [](std::uint32_t) { return 2u; }, .runs_from = 30, .run_len = 20};
  const ChangeOp del{.obj_ctr = 7, .key = 11, .key_more = 1, .pred_begin = 11, .pred_end = 1, .code = kDel,
                     .flags = kOpOnePred};
  const auto with = [&](auto f) {
    ChangeOp op = del;
    f(op);
    return op;
  };
  struct GivenUp {
    std::string name;
    std::vector<Piece> pieces;  // the last is refused
  };
  const std::vector<GivenUp> cases = {
      {"at the first op", {{with([](ChangeOp& o) { o.flags = kOpInsert; })}}},
      {"at a first run", {{with([](ChangeOp& o) { o.obj_ctr = 0; }), 0, 4, 1, 1}}},
      {"at the third op", {{del}, {del}, {with([](ChangeOp& o) { o.code = 1; })}}},
      {"in a run", {{del}, {del, 2, 5, 1, 1}, {with([](ChangeOp& o) { o.obj_actor = 1; }), 0, 4, 1, 1}}},
      {"after three other actors", {{with([](ChangeOp& o) { o.key_more = 4; })}, {del, 0, 3, 1, 1},
                                    {with([](ChangeOp& o) { o.pred_end = 3; })}, {with([](ChangeOp& o) { o.pred_end = 5; })}}},
  };
  const std::vector<PredRef> preds;
  for (const GivenUp& c : cases) {
    DeletionChangeBuilder builder;
    const Hashed first = hash_both_ways(before, builder);
    EXPECT_EQ(first.deletions, first.writers) << c.name;
    builder.start(0);
    for (std::size_t i = 0; i < c.pieces.size(); ++i) {
      const Piece& p = c.pieces[i];
      const bool taken = p.n == 0 ? builder.take(p.op, preds)
                                  : builder.take_run(p.op, p.skip, p.n, p.key_step, p.pred_step);
      EXPECT_EQ(taken, i + 1 < c.pieces.size()) << c.name << " " << i;
    }
    const Hashed next = hash_both_ways(after, builder);
    EXPECT_EQ(next.deletions, next.writers) << c.name;
  }
}

// A hostile change has one piece per op: the room it took is not kept for
// the rest of the load.
TEST(DeletionChange, HugeChangeRoomIsGivenBack) {
  constexpr std::uint32_t kOps = 300000;
  DeletionChangeBuilder builder;
  builder.start(0);
  bool taken = true;
  for (std::uint32_t i = 0; i < kOps; ++i) {
    // Elements whose counters never step alike.
    const std::uint32_t key = 1 + i * (i % 2 + 2);
    const ChangeOp op{.obj_ctr = 7, .key = key, .pred_begin = key, .code = kDel, .flags = kOpOnePred};
    taken = taken && builder.take(op, {});
  }
  EXPECT_TRUE(taken);
  EXPECT_GT(builder.kept_bytes(), std::size_t{kOps} * sizeof(DeletionPiece) / 2);
  builder.start(0);
  EXPECT_LE(builder.kept_bytes(), std::size_t{2} << 20);
  const Hashed next = hash_both_ways({.name = "after", .n = 70, .key = [](std::uint32_t i) { return 9 + i * i; }},
                                     builder);
  EXPECT_EQ(next.deletions, next.writers);
}

// Random changes of deletions, with counters and steps at the edges of 32
// and 64 bits, runs cut into and long runs, and up to six actors, hashed
// both ways from a fixed seed; the room made for the columns must hold them.
class RandomDeletions {
 public:
  std::uint32_t below(std::uint64_t n) { return static_cast<std::uint32_t>(rng_() % n); }
  std::uint32_t counter() {
    static constexpr std::array<std::uint32_t, 10> edges = {
        1, 2, 3, 0x3fffffffu, 0x40000000u, 0x7fffffffu, 0x80000000u, 0x80000001u, 0xfffffffeu, 0xffffffffu};
    return below(3) == 0 ? 1 + below(0xfffffffeu) : edges[below(edges.size())];
  }
  std::uint32_t step() {
    static constexpr std::array<std::uint32_t, 7> edges = {1, 0xffffffffu, 0x80000000u, 0x7fffffffu,
                                                           2, 0xfffffffeu, 0x80000001u};
    return below(4) == 0 ? static_cast<std::uint32_t>(rng_()) : edges[below(edges.size())];
  }

 private:
  std::mt19937_64 rng_{20261214};
};

TEST(DeletionChange, RandomChangesHashAsTheWritersEncodeThem) {
  RandomDeletions r;
  const auto table = testing::six_actors();
  DeletionChangeBuilder builder;
  std::size_t same = 0;
  for (int change = 0; change < 20'000; ++change) {
    const auto actors = std::span(table).first(1 + r.below(6));
    ChangeHasher hasher(actors);
    const std::uint32_t own = r.below(actors.size());
    const ChangeHeader h{.actor = own, .seq = 1, .start_op = 5};
    hasher.start(own);
    builder.start(own);
    std::vector<ChangeOp> singles;
    std::vector<PredRef> preds;
    const ChangeOp base{.obj_ctr = r.below(2) != 0 ? 7 : r.counter(),
                        .obj_actor = static_cast<std::uint16_t>(r.below(actors.size())),
                        .code = kDel,
                        .flags = kOpOnePred};
    std::uint32_t key = r.counter(), pred = r.counter(), key_step = r.step(), pred_step = r.step();
    std::uint64_t ops = 0;
    bool taken = true;
    for (std::uint32_t k = 0, pieces = 1 + r.below(r.below(2) != 0 ? 6 : 60); k < pieces; ++k) {
      ChangeOp op = base;
      op.key_more = r.below(4) != 0 ? 0 : r.below(actors.size());
      op.pred_end = r.below(4) != 0 ? op.key_more : r.below(actors.size());
      if (r.below(3) != 0) {
        if (r.below(2) != 0) key_step = r.step();
        if (r.below(2) != 0) pred_step = r.step();
      }
      const std::uint32_t next_key = r.below(2) != 0 ? key + key_step : r.counter();
      const std::uint32_t next_pred = r.below(2) != 0 ? pred + pred_step : r.counter();
      if (r.below(3) != 0) {
        op.key = next_key == 0 ? 1 : next_key;
        op.pred_begin = next_pred;
        if (r.below(4) == 0) {
          preds.push_back({op.pred_begin, op.pred_end});
          op.flags = 0;
          op.pred_begin = static_cast<std::uint32_t>(preds.size() - 1);
          op.pred_end = op.pred_begin + 1;
        }
        singles.push_back(op);
        const std::uint32_t at = static_cast<std::uint32_t>(singles.size() - 1);
        hasher.add_ops(std::span(&at, 1), singles, preds, {});
        taken = taken && builder.take(singles.back(), preds);
        key = op.key;
        pred = next_pred;
        ++ops;
        continue;
      }
      std::uint32_t n = r.below(8) == 0 ? 1u << (20 + r.below(10)) : 1 + r.below(r.below(2) != 0 ? 3 : 50);
      if (ops + n >= 0xf0000000u) n = 1;
      const std::uint32_t skip = r.below(3) != 0 ? 0 : r.below(5);
      key_step = r.below(2) != 0 ? key_step : r.step();
      pred_step = r.below(3) != 0 ? r.step() : pred_step;
      if (pred_step == 0) pred_step = 1;
      op.key = next_key - skip * key_step;
      op.pred_begin = next_pred - skip * pred_step;
      hasher.add_deletions(op, skip, n, key_step, pred_step);
      taken = taken && builder.take_run(op, skip, n, key_step, pred_step);
      key = next_key + (n - 1) * key_step;
      pred = next_pred + (n - 1) * pred_step;
      ops += n;
    }
    const Hash writers = hasher.finish(h);
    if (!taken) continue;
    const DeletionChange c = builder.change();
    // Slack past the room, so that a write past it is reported rather than
    // corrupting the heap.
    const std::size_t bound = deletion_columns_bound(c);
    std::vector<std::uint8_t> room(bound + 4096);
    ASSERT_LE(static_cast<std::size_t>(write_deletion_columns(room.data(), c) - room.data()), bound)
        << "change " << change;
    ASSERT_EQ(hasher.hash_deletions(h, c), writers) << "change " << change;
    ++same;
  }
  // Most are taken: refusals come from more than three other actors.
  EXPECT_GT(same, 15'000u);
}

// Room is made for the widest encoding of each piece: a change of more
// pieces than the cap goes to the column writers instead.
TEST(DeletionChange, MorePiecesThanTheCapAreRefused) {
  DeletionChangeBuilder builder;
  builder.start(0);
  // Counters that never step alike: each piece holds two ops, the second
  // setting its step.
  std::uint32_t i = 0;
  const std::uint32_t most = 3 * encoding::kMaxDirectPieces;
  for (; i < most; ++i) {
    const std::uint32_t key = 1 + i * (i % 2 + 2);
    if (!builder.take({.obj_ctr = 7, .key = key, .pred_begin = key, .code = kDel, .flags = kOpOnePred}, {}))
      break;
  }
  EXPECT_EQ(i, 2 * encoding::kMaxDirectPieces);
  EXPECT_EQ(builder.change().pieces.size(), encoding::kMaxDirectPieces);
}

// The room made for a change's columns must hold the widest pieces, yet stay
// near what they take.
TEST(DeletionChange, ColumnsBoundHoldsTheWidestPieces) {
  DeletionChangeBuilder builder;
  builder.start(0);
  // Counters that jump across the whole range, runs that step far, three
  // other actors in turn.
  bool taken = true;
  for (std::uint32_t i = 0; i < 3000; ++i) {
    const std::uint32_t ctr = i % 2 != 0 ? k2to32less1 - i : i + 1;
    const ChangeOp op{.obj_ctr = k2to32less1, .key = ctr, .key_more = i % 4, .pred_begin = k2to32less1 - ctr + 1,
                      .pred_end = 3 - i % 4, .obj_actor = 2, .code = kDel, .flags = kOpOnePred};
    taken = taken && (i % 3 == 0 ? builder.take_run(op, 7, 1000, 0x80000000u, 0x7fffffff)
                                 : builder.take(op, {}));
  }
  ASSERT_TRUE(taken);
  const DeletionChange change = builder.change();
  const std::size_t bound = deletion_columns_bound(change);
  std::vector<std::uint8_t> out(2 * bound, 0xa5);
  const auto written = static_cast<std::size_t>(write_deletion_columns(out.data(), change) - out.data());
  EXPECT_LE(written, bound);
  EXPECT_TRUE(std::all_of(out.begin() + static_cast<std::ptrdiff_t>(bound), out.end(),
                          [](std::uint8_t b) { return b == 0xa5; }));
  EXPECT_LE(bound, 2 * written);
}

}  // namespace
}  // namespace kova::automerge::detail
