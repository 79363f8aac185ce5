#include "resolve.hpp"

#include <algorithm>
#include <numeric>

namespace kova::automerge::detail {
namespace {

void rank_actors(Document::State& st) {
  std::vector<std::uint32_t> order(st.actors.size());
  std::iota(order.begin(), order.end(), 0u);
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
    if (target == kNone) continue;
    const std::uint32_t succ = index.find(p.succ.ctr, p.succ.actor);
    // Successors that are not stored (deletions in documents) hide the target.
    const bool inc = succ != kNone && st.ops[succ].action == static_cast<std::uint8_t>(Action::Inc);
    st.ops[target].flags |= kHasSucc;
    if (inc)
      st.inc_succ.emplace_back(target, succ);
    else
      st.ops[target].flags |= kHasNonIncSucc;
  }
  st.succ = {};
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

// Rewrites each op's object reference to an object number.
Decoded<void> resolve_objects(Document::State& st, const OpIndex& index) {
  st.objects.clear();
  st.objects.push_back({ObjectType::Map, kNone});
  const auto n = static_cast<std::uint32_t>(st.ops.size());
  for (std::uint32_t i = 0; i < n; ++i)
    if ((st.ops[i].flags & kDead) == 0 && makes_object(st.ops[i].action))
      st.objects.push_back({object_type(st.ops[i].action), i});
  // Objects ascend by make op, so a binary search finds an object's number.
  const auto object_of = [&](std::uint32_t make) -> std::uint32_t {
    auto it = std::lower_bound(st.objects.begin() + 1, st.objects.end(), make,
                               [](const ObjectInfo& o, std::uint32_t m) { return o.make_op < m; });
    return it != st.objects.end() && it->make_op == make
               ? static_cast<std::uint32_t>(it - st.objects.begin())
               : kNone;
  };
  // Ops of one object come in runs; remember the last answer.
  std::uint32_t last_ctr = 0, last_actor = 0, last_obj = 0;
  for (Op& op : st.ops) {
    if (op.obj == 0) continue;  // the root
    if (op.obj != last_ctr || op.obj_actor != last_actor) {
      const std::uint32_t make = index.find(op.obj, op.obj_actor);
      const std::uint32_t obj = make == kNone ? kNone : object_of(make);
      if (obj == kNone) return std::unexpected(LoadErrorKind::DanglingReference);
      last_ctr = op.obj;
      last_actor = op.obj_actor;
      last_obj = obj;
    }
    op.obj = last_obj;
  }
  return {};
}

// Checks that keys suit their object (strings in maps, elements of the same
// sequence in lists and text) and rewrites element keys to op numbers.
Decoded<void> resolve_keys(Document::State& st, const OpIndex& index) {
  for (Op& op : st.ops) {
    const bool seq = is_sequence(st.objects[op.obj].type);
    const bool str = (op.flags & kKeyStr) != 0;
    if (seq == str) return std::unexpected(LoadErrorKind::BadValue);
    if (!seq) {
      if ((op.flags & kInsert) != 0) return std::unexpected(LoadErrorKind::BadValue);
      continue;
    }
    if (op.key_a == 0) {
      op.key_a = kNone;  // the head
      continue;
    }
    const std::uint32_t elem = index.find(op.key_a, op.key_b);
    // Element keys name insert ops, whose object numbers are already final.
    if (elem == kNone || (st.ops[elem].flags & kInsert) == 0 || st.ops[elem].obj != op.obj)
      return std::unexpected(LoadErrorKind::DanglingReference);
    op.key_a = elem;
  }
  return {};
}

}  // namespace

Decoded<void> resolve(Document::State& st) {
  rank_actors(st);
  OpIndex index;
  index.build(st.ops, st.actors.size());
  mark_successors(st, index);
  if (auto r = resolve_objects(st, index); !r) return r;
  if (auto r = resolve_keys(st, index); !r) return r;

  std::vector<std::uint32_t> start(st.objects.size() + 1, 0);
  for (const Op& op : st.ops)
    if ((op.flags & kDead) == 0) ++start[op.obj + 1];
  std::partial_sum(start.begin(), start.end(), start.begin());
  st.object_start = start;
  st.object_ops.assign(start.back(), 0);
  for (std::uint32_t i = 0; i < st.ops.size(); ++i)
    if ((st.ops[i].flags & kDead) == 0) st.object_ops[start[st.ops[i].obj]++] = i;
  return {};
}

}  // namespace kova::automerge::detail
