#include "doc_changes.hpp"

#include <algorithm>

namespace kova::automerge::detail {
namespace {

bool same_id(PredRef a, PredRef b) noexcept { return a.ctr == b.ctr && a.actor == b.actor; }

std::uint64_t id_key(PredRef id) noexcept { return (std::uint64_t{id.ctr} << 32) | id.actor; }

// The object and key an op belongs to: an insertion's key is the element it makes.
ChangeOp group_of(PredRef id, const ChangeOp& op) noexcept {
  ChangeOp g;
  g.obj_ctr = op.obj_ctr;
  g.obj_actor = op.obj_actor;
  if (op.key_str != nullptr) {
    g.key_str = op.key_str;
    g.key_len = op.key_len;
  } else if (op.insert) {
    g.key_ctr = id.ctr;
    g.key_actor = static_cast<std::uint16_t>(id.actor);
  } else {
    g.key_ctr = op.key_ctr;
    g.key_actor = op.key_actor;
  }
  return g;
}

bool same_group(const ChangeOp& a, const ChangeOp& b) noexcept {
  if (a.obj_ctr != b.obj_ctr || (a.obj_ctr != 0 && a.obj_actor != b.obj_actor)) return false;
  if ((a.key_str == nullptr) != (b.key_str == nullptr)) return false;
  if (a.key_str != nullptr)
    return std::equal(a.key_str, a.key_str + a.key_len, b.key_str, b.key_str + b.key_len);
  return a.key_ctr == b.key_ctr && (a.key_ctr == 0 || a.key_actor == b.key_actor);
}

}  // namespace

Decoded<DocChanges> DocChanges::plan(std::vector<DocChange> changes, std::vector<std::uint32_t> deps,
                                     std::size_t actor_count, std::size_t slot_limit) {
  DocChanges d;
  d.changes_ = std::move(changes);
  d.deps_ = std::move(deps);
  d.by_actor_.resize(actor_count);
  d.last_hit_.assign(actor_count, 0);
  d.start_op_.reserve(d.changes_.size());
  d.slot_base_.reserve(d.changes_.size());
  std::vector<std::uint64_t> last_max(actor_count, 0);
  std::uint64_t slots = 0;
  for (std::uint32_t i = 0; i < d.changes_.size(); ++i) {
    const DocChange& c = d.changes_[i];
    auto& rows = d.by_actor_[c.actor];
    if (c.seq != rows.size() + 1 || c.max_op < last_max[c.actor])
      return std::unexpected(LoadErrorKind::BadValue);
    // A change's ops follow those of all its dependencies.
    std::uint64_t after = 0;
    for (std::uint32_t k = c.deps_begin; k < c.deps_end; ++k) {
      if (d.deps_[k] >= i) return std::unexpected(LoadErrorKind::BadValue);
      after = std::max(after, d.changes_[d.deps_[k]].max_op);
    }
    if (c.max_op < after) return std::unexpected(LoadErrorKind::BadValue);
    last_max[c.actor] = c.max_op;
    rows.push_back(i);
    d.start_op_.push_back(after + 1);
    d.slot_base_.push_back(slots);
    slots += c.max_op - after;
    if (slots > slot_limit) return std::unexpected(LoadErrorKind::LimitExceeded);
  }
  d.slots_.resize(static_cast<std::size_t>(slots));
  return d;
}

Decoded<void> DocChanges::place(PredRef id, const ChangeOp& op) {
  if (id.actor >= by_actor_.size()) return {};
  const auto& rows = by_actor_[id.actor];
  const auto holds = [&](std::uint32_t row) {
    return id.ctr >= start_op_[row] && id.ctr <= changes_[row].max_op;
  };
  std::uint32_t& hit = last_hit_[id.actor];
  std::uint32_t row = 0;
  if (hit < rows.size() && holds(rows[hit])) {
    row = rows[hit];
  } else {
    // The first change whose max op reaches the counter.
    auto it = std::lower_bound(rows.begin(), rows.end(), id.ctr, [&](std::uint32_t r, std::uint32_t ctr) {
      return changes_[r].max_op < ctr;
    });
    if (it == rows.end() || !holds(*it)) return {};  // an op of no listed change
    hit = static_cast<std::uint32_t>(it - rows.begin());
    row = *it;
  }
  ChangeOp& slot = slots_[slot_base_[row] + (id.ctr - start_op_[row])];
  if (slot.action != kNoOp) return std::unexpected(LoadErrorKind::BadValue);  // one id, two ops
  slot = op;
  return {};
}

Decoded<void> DocChanges::add(PredRef id, const ChangeOp& op, std::span<const PredRef> succ) {
  const ChangeOp key = group_of(id, op);
  if (!in_group_ || !same_group(group_key_, key)) {
    if (auto f = flush_group(); !f) return f;
    group_key_ = key;
    in_group_ = true;
  }
  group_.push_back({id, op});
  for (const PredRef& s : succ) pending_.push_back({s, id, false});
  return {};
}

Decoded<void> DocChanges::flush_group() {
  // Successors in the group give its ops their predecessors, in stored order;
  // the others are deletions, which documents do not store.
  const bool sorted = pending_.size() > 8;
  if (sorted) {
    order_.resize(pending_.size());
    for (std::uint32_t i = 0; i < order_.size(); ++i) order_[i] = i;
    std::stable_sort(order_.begin(), order_.end(), [&](std::uint32_t a, std::uint32_t b) {
      return id_key(pending_[a].succ) < id_key(pending_[b].succ);
    });
  }
  const auto take_preds = [&](PredRef id, ChangeOp& op) {
    op.pred_begin = static_cast<std::uint32_t>(preds_.size());
    if (sorted) {
      auto it = std::lower_bound(order_.begin(), order_.end(), id_key(id),
                                 [&](std::uint32_t p, std::uint64_t k) { return id_key(pending_[p].succ) < k; });
      for (; it != order_.end() && same_id(pending_[*it].succ, id); ++it) {
        if (pending_[*it].used) continue;
        pending_[*it].used = true;
        preds_.push_back(pending_[*it].pred);
      }
    } else {
      for (Pending& p : pending_) {
        if (p.used || !same_id(p.succ, id)) continue;
        p.used = true;
        preds_.push_back(p.pred);
      }
    }
    op.pred_end = static_cast<std::uint32_t>(preds_.size());
  };
  for (GroupOp& g : group_) {
    if (!pending_.empty()) take_preds(g.id, g.op);
    if (auto r = place(g.id, g.op); !r) return r;
  }
  for (const Pending& p : pending_) {
    if (p.used) continue;
    ChangeOp del = group_key_;
    del.action = static_cast<std::uint8_t>(Action::Del);
    take_preds(p.succ, del);
    if (auto r = place(p.succ, del); !r) return r;
  }
  group_.clear();
  pending_.clear();
  return {};
}

Decoded<std::vector<Hash>> DocChanges::hash(ChangeHasher& hasher) {
  if (auto f = flush_group(); !f) return std::unexpected(f.error());
  in_group_ = false;
  std::vector<Hash> hashes;
  hashes.reserve(changes_.size());
  std::vector<Hash> deps;
  for (std::uint32_t i = 0; i < changes_.size(); ++i) {
    const DocChange& c = changes_[i];
    const std::uint64_t n = c.max_op + 1 - start_op_[i];
    const ChangeOp* first = slots_.data() + slot_base_[i];
    const ChangeOp* end = first + n;
    // Ops may be missing at the start of a change, but not after its first op.
    const auto present = std::find_if(first, end, [](const ChangeOp& op) { return op.action != kNoOp; });
    if (n != 0 && present == end) return std::unexpected(LoadErrorKind::BadValue);
    if (std::any_of(present, end, [](const ChangeOp& op) { return op.action == kNoOp; }))
      return std::unexpected(LoadErrorKind::BadValue);
    deps.clear();
    for (std::uint32_t k = c.deps_begin; k < c.deps_end; ++k) deps.push_back(hashes[deps_[k]]);
    ChangeHeader h;
    h.deps = deps;
    h.actor = c.actor;
    h.seq = c.seq;
    h.start_op = start_op_[i] + static_cast<std::uint64_t>(present - first);
    h.time = c.time;
    h.message = c.message;
    h.extra = c.extra;
    hashes.push_back(hasher.hash(h, std::span<const ChangeOp>(present, end), preds_));
  }
  return hashes;
}

}  // namespace kova::automerge::detail
