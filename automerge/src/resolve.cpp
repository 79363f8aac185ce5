/*
 * Turns the loaded op array into queryable objects in a fixed order. Actors are ranked by their
 * bytes, and an OpIndex is built for lookups by id. Successor pairs become flags and increment
 * pairs, each object run gets its object number, and element keys are checked and rewritten to op
 * numbers. Finally, each object records where its ops lie. The index lives only for the steps that
 * look up ids, and succ, key_actors and obj_runs are emptied once used.
 */
#include "resolve.hpp"

#include <algorithm>
#include <numeric>

namespace kova::automerge::detail {
namespace {

void rank_actors(Document::State& st) {
  std::vector<std::uint32_t> order(st.actors.size());
  std::iota(order.begin(), order.end(), 0u);
  // actor_rank[a] is actor a's position in byte order; actors with bytes "b" and "a" get ranks 1
  // and 0.
  std::sort(order.begin(), order.end(), [&](std::uint32_t a, std::uint32_t b) {
    return std::lexicographical_compare(st.actors[a].begin(), st.actors[a].end(),
                                        st.actors[b].begin(), st.actors[b].end());
  });
  st.actor_rank.assign(st.actors.size(), 0);
  for (std::uint32_t r = 0; r < order.size(); ++r) st.actor_rank[order[r]] = r;
}

void mark_successors(Document::State& st, const OpIndex& index) {
  for (const SuccPair& p : st.succ) {
    const std::uint32_t target = index.find(p.target.ctr, p.target.actor);
    // A pair whose target is not stored is dropped.
    if (target == kNone) continue;
    const std::uint32_t succ = index.find(p.succ.ctr, p.succ.actor);
    // Successors that are not stored (deletions in documents) hide the target.
    const bool inc = succ != kNone && action_of(st.ops[succ]) == static_cast<std::uint8_t>(Action::Inc);
    // Every successor sets kHasSucc, but increments are listed rather than setting kHasNonIncSucc,
    // so op_visible keeps a counter that has only increments.
    st.ops[target].flags |= kHasSucc;
    if (inc)
      st.inc_succ.emplace_back(target, succ);
    else
      st.ops[target].flags |= kHasNonIncSucc;
  }
  st.succ = {};
  // The sort lets get_root search by counter op; unique drops a pair that was recorded twice.
  std::sort(st.inc_succ.begin(), st.inc_succ.end());
  st.inc_succ.erase(std::unique(st.inc_succ.begin(), st.inc_succ.end()), st.inc_succ.end());
}

ObjectType object_type(std::uint8_t action) noexcept {
  switch (static_cast<Action>(action)) {
    case Action::MakeList: return ObjectType::List;
    case Action::MakeText: return ObjectType::Text;
    case Action::MakeTable: return ObjectType::Table;
    default: return ObjectType::Map;
  }
}

bool is_sequence(ObjectType t) noexcept { return t == ObjectType::List || t == ObjectType::Text; }

// The run holding an op.
const ObjRun& run_of(const Document::State& st, std::uint32_t op) noexcept {
  auto it = std::upper_bound(st.obj_runs.begin(), st.obj_runs.end(), op,
                             [](std::uint32_t o, const ObjRun& r) { return o < r.first_op; });
  return *(it - 1);
}

// Numbers the objects and gives each run of ops its object number.
Decoded<void> resolve_objects(Document::State& st, const OpIndex& index) {
  st.objects.clear();
  st.objects.push_back({ObjectType::Map, kNone});
  const auto n = static_cast<std::uint32_t>(st.ops.size());
  for (std::uint32_t i = 0; i < n; ++i)
    if ((st.ops[i].flags & kDead) == 0 && makes_object(action_of(st.ops[i]))) {
      const bool fast = st.ops[i].id_ctr == st.fast_object.ctr && st.ops[i].id_actor == st.fast_object.actor;
      st.objects.push_back({object_type(action_of(st.ops[i])), i, 0, 0, fast});
    }
  // Objects ascend by make op, so a binary search finds an object's number.
  const auto object_of = [&](std::uint32_t make) -> std::uint32_t {
    auto it = std::lower_bound(st.objects.begin() + 1, st.objects.end(), make,
                               [](const ObjectInfo& o, std::uint32_t m) { return o.make_op < m; });
    return it != st.objects.end() && it->make_op == make
               ? static_cast<std::uint32_t>(it - st.objects.begin())
               : kNone;
  };
  for (ObjRun& run : st.obj_runs) {
    // Root runs take object 0 without a lookup.
    if (run.obj.ctr == 0) {
      run.object = 0;  // the root
      continue;
    }
    const std::uint32_t make = index.find(run.obj.ctr, run.obj.actor);
    run.object = make == kNone ? kNone : object_of(make);
    // A run fails when its object id names no stored op or names an op that makes no object.
    if (run.object == kNone) return std::unexpected(LoadErrorKind::DanglingReference);
  }
  return {};
}

// Checks that keys suit their object (strings in maps, elements of the same
// sequence in lists and text) and rewrites element keys to op numbers.
Decoded<void> resolve_keys(Document::State& st, const OpIndex& index) {
  const auto n = static_cast<std::uint32_t>(st.ops.size());
  for (std::size_t r = 0; r < st.obj_runs.size(); ++r) {
    const std::uint32_t object = st.obj_runs[r].object;
    const bool seq = is_sequence(st.objects[object].type);
    const std::uint32_t end = r + 1 < st.obj_runs.size() ? st.obj_runs[r + 1].first_op : n;
    std::uint32_t last_insert = kNone;  // most element keys name the element stored just before
    for (std::uint32_t i = st.obj_runs[r].first_op; i < end; ++i) {
      Op& op = st.ops[i];
      const bool str = (op.flags & kKeyStr) != 0;
      // A sequence needs element keys and a map needs string keys, so a mismatch either way is
      // BadValue; so is an insert flag on a map op.
      if (seq == str) return std::unexpected(LoadErrorKind::BadValue);
      if (!seq) {
        if ((op.flags & kInsert) != 0) return std::unexpected(LoadErrorKind::BadValue);
        continue;
      }
      const bool insert = (op.flags & kInsert) != 0;
      if (op.key == 0) {
        op.key = kNone;  // the head
      } else if (last_insert != kNone && st.ops[last_insert].id_ctr == op.key &&
                 st.ops[last_insert].id_actor == st.key_actors[i] &&
                 (st.ops[last_insert].flags & kDead) == 0) {
        // When the key names the last live insert of this run, the index lookup is skipped; a dead
        // copy falls through to the lookup.
        op.key = last_insert;
      } else {
        // Otherwise the key must name a stored insert of the same object.
        const std::uint32_t elem = index.find(op.key, st.key_actors[i]);
        if (elem == kNone || (st.ops[elem].flags & kInsert) == 0 ||
            run_of(st, elem).object != object)
          return std::unexpected(LoadErrorKind::DanglingReference);
        op.key = elem;
      }
      // Only inserts create elements, so only they move last_insert.
      if (insert) last_insert = i;
    }
  }
  return {};
}

// Records where each object's ops are: a range of op numbers when they are
// contiguous, as in documents; otherwise a list of op numbers per object.
void group_by_object(Document::State& st) {
  const auto n = static_cast<std::uint32_t>(st.ops.size());
  std::vector<std::uint32_t> runs(st.objects.size(), 0);
  bool contiguous = true;
  // The ++ counts every run, so contiguous ends true only when each object has at most one run.
  for (const ObjRun& run : st.obj_runs) contiguous &= ++runs[run.object] == 1;
  if (contiguous) {
    for (std::size_t r = 0; r < st.obj_runs.size(); ++r) {
      ObjectInfo& o = st.objects[st.obj_runs[r].object];
      o.begin = st.obj_runs[r].first_op;
      // Each range spans to the next run's first_op, or to n for the last run. Objects without a
      // run keep begin = end = 0.
      o.end = r + 1 < st.obj_runs.size() ? st.obj_runs[r + 1].first_op : n;
    }
    return;
  }
  // Counting sort by object; counts go in at the next object's slot.
  std::vector<std::uint32_t> start(st.objects.size() + 1, 0);
  for (std::size_t r = 0; r < st.obj_runs.size(); ++r) {
    const std::uint32_t end = r + 1 < st.obj_runs.size() ? st.obj_runs[r + 1].first_op : n;
    // Object o's count goes in start[o + 1], so the partial sum makes start[o] its first slot;
    // counts 3 and 2 give start {0, 3, 5}.
    start[st.obj_runs[r].object + 1] += end - st.obj_runs[r].first_op;
  }
  std::partial_sum(start.begin(), start.end(), start.begin());
  for (std::size_t o = 0; o < st.objects.size(); ++o) {
    st.objects[o].begin = start[o];
    st.objects[o].end = start[o + 1];
  }
  st.object_ops.assign(n, 0);
  for (std::size_t r = 0; r < st.obj_runs.size(); ++r) {
    const std::uint32_t end = r + 1 < st.obj_runs.size() ? st.obj_runs[r + 1].first_op : n;
    // start[o] now serves as the write cursor. Runs are visited in op order, so each object's list
    // ascends.
    std::uint32_t& next = start[st.obj_runs[r].object];
    for (std::uint32_t i = st.obj_runs[r].first_op; i < end; ++i) st.object_ops[next++] = i;
  }
}

}  // namespace

Decoded<void> resolve(Document::State& st) {
  rank_actors(st);
  {
    // The index is scoped so that it is freed before grouping.
    OpIndex index;
    index.build(st.ops, st.actors.size());
    mark_successors(st, index);
    if (auto r = resolve_objects(st, index); !r) return r;
    if (auto r = resolve_keys(st, index); !r) return r;
  }
  // Keys now hold op numbers, so the element actors are no longer read.
  st.key_actors = {};
  group_by_object(st);
  st.obj_runs = {};  // objects now say where their ops are
  return {};
}

}  // namespace kova::automerge::detail
