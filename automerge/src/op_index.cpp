/*
 * Maps an op's id, an actor and a counter, to its index in the op vector. build scans the ops for
 * each actor's counter range, count and ordering. It then gives each actor either a bitmap of
 * present counters with per-word ranks, or a sorted list of counter and index pairs when the
 * counters are too sparse. Repeated ids are marked dead, and the first copy keeps their successor
 * flags. find answers lookups from whichever form the actor got.
 */
#include <algorithm>

#include "op_store.hpp"

namespace kova::automerge::detail {
namespace {

// Set bits of a word. std::popcount calls a library routine on baseline
// x86-64; this stays inline and runs on any processor.
constexpr std::uint32_t bits_set(std::uint64_t v) noexcept {
  // Counts bits within 2-bit fields, then 4-bit fields, then bytes; the multiply sums the eight
  // byte counts into the top byte, which the shift by 56 takes.
  v = v - ((v >> 1) & 0x5555555555555555u);
  v = (v & 0x3333333333333333u) + ((v >> 2) & 0x3333333333333333u);
  v = (v + (v >> 4)) & 0x0f0f0f0f0f0f0f0fu;
  return static_cast<std::uint32_t>((v * 0x0101010101010101u) >> 56);
}

}  // namespace

[[gnu::always_inline]] std::uint32_t OpIndex::PerActor::slot(std::uint32_t ctr) const noexcept {
  if (ctr < min) return kNone;
  const std::uint64_t bit = std::uint64_t{ctr} - min;
  const std::size_t word = static_cast<std::size_t>(bit / 64);
  if (word >= present.size()) return kNone;
  const std::uint64_t mask = std::uint64_t{1} << (bit % 64);
  if ((present[word] & mask) == 0) return kNone;
  // The slot is the rank of ctr among the actor's present counters: the count of whole words
  // before it plus the set bits below it. With min 10 and ctr 75, bit is 65, word 1 and mask 2. If
  // rank[1] is 40 and bit 0 of word 1 is set, the slot is 41.
  return rank[word] + bits_set(present[word] & (mask - 1));
}

void OpIndex::build(std::vector<Op>& ops, std::size_t actor_count) {
  actors_.assign(actor_count, {});
  std::vector<std::uint32_t> max(actor_count, 0), count(actor_count, 0);
  std::vector<std::uint32_t> min(actor_count, kNone);
  // Whether each actor's ops lie back to back in counter order, as one
  // writer's typing does: their op numbers then follow from the rank alone.
  std::vector<std::uint32_t> first(actor_count, kNone), last(actor_count, kNone);
  std::vector<bool> in_order(actor_count, true);
  for (std::uint32_t i = 0; i < ops.size(); ++i) {
    const Op& op = ops[i];
    const std::uint16_t a = op.id_actor;
    if (first[a] == kNone) {
      first[a] = i;
    } else if (last[a] != i - 1 || op.id_ctr <= max[a]) {
      in_order[a] = false;
    }
    last[a] = i;
    min[a] = std::min(min[a], op.id_ctr);
    max[a] = std::max(max[a], op.id_ctr);
    ++count[a];
  }
  for (std::size_t a = 0; a < actor_count; ++a) {
    if (count[a] == 0) continue;
    const std::uint64_t span = std::uint64_t{max[a]} - min[a] + 1;
    actors_[a].min = min[a];
    // A bitmap when the counters leave few gaps (deletions in documents do).
    if (span <= 4 * std::uint64_t{count[a]} + 1024)
      actors_[a].present.assign(static_cast<std::size_t>((span + 63) / 64), 0);
    else
      actors_[a].sparse.reserve(count[a]);
  }
  for (const Op& op : ops) {
    PerActor& pa = actors_[op.id_actor];
    if (pa.present.empty()) continue;
    const std::uint64_t bit = std::uint64_t{op.id_ctr} - pa.min;
    pa.present[static_cast<std::size_t>(bit / 64)] |= std::uint64_t{1} << (bit % 64);
  }
  for (std::size_t a = 0; a < actor_count; ++a) {
    PerActor& pa = actors_[a];
    if (pa.present.empty()) continue;
    pa.rank.resize(pa.present.size());
    std::uint32_t total = 0;
    for (std::size_t w = 0; w < pa.present.size(); ++w) {
      pa.rank[w] = total;
      total += bits_set(pa.present[w]);
    }
    // In-order actors store only their first op's index, and find adds the slot to it. Other
    // actors get a by_rank table, which the next loop fills.
    if (in_order[a])
      pa.first_op = first[a];
    else
      pa.by_rank.assign(total, kNone);
  }
  for (std::uint32_t i = 0; i < ops.size(); ++i) {
    Op& op = ops[i];
    PerActor& pa = actors_[op.id_actor];
    if (pa.first_op != kNone) continue;  // no copies: the counters ascend
    if (!pa.present.empty()) {
      std::uint32_t& slot = pa.by_rank[pa.slot(op.id_ctr)];
      // The first op with a counter claims its slot, and a later op with the same id is marked
      // dead.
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
  for (PerActor& pa : actors_)
    if (!pa.sparse.empty()) keep_first_copies(pa.sparse, ops);
}

void OpIndex::keep_first_copies(std::vector<std::pair<std::uint32_t, std::uint32_t>>& sparse,
                                std::vector<Op>& ops) {
  // stable_sort keeps equal counters in op order, so the copy that comes first in ops survives.
  std::stable_sort(sparse.begin(), sparse.end(),
                   [](const auto& a, const auto& b) { return a.first < b.first; });
  // As the bitmap does: a later copy is dead, and passes its successor flags on.
  std::size_t out = 0;
  for (std::size_t k = 0; k < sparse.size(); ++k) {
    if (out > 0 && sparse[out - 1].first == sparse[k].first) {
      Op& dup = ops[sparse[k].second];
      ops[sparse[out - 1].second].flags |= dup.flags & (kHasSucc | kHasNonIncSucc);
      dup.flags |= kDead;
      continue;
    }
    // Compacts in place, and out never passes k.
    sparse[out++] = sparse[k];
  }
  sparse.resize(out);
}

std::uint32_t OpIndex::find(std::uint32_t ctr, std::uint32_t actor) const noexcept {
  if (actor >= actors_.size()) return kNone;
  const PerActor& pa = actors_[actor];
  if (!pa.present.empty()) {
    const std::uint32_t s = pa.slot(ctr);
    if (s == kNone) return kNone;
    // An in-order actor's ops are contiguous, so the slot is an offset from first_op.
    return pa.first_op != kNone ? pa.first_op + s : pa.by_rank[s];
  }
  auto it = std::lower_bound(pa.sparse.begin(), pa.sparse.end(), ctr,
                             [](const auto& e, std::uint32_t c) { return e.first < c; });
  // A counter that is absent, or above the actor's largest, yields kNone.
  return it != pa.sparse.end() && it->first == ctr ? it->second : kNone;
}

}  // namespace kova::automerge::detail
