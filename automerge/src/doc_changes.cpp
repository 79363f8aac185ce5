#include "doc_changes.hpp"

#include <algorithm>
#include <bit>

namespace kova::automerge::detail {
namespace {

constexpr std::uint32_t kUnowned = 0xffffffffu;  // ends a chain of pending entries

// Sets bits [at, at + n), a word at a time: changes and runs hold hundreds of ops.
void set_bits(std::vector<std::uint64_t>& bits, std::uint64_t at, std::uint64_t n) noexcept {
  for (std::uint64_t s = at, end = at + n; s < end;) {
    const std::uint64_t bit = s % 64;
    const std::uint64_t k = std::min<std::uint64_t>(64 - bit, end - s);
    bits[s / 64] |= k == 64 ? ~std::uint64_t{0} : ((std::uint64_t{1} << k) - 1) << bit;
    s += k;
  }
}

bool same_id(PredRef a, PredRef b) noexcept { return a.ctr == b.ctr && a.actor == b.actor; }

std::uint64_t id_key(PredRef id) noexcept { return (std::uint64_t{id.ctr} << 32) | id.actor; }

// The object and key an op belongs to: an insertion's key is the element it makes.
ChangeOp group_of(PredRef id, const ChangeOp& op) noexcept {
  ChangeOp g;
  g.obj_ctr = op.obj_ctr;
  g.obj_actor = op.obj_actor;
  if ((op.flags & kOpMapKey) != 0) {
    g.flags = kOpMapKey;
    g.key = op.key;
    g.key_more = op.key_more;
  } else if ((op.flags & kOpInsert) != 0) {
    g.key = id.ctr;
    g.key_more = id.actor;
  } else {
    g.key = op.key;
    g.key_more = op.key_more;
  }
  return g;
}

// Inline: add() runs it for every op while successors wait.
[[gnu::always_inline]] inline bool same_group(const ChangeOp& a, const ChangeOp& b,
                                              const std::uint8_t* keys) noexcept {
  if (a.obj_ctr != b.obj_ctr || (a.obj_ctr != 0 && a.obj_actor != b.obj_actor)) return false;
  if (a.flags != b.flags) return false;
  if ((a.flags & kOpMapKey) != 0)
    return std::equal(keys + a.key, keys + a.key + a.key_more, keys + b.key, keys + b.key + b.key_more);
  return a.key == b.key && (a.key == 0 || a.key_more == b.key_more);
}

}  // namespace

void DocChanges::sort_runs() {
  if (runs_.size() < 64) {
    std::sort(runs_.begin(), runs_.end(), [](const Run& a, const Run& b) { return a.slot < b.slot; });
    return;
  }
  // Edits scattered over a long text leave many runs out of order: sorted by
  // slot a digit at a time, without comparisons. The digits share the
  // slot's bits evenly, as few as it takes for digits of at most 11 bits:
  // a pass over the counts of a wider digit costs more than the runs.
  constexpr unsigned kMaxBits = 11;
  std::uint64_t top = 0;
  for (const Run& r : runs_) top = std::max(top, r.slot);
  const auto width = static_cast<unsigned>(std::bit_width(top));
  const unsigned passes = (width + kMaxBits - 1) / kMaxBits;
  const unsigned bits = passes == 0 ? 0 : (width + passes - 1) / passes;
  const std::uint64_t mask = (std::uint64_t{1} << bits) - 1;
  std::vector<Run> into(runs_.size());
  std::vector<std::uint32_t> count(std::size_t{1} << bits);
  for (unsigned pass = 0, shift = 0; pass < passes; ++pass, shift += bits) {
    std::fill(count.begin(), count.end(), 0);
    for (const Run& r : runs_) ++count[(r.slot >> shift) & mask];
    std::uint32_t sum = 0;
    for (std::uint32_t& c : count) sum += std::exchange(c, sum);
    for (const Run& r : runs_) into[count[(r.slot >> shift) & mask]++] = r;
    runs_.swap(into);
  }
}

Decoded<DocChanges> DocChanges::plan(std::vector<DocChange> changes, std::vector<std::uint32_t> deps,
                                     std::size_t actor_count, std::size_t slot_limit,
                                     std::vector<ChangeNote> notes) {
  DocChanges d;
  d.changes_ = std::move(changes);
  d.deps_ = std::move(deps);
  d.notes_ = std::move(notes);
  d.after_.reserve(d.changes_.size());
  d.actor_max_.assign(actor_count, 0);
  std::vector<std::uint64_t> seqs(actor_count, 0);
  // Each actor's counters that its changes hold, as they are read: one
  // actor's changes in a row join into one stretch, so the table is not
  // walked a second time to mark them.
  std::vector<Stretch> stretches;
  std::vector<std::uint64_t> last_max(actor_count, 0);
  bool overlap = false;
  std::uint64_t ops = 0;
  for (std::uint32_t i = 0; i < d.changes_.size(); ++i) {
    const DocChange& c = d.changes_[i];
    if (c.seq != seqs[c.actor] + 1 || c.max_op < d.actor_max_[c.actor])
      return std::unexpected(LoadErrorKind::BadValue);
    // A change's ops follow those of all its dependencies.
    std::uint64_t after = 0;
    for (std::uint32_t k = c.deps_begin; k < c.deps_end; ++k)
      after = std::max<std::uint64_t>(after, d.changes_[d.deps_[k]].max_op);
    if (c.max_op < after) return std::unexpected(LoadErrorKind::BadValue);
    seqs[c.actor] = c.seq;
    d.actor_max_[c.actor] = c.max_op;
    d.after_.push_back(static_cast<std::uint32_t>(after));
    ops += c.max_op - after;
    if (ops > slot_limit) return std::unexpected(LoadErrorKind::LimitExceeded);
    if (c.max_op == after) continue;  // no ops
    // Two changes of one actor with overlapping counters cannot both hold
    // an op; refused once the table has passed the checks above.
    overlap |= after < last_max[c.actor];
    last_max[c.actor] = c.max_op;
    if (!stretches.empty() && stretches.back().actor == c.actor &&
        stretches.back().end == after + 1)
      stretches.back().end = std::uint64_t{c.max_op} + 1;
    else
      stretches.push_back({c.actor, after + 1, std::uint64_t{c.max_op} + 1});
  }
  if (overlap) return std::unexpected(LoadErrorKind::BadValue);
  d.lay_out_slots(actor_count, ops, slot_limit, stretches);
  return d;
}

void DocChanges::lay_out_slots(std::size_t actor_count, std::uint64_t ops, std::size_t slot_limit,
                               std::span<const Stretch> stretches) {
  // Each actor's counters from 1 to its highest, when a few actors take
  // turns (each actor's highest is at most the ops of all): a slot and its
  // two bits cost far less than an op's record, and much less than a search
  // for every op. Otherwise each change's counters, found by a search.
  std::uint64_t spread = 0;
  for (std::uint64_t m : actor_max_) spread += m;
  // Never more slots than the limit on ops gives the other layout: one op
  // a page makes a hostile table's whole slot array resident.
  direct_ = spread <= 4 * ops + 1024 && spread <= slot_limit;
  std::uint64_t slots = 0;
  if (direct_) {
    actor_base_.assign(actor_count, 0);
    for (std::size_t a = 0; a < actor_count; ++a) {
      actor_base_[a] = slots;
      slots += actor_max_[a];
    }
  } else {
    by_actor_.resize(actor_count);
    last_row_.assign(actor_count, 0);
    for (std::uint32_t i = 0; i < changes_.size(); ++i) by_actor_[changes_[i].actor].push_back(i);
    // Each actor's changes one after another, so that ids of one actor that
    // follow one another, as runs of typing have them, have slots that do.
    change_base_.resize(changes_.size());
    for (const std::vector<std::uint32_t>& rows : by_actor_) {
      for (std::uint32_t i : rows) {
        change_base_[i] = slots;
        slots += std::uint64_t{changes_[i].max_op} - after_[i];
      }
    }
    // A change without ops holds no counter, though its max op may reach
    // those of a later change of its actor: left out of the search.
    for (std::vector<std::uint32_t>& rows : by_actor_)
      std::erase_if(rows, [&](std::uint32_t i) { return changes_[i].max_op <= after_[i]; });
  }
  // Left unfilled: a slot is read only once its filled bit is set.
  slots_ = std::make_unique_for_overwrite<std::uint32_t[]>(static_cast<std::size_t>(slots));
  // ChangeOp is an aggregate, so the room holds records as soon as it is made.
  ops_.reset(static_cast<ChangeOp*>(::operator new((static_cast<std::size_t>(ops) + 1) * sizeof(ChangeOp))));
  owned_.assign(static_cast<std::size_t>(slots / 64 + 1), 0);
  filled_.assign(static_cast<std::size_t>(slots / 64 + 1), 0);
  if (!direct_) {
    // Each actor's changes in turn, their slots one after another: together they cover all.
    own(0, slots);
    index_rows();
    return;
  }
  for (const Stretch& s : stretches) own(actor_base_[s.actor] + s.begin - 1, s.end - s.begin);
}

void DocChanges::index_rows() {
  bucket_starts_.resize(by_actor_.size());
  bucket_shift_.assign(by_actor_.size(), 0);
  for (std::size_t a = 0; a < by_actor_.size(); ++a) {
    if (actor_max_[a] == 0) continue;  // no counter of its can be looked up
    const std::vector<std::uint32_t>& rows = by_actor_[a];
    // No more buckets than rows, so that a table of many sparse counters
    // takes no more room than its rows.
    unsigned shift = 0;
    while ((actor_max_[a] >> shift) > rows.size()) ++shift;
    bucket_shift_[a] = static_cast<std::uint8_t>(shift);
    std::vector<std::uint32_t>& starts = bucket_starts_[a];
    starts.resize(static_cast<std::size_t>(actor_max_[a] >> shift) + 2);
    // Max ops never fall behind within an actor's rows.
    std::uint32_t r = 0;
    for (std::size_t b = 0; b < starts.size(); ++b) {
      while (r < rows.size() && changes_[rows[r]].max_op < (std::uint64_t{b} << shift)) ++r;
      starts[b] = r;
    }
  }
}

void DocChanges::own(std::uint64_t first, std::uint64_t count) noexcept {
  set_bits(owned_, first, count);
}

std::uint64_t DocChanges::first_slot(std::uint32_t row) const noexcept {
  return direct_ ? actor_base_[changes_[row].actor] + after_[row] : change_base_[row];
}

[[gnu::always_inline]] std::uint64_t DocChanges::slot_of(PredRef id) {
  if (id.actor >= actor_max_.size() || id.ctr == 0 || id.ctr > actor_max_[id.actor]) return kNoSlot;
  std::uint64_t at = 0;
  if (direct_) {
    at = actor_base_[id.actor] + id.ctr - 1;
  } else {
    // The first change of the actor whose max op reaches the counter.
    const auto& rows = by_actor_[id.actor];
    std::uint32_t& hit = last_row_[id.actor];
    const auto holds = [&](std::uint32_t r) {
      return after_[r] < id.ctr && id.ctr <= changes_[r].max_op;
    };
    if (hit >= rows.size() || !holds(rows[hit])) {
      // Searched among the rows that the counter's bucket leaves.
      const auto& starts = bucket_starts_[id.actor];
      const auto b = static_cast<std::uint32_t>(std::uint64_t{id.ctr} >> bucket_shift_[id.actor]);
      const auto it = std::lower_bound(rows.begin() + starts[b], rows.begin() + starts[b + 1], id.ctr,
                                       [&](std::uint32_t r, std::uint32_t c) { return changes_[r].max_op < c; });
      if (it == rows.end()) return kNoSlot;
      hit = static_cast<std::uint32_t>(it - rows.begin());
    }
    const std::uint32_t row = rows[hit];
    if (!holds(row)) return kNoSlot;
    at = change_base_[row] + (id.ctr - 1 - after_[row]);
  }
  if ((owned_[at / 64] & (std::uint64_t{1} << (at % 64))) == 0) return kNoSlot;  // an op of no listed change
  return at;
}

[[gnu::always_inline]] Decoded<bool> DocChanges::place(PredRef id) {
  const std::uint64_t at = slot_of(id);
  if (at == kNoSlot) return false;
  const std::uint64_t bit = std::uint64_t{1} << (at % 64);
  if ((filled_[at / 64] & bit) != 0) return std::unexpected(LoadErrorKind::BadValue);  // one id, two ops
  filled_[at / 64] |= bit;
  slots_[at] = op_count_++;
  return true;
}

[[gnu::always_inline]] std::uint64_t DocChanges::run_slot(PredRef first, std::uint32_t n) noexcept {
  if (n == 0 || first.actor >= actor_max_.size() || first.ctr == 0 ||
      std::uint64_t{first.ctr} + n - 1 > actor_max_[first.actor])
    return kNoSlot;
  return direct_ ? actor_base_[first.actor] + first.ctr - 1 : found_run_slot(first, n);
}

bool DocChanges::takes_run(PredRef first, std::uint32_t n) noexcept {
  // Without waiting successors or marks, add() only places each op.
  return pending_.empty() && slots_free(run_slot(first, n), n);
}

std::uint64_t DocChanges::found_run_slot(PredRef first, std::uint32_t n) noexcept {
  // Slots rise with counters within an actor, so the ids' slots follow one
  // another when the first's and the last's are n - 1 apart.
  const std::uint64_t at = slot_of(first);
  if (at == kNoSlot || slot_of({first.ctr + n - 1, first.actor}) != at + n - 1) return kNoSlot;
  return at;
}

std::uint32_t DocChanges::add_run(PredRef first, std::uint32_t n, const ChangeOp& op,
                                  std::uint32_t key_step, std::uint32_t value_step) noexcept {
  const std::uint32_t begin = op_count_;
  // (takes_run() has checked the ids against their actor's highest.)
  const std::uint64_t at = direct_ ? actor_base_[first.actor] + first.ctr - 1 : found_run_slot(first, n);
  set_bits(filled_, at, n);
  for (std::uint32_t i = 0; i < n; ++i) slots_[at + i] = begin + i;
  // The hasher takes a run whole when only key and value step, the values
  // lie end to end, and no element key is the head (whose actor is null).
  const bool whole = n > 1 && value_step == op.value_len && op.key != 0 &&
                     (op.flags & (kOpMapKey | kOpMarkName | kOpOnePred)) == 0 &&
                     op.pred_begin == op.pred_end;
  if (whole) {
    ops_[begin] = op;
    keep_run({at, begin, n, key_step, 0});
    op_count_ += n;
    return begin;
  }
  for (std::uint32_t i = 0; i < n; ++i) {
    ChangeOp& o = ops_[op_count_++];
    o = op;
    o.key = op.key + i * key_step;
    o.value = op.value + i * value_step;
  }
  return begin;
}

void DocChanges::keep_run(const Run& r) {
  if (!runs_.empty() && runs_.back().slot > r.slot) runs_in_order_ = false;
  runs_.push_back(r);
}

bool DocChanges::slots_free(std::uint64_t at, std::uint32_t n) const noexcept {
  if (at == kNoSlot) return false;
  // A word of slots at a time: every one owned, none filled.
  for (std::uint64_t s = at, end = at + n; s < end;) {
    const std::uint64_t bit = s % 64;
    const std::uint64_t k = std::min<std::uint64_t>(64 - bit, end - s);
    const std::uint64_t mask = k == 64 ? ~std::uint64_t{0} : ((std::uint64_t{1} << k) - 1) << bit;
    if ((owned_[s / 64] & mask) != mask || (filled_[s / 64] & mask) != 0) return false;
    s += k;
  }
  return true;
}

Decoded<std::uint32_t> DocChanges::add_deleted_run(PredRef first, std::uint32_t n, const ChangeOp& op,
                                                   std::uint32_t value_step, PredRef first_succ,
                                                   std::int64_t succ_step) {
  // add() would take the first op's predecessors from the group before it.
  const ChangeOp group = group_of(first, op);
  // (An element's group is never a map key's, whose bytes it would compare.)
  if (n < 2 || (succ_step != 1 && succ_step != -1) || op.flags != kOpInsert ||
      op.key == 0 || op.pred_begin != op.pred_end ||
      (!pending_.empty() && same_group(group_key_, group, nullptr)))
    return kNoPlace;
  // What add() does first: the group before the run is closed.
  if (auto f = flush_group(); !f) return std::unexpected(f.error());
  // The ops' slots and those of every deletion but the last, which waits in
  // pending_ as add() leaves it: each owned and free, so add() would place
  // every op and deletion without error. Ids and successors of one actor
  // must not meet.
  const std::uint32_t dels = n - 1;
  const PredRef low{succ_step > 0 ? first_succ.ctr : first_succ.ctr - (dels - 1), first_succ.actor};
  const std::uint64_t at = run_slot(low, dels);
  if (!slots_free(run_slot(first, n), n) || !slots_free(at, dels) ||
      (low.actor == first.actor && low.ctr < std::uint64_t{first.ctr} + n &&
       first.ctr < std::uint64_t{low.ctr} + dels))
    return kNoPlace;
  const std::uint32_t begin = add_run(first, n, op, 1, value_step);
  // The deletions, in slot order, as one run: each deletes the element an op
  // of the run made, by that op (its one predecessor).
  const std::uint32_t lowest = succ_step > 0 ? 0 : dels - 1;  // the row whose deletion has slot at
  ChangeOp& del = ops_[op_count_];
  del = group_of({first.ctr + lowest, first.actor}, op);
  del.code = static_cast<std::uint8_t>(Action::Del);
  del.pred_begin = first.ctr + lowest;
  del.pred_end = first.actor;
  del.flags |= kOpOnePred;
  set_bits(filled_, at, dels);
  for (std::uint32_t i = 0; i < dels; ++i) slots_[at + i] = op_count_ + i;
  const auto step = static_cast<std::uint32_t>(succ_step);
  keep_run({at, op_count_, dels, step, step});
  op_count_ += dels;
  // The last op's successor waits, as add() leaves it.
  const PredRef last{first.ctr + dels, first.actor};
  group_key_ = group_of(last, op);
  // (pending_ is empty after the flush; assigned rather than pushed, so that
  // add()'s push stays inline.)
  pending_.assign(1, Pending{{first_succ.ctr + static_cast<std::uint32_t>(dels * step), first_succ.actor},
                             last, kUnowned, false});
  return begin;
}

std::uint32_t DocChanges::place_of(PredRef id) {
  const std::uint64_t at = slot_of(id);
  if (at == kNoSlot || (filled_[at / 64] & (std::uint64_t{1} << (at % 64))) == 0) return kNoPlace;
  return slots_[at];
}

void DocChanges::index_pending(std::uint32_t i) {
  pending_[i].next = kUnowned;
  auto [it, added] = pending_index_.try_emplace(id_key(pending_[i].succ), i, i);
  if (!added) {
    pending_[it->second.second].next = i;
    it->second.second = i;
  }
}

void DocChanges::take_preds(PredRef id, ChangeOp& op) {
  op.pred_begin = static_cast<std::uint32_t>(preds_.size());
  if (pending_index_.empty()) {
    for (Pending& p : pending_) {
      if (p.used || !same_id(p.succ, id)) continue;
      p.used = true;
      preds_.push_back(p.pred);
    }
  } else if (auto it = pending_index_.find(id_key(id)); it != pending_index_.end()) {
    for (std::uint32_t i = it->second.first; i != kUnowned; i = pending_[i].next) {
      pending_[i].used = true;
      preds_.push_back(pending_[i].pred);
    }
    pending_index_.erase(it);
  }
  op.pred_end = static_cast<std::uint32_t>(preds_.size());
  if (op.pred_end == op.pred_begin + 1) {
    const PredRef p = preds_.back();
    preds_.pop_back();
    op.pred_begin = p.ctr;
    op.pred_end = p.actor;
    op.flags |= kOpOnePred;
  }
}

Decoded<std::uint32_t> DocChanges::add(PredRef id, std::span<const PredRef> succ,
                                       const OpBytes& bytes, MarkName mark) {
  // The object and key an op belongs to matter only while successors wait.
  if (!pending_.empty() || !succ.empty()) {
    const ChangeOp key = group_of(id, next_op());
    if (!pending_.empty() && !same_group(group_key_, key, bytes.keys)) {
      // The group's deletions take their places first.
      const ChangeOp op = next_op();
      if (auto f = flush_group(); !f) return std::unexpected(f.error());
      next_op() = op;
    }
    group_key_ = key;
  }
  ChangeOp& op = next_op();
  // The ops before this one in its group that it follows.
  if (!pending_.empty()) take_preds(id, op);
  const std::uint32_t at = op_count_;
  auto placed = place(id);
  if (!placed) return std::unexpected(placed.error());
  if ((op.flags & kOpMarkName) != 0 && *placed) {
    mark.op = at;
    marks_.push_back(mark);
  }
  for (const PredRef& s : succ) {
    pending_.push_back({s, id, kUnowned, false});
    constexpr std::size_t kLinear = 16;
    if (pending_.size() == kLinear + 1) {
      for (std::uint32_t i = 0; i < pending_.size(); ++i)
        if (!pending_[i].used) index_pending(i);
    } else if (pending_.size() > kLinear + 1) {
      index_pending(static_cast<std::uint32_t>(pending_.size() - 1));
    }
  }
  return *placed ? at : kNoPlace;
}

Decoded<void> DocChanges::flush_group() {
  if (pending_.empty()) return {};
  // Successors that were not stored are deletions, which documents leave out.
  for (const Pending& p : pending_) {
    if (p.used) continue;
    ChangeOp& del = next_op();
    del = group_key_;
    del.code = static_cast<std::uint8_t>(Action::Del);
    const PredRef succ = p.succ;
    if (pending_.size() == 1) {
      // The usual deletion: of one op, its only predecessor.
      del.pred_begin = p.pred.ctr;
      del.pred_end = p.pred.actor;
      del.flags |= kOpOnePred;
    } else {
      take_preds(succ, del);
    }
    if (auto r = place(succ); !r) return std::unexpected(r.error());
  }
  pending_.clear();
  if (!pending_index_.empty()) pending_index_.clear();  // clearing sweeps every bucket
  return {};
}

std::vector<DocChanges::Run>::const_iterator DocChanges::run_from(std::uint64_t from,
                                                                 std::uint32_t hint) const {
  // runs_ is in slot order. An actor's changes follow one another in slots,
  // so the run found for its last change is usually the one.
  const auto ends_after = [&](std::size_t k) { return runs_[k].slot + runs_[k].n > from; };
  if ((hint == runs_.size() || ends_after(hint)) && (hint == 0 || !ends_after(hint - 1)))
    return runs_.begin() + hint;
  return std::upper_bound(runs_.begin(), runs_.end(), from,
                          [](std::uint64_t s, const Run& r) { return s < r.slot + r.n; });
}

Hash DocChanges::hash_one(ChangeHasher& hasher, const ChangeHeader& h, std::uint64_t at,
                          std::uint32_t& hint, const OpBytes& bytes) {
  auto run = run_from(at, hint);
  if (run == runs_.end() || run->slot > at) {
    hint = static_cast<std::uint32_t>(run - runs_.begin());
    const std::uint32_t place = slots_[at];
    return hasher.hash_one(h, ops_[place], place, preds_, bytes);
  }
  // A run that goes on past this op goes on in the actor's next change.
  hint = static_cast<std::uint32_t>(run - runs_.begin()) + (run->slot + run->n > at + 1 ? 0 : 1);
  // An op inside a run: its record is the run's first, key and value (or
  // a deletion's predecessor) stepped.
  const auto k = static_cast<std::uint32_t>(at - run->slot);
  ChangeOp op = ops_[run->place];
  op.key += k * run->key_step;
  if (run->pred_step != 0)
    op.pred_begin += k * run->pred_step;
  else
    op.value += k * op.value_len;
  return hasher.hash_one(h, op, run->place + k, preds_, bytes);
}

void DocChanges::hash_ops(ChangeHasher& hasher, std::uint64_t from, std::uint64_t to, RunAt run,
                          std::uint32_t& hint, const OpBytes& bytes) {
  // A change without ops may sit inside a run of its actor's typing: no
  // piece of that run is its own.
  if (from == to) return;
  const std::span<const ChangeOp> ops(ops_.get(), op_count_);
  // A long change's ops were stored far apart, and between its runs its
  // pieces are short: the records are asked for ahead across pieces, a
  // run's by its one record. A short change is not worth it.
  constexpr std::uint64_t kAhead = 32;
  std::uint64_t ahead = to - from > 2 * kAhead ? from : to;
  auto ahead_run = run;
  const auto prefetch_to = [&](std::uint64_t until) {
    until = std::min(until, to);
    while (ahead < until) {
      while (ahead_run != runs_.end() && ahead_run->slot + ahead_run->n <= ahead) ++ahead_run;
      if (ahead_run != runs_.end() && ahead_run->slot <= ahead) {
        __builtin_prefetch(&ops_[ahead_run->place]);
        ahead = ahead_run->slot + ahead_run->n;
      } else {
        __builtin_prefetch(&ops_[slots_[ahead]]);
        ++ahead;
      }
    }
  };
  std::uint64_t at = from;
  for (; run != runs_.end() && run->slot < to; ++run) {
    const std::uint64_t start = std::max(at, run->slot);
    prefetch_to(start + kAhead);
    if (at < start)
      hasher.add_ops(std::span<const std::uint32_t>(slots_.get() + at, start - at), ops, preds_, bytes);
    const std::uint64_t end = std::min(to, run->slot + run->n);
    const auto skip = static_cast<std::uint32_t>(start - run->slot);
    const auto n = static_cast<std::uint32_t>(end - start);
    if (run->pred_step != 0)
      hasher.add_deletions(ops_[run->place], skip, n, run->key_step, run->pred_step);
    else
      hasher.add_run(ops_[run->place], skip, n, run->key_step, bytes);
    at = end;
  }
  if (at < to) prefetch_to(to);
  if (at < to) hasher.add_ops(std::span<const std::uint32_t>(slots_.get() + at, to - at), ops, preds_, bytes);
  // A run cut at to goes on in the actor's next change.
  if (run != runs_.begin() && (run - 1)->slot + (run - 1)->n > to) --run;
  hint = static_cast<std::uint32_t>(run - runs_.begin());
}

template <class TakeOp, class TakeRun>
bool DocChanges::pieces_of(std::uint64_t from, std::uint64_t to, RunAt run, std::uint32_t& hint,
                           TakeOp take_op, TakeRun take_run) {
  // The pieces hash_ops() would hand over, in the same order.
  std::uint64_t at = from;
  const auto take_ops = [&](std::uint64_t until) {
    for (; at < until; ++at)
      if (!take_op(ops_[slots_[at]])) return false;
    return true;
  };
  for (; run != runs_.end() && run->slot < to; ++run) {
    const std::uint64_t start = std::max(at, run->slot);
    if (!take_ops(start)) return false;
    const std::uint64_t end = std::min(to, run->slot + run->n);
    if (!take_run(*run, static_cast<std::uint32_t>(start - run->slot), static_cast<std::uint32_t>(end - start)))
      return false;
    at = end;
  }
  if (!take_ops(to)) return false;
  if (run != runs_.begin() && (run - 1)->slot + (run - 1)->n > to) --run;
  hint = static_cast<std::uint32_t>(run - runs_.begin());
  return true;
}

bool DocChanges::typing_of(std::uint64_t from, std::uint64_t to, RunAt first, const ChangeHeader& h,
                           std::uint32_t& hint, const OpBytes& bytes) {
  typing_.start(h.actor, h.start_op);
  return pieces_of(
      from, to, first, hint, [&](const ChangeOp& op) { return typing_.take(op, 1, 0, bytes.values); },
      [&](const Run& run, std::uint32_t skip, std::uint32_t n) {
        if (run.pred_step != 0) return false;
        ChangeOp op = ops_[run.place];
        op.key += skip * run.key_step;
        op.value += skip * op.value_len;
        return typing_.take(op, n, run.key_step, bytes.values);
      });
}

bool DocChanges::deletions_of(std::uint64_t from, std::uint64_t to, RunAt first, const ChangeHeader& h,
                              std::uint32_t& hint) {
  deletions_.start(h.actor);
  return pieces_of(
      from, to, first, hint, [&](const ChangeOp& op) { return deletions_.take(op, preds_); },
      [&](const Run& run, std::uint32_t skip, std::uint32_t n) {
        // Runs that step no predecessor are insertions.
        return run.pred_step != 0 && deletions_.take_run(ops_[run.place], skip, n, run.key_step, run.pred_step);
      });
}

[[gnu::always_inline]] Decoded<std::uint64_t> DocChanges::missing_at_start(std::uint64_t base,
                                                                         std::uint64_t n) const noexcept {
  // Ops may be missing at the start of a change, but not after its first
  // op: a word of slots at a time.
  std::uint64_t skip = n;
  for (std::uint64_t s = base, end = base + n; s < end;) {
    const std::uint64_t bit = s % 64;
    const std::uint64_t k = std::min<std::uint64_t>(64 - bit, end - s);
    const std::uint64_t mask = k == 64 ? ~std::uint64_t{0} : ((std::uint64_t{1} << k) - 1) << bit;
    const std::uint64_t have = filled_[s / 64] & mask;
    if (skip == n) {
      if (have != 0) {
        const auto f = static_cast<unsigned>(std::countr_zero(have));
        skip = s - base + (f - bit);
        if (have != (mask & (~std::uint64_t{0} << f))) return std::unexpected(LoadErrorKind::BadValue);
      }
    } else if (have != mask) {
      return std::unexpected(LoadErrorKind::BadValue);
    }
    s += k;
  }
  if (n != 0 && skip == n) return std::unexpected(LoadErrorKind::BadValue);
  return skip;
}

[[gnu::always_inline]] ChangeHeader DocChanges::header_of(std::uint32_t row, std::uint64_t skip,
                                                         const std::vector<Hash>& hashes,
                                                         std::vector<Hash>& deps) const {
  const DocChange& c = changes_[row];
  ChangeHeader h;
  if (c.deps_end - c.deps_begin == 1) {
    // Most changes have one dependency: its hash is read where it was put
    // (hashes has room for every change, so it stays put).
    h.deps = {&hashes[deps_[c.deps_begin]], 1};
  } else {
    deps.clear();
    for (std::uint32_t k = c.deps_begin; k < c.deps_end; ++k) deps.push_back(hashes[deps_[k]]);
    h.deps = deps;
  }
  h.actor = c.actor;
  h.seq = c.seq;
  h.start_op = std::uint64_t{after_[row]} + 1 + skip;
  h.time = c.time;
  if (c.note != DocChange::kNoNote) {
    h.message = notes_[c.note].message;
    h.extra = notes_[c.note].extra;
  }
  return h;
}

[[gnu::always_inline]] Hash DocChanges::hash_change(ChangeHasher& hasher, const ChangeHeader& h,
                                                    std::uint64_t from, std::uint64_t to, std::uint32_t& hint,
                                                    const OpBytes& bytes) {
  if (to - from == 1) return hash_one(hasher, h, from, hint, bytes);
  const RunAt run = run_from(from, hint);
  if (to - from > 1) {
    // typing_of() takes only insertions and deletions_of() none: the
    // change's first op says which of them may take it.
    const ChangeOp& first = run != runs_.end() && run->slot <= from ? ops_[run->place] : ops_[slots_[from]];
    if ((first.flags & kOpInsert) != 0) {
      if (typing_of(from, to, run, h, hint, bytes)) return hasher.hash_typing(h, typing_.change());
    } else if (deletions_of(from, to, run, h, hint)) {
      return hasher.hash_deletions(h, deletions_.change());
    }
  }
  hasher.start(h.actor);
  hash_ops(hasher, from, to, run, hint, bytes);
  return hasher.finish(h);
}

Decoded<std::vector<Hash>> DocChanges::hash(ChangeHasher& hasher, OpBytes bytes) {
  bytes.marks = marks_;
  if (auto f = flush_group(); !f) return std::unexpected(f.error());
  // Runs are taken in stored order; their slots never overlap.
  if (!runs_in_order_) sort_runs();
  std::vector<Hash> hashes;
  hashes.reserve(changes_.size());
  std::vector<Hash> deps;
  std::vector<std::uint32_t> run_hint(actor_max_.size(), 0);  // per actor, into runs_
  for (std::uint32_t i = 0; i < changes_.size(); ++i) {
    const std::uint64_t n = std::uint64_t{changes_[i].max_op} - after_[i];
    const std::uint64_t base = first_slot(i);
    const auto skip = missing_at_start(base, n);
    if (!skip) return std::unexpected(skip.error());
    const ChangeHeader h = header_of(i, *skip, hashes, deps);
    hashes.push_back(hash_change(hasher, h, base + *skip, base + n, run_hint[h.actor], bytes));
  }
  return hashes;
}

}  // namespace kova::automerge::detail
