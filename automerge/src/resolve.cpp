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

void mark_successors(Document::State& st) {
  for (const SuccPair& p : st.succ) {
    const std::uint32_t target = st.index.find(p.target.ctr, p.target.actor);
    if (target == kNone) continue;
    const std::uint32_t succ = st.index.find(p.succ.ctr, p.succ.actor);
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

}  // namespace

Decoded<void> resolve(Document::State& st) {
  rank_actors(st);
  mark_successors(st);

  const std::size_t n = st.ops.size();
  std::vector<std::uint32_t> object_of_make(n, kNone);
  st.objects.clear();
  st.objects.push_back({ObjectType::Map, kNone});
  for (std::uint32_t i = 0; i < n; ++i) {
    if (!makes_object(st.ops[i].action)) continue;
    object_of_make[i] = static_cast<std::uint32_t>(st.objects.size());
    st.objects.push_back({object_type(st.ops[i].action), i});
  }

  st.op_object.assign(n, 0);
  std::vector<std::uint32_t> count(st.objects.size() + 1, 0);
  for (std::uint32_t i = 0; i < n; ++i) {
    const Op& op = st.ops[i];
    std::uint32_t obj = 0;
    if (op.obj_ctr != 0) {
      const std::uint32_t make = st.index.find(op.obj_ctr, op.obj_actor);
      if (make == kNone || object_of_make[make] == kNone)
        return std::unexpected(LoadErrorKind::DanglingReference);
      obj = object_of_make[make];
    }
    st.op_object[i] = obj;
    ++count[obj + 1];
  }

  // Keys must suit their object: strings in maps, elements of the same
  // sequence in lists and text.
  for (std::uint32_t i = 0; i < n; ++i) {
    const Op& op = st.ops[i];
    const bool seq = is_sequence(st.objects[st.op_object[i]].type);
    if (seq != (op.key_str == nullptr)) return std::unexpected(LoadErrorKind::BadValue);
    if (!seq && (op.flags & kInsert) != 0) return std::unexpected(LoadErrorKind::BadValue);
    if (seq && op.key_ctr != 0) {
      const std::uint32_t elem = st.index.find(op.key_ctr, op.key_actor);
      if (elem == kNone || (st.ops[elem].flags & kInsert) == 0 ||
          st.op_object[elem] != st.op_object[i])
        return std::unexpected(LoadErrorKind::DanglingReference);
    }
  }

  std::partial_sum(count.begin(), count.end(), count.begin());
  st.object_start = count;
  st.object_ops.assign(n, 0);
  for (std::uint32_t i = 0; i < n; ++i) st.object_ops[count[st.op_object[i]]++] = i;
  return {};
}

}  // namespace kova::automerge::detail
