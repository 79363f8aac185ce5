#include <algorithm>

#include "op_store.hpp"

namespace kova::automerge::detail {

void OpIndex::build(std::vector<Op>& ops, std::size_t actor_count) {
  actors_.assign(actor_count, {});
  std::vector<std::uint32_t> max(actor_count, 0), count(actor_count, 0);
  std::vector<std::uint32_t> min(actor_count, kNone);
  for (const Op& op : ops) {
    min[op.id_actor] = std::min(min[op.id_actor], op.id_ctr);
    max[op.id_actor] = std::max(max[op.id_actor], op.id_ctr);
    ++count[op.id_actor];
  }
  for (std::size_t a = 0; a < actor_count; ++a) {
    if (count[a] == 0) continue;
    const std::uint64_t span = std::uint64_t{max[a]} - min[a] + 1;
    actors_[a].min = min[a];
    // Dense when the counters leave few gaps (deletions in documents do).
    if (span <= 4 * std::uint64_t{count[a]} + 1024)
      actors_[a].dense.assign(static_cast<std::size_t>(span), kNone);
    else
      actors_[a].sparse.reserve(count[a]);
  }
  for (std::uint32_t i = 0; i < ops.size(); ++i) {
    Op& op = ops[i];
    PerActor& pa = actors_[op.id_actor];
    if (!pa.dense.empty()) {
      std::uint32_t& slot = pa.dense[op.id_ctr - pa.min];
      if (slot == kNone) {
        slot = i;
      } else {
        ops[slot].flags |= op.flags & (kHasSucc | kHasNonIncSucc);
        op.flags |= kDead;
      }
    } else {
      pa.sparse.emplace_back(op.id_ctr, i);
    }
  }
  for (PerActor& pa : actors_) {
    if (pa.sparse.empty()) continue;
    std::stable_sort(pa.sparse.begin(), pa.sparse.end(),
                     [](const auto& a, const auto& b) { return a.first < b.first; });
    // Keep the first copy of each id, as the dense table does.
    std::size_t out = 0;
    for (std::size_t k = 0; k < pa.sparse.size(); ++k) {
      if (out > 0 && pa.sparse[out - 1].first == pa.sparse[k].first) {
        Op& dup = ops[pa.sparse[k].second];
        ops[pa.sparse[out - 1].second].flags |= dup.flags & (kHasSucc | kHasNonIncSucc);
        dup.flags |= kDead;
        continue;
      }
      pa.sparse[out++] = pa.sparse[k];
    }
    pa.sparse.resize(out);
  }
}

std::uint32_t OpIndex::find(std::uint32_t ctr, std::uint32_t actor) const noexcept {
  if (actor >= actors_.size()) return kNone;
  const PerActor& pa = actors_[actor];
  if (!pa.dense.empty()) {
    if (ctr < pa.min || ctr - pa.min >= pa.dense.size()) return kNone;
    return pa.dense[ctr - pa.min];
  }
  auto it = std::lower_bound(pa.sparse.begin(), pa.sparse.end(), ctr,
                             [](const auto& e, std::uint32_t c) { return e.first < c; });
  return it != pa.sparse.end() && it->first == ctr ? it->second : kNone;
}

}  // namespace kova::automerge::detail
