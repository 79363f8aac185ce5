// Change chunks: read as they come, then applied in dependency order once
// every chunk of the input has been read.

#include <algorithm>
#include <utility>

#include "kova/common/text.hpp"
#include "loader.hpp"
#include "op_rows.hpp"

namespace kova::automerge::detail {

Decoded<PendingChange> Loader::read_change(const Chunk& chunk) {
  common::ByteCursor in(chunk.body);
  PendingChange change{};
  change.hash = chunk.hash;
  change.deps_begin = static_cast<std::uint32_t>(store_.deps.size());
  if (auto r = read_hashes(in, store_.deps); !r) return std::unexpected(r.error());
  change.deps_end = static_cast<std::uint32_t>(store_.deps.size());
  change_actors_.clear();
  if (auto r = add_actors(in, 1, change_actors_); !r) return std::unexpected(r.error());
  auto seq = in.uleb128();
  auto start_op = in.uleb128();
  auto time = in.sleb128();
  if (!seq || !start_op || !time) return std::unexpected(LoadErrorKind::Truncated);
  if (*seq == 0 || *start_op == 0) return std::unexpected(LoadErrorKind::BadValue);
  auto msg_len = in.uleb128();
  if (!msg_len) return std::unexpected(cursor_error(msg_len));
  if (*msg_len > in.remaining()) return std::unexpected(LoadErrorKind::Truncated);
  auto msg = in.bytes(static_cast<std::size_t>(*msg_len));
  if (!msg || !common::is_valid_utf8(*msg)) return std::unexpected(LoadErrorKind::BadValue);
  auto other_count = in.uleb128();
  if (!other_count) return std::unexpected(cursor_error(other_count));
  if (auto r = add_actors(in, *other_count, change_actors_); !r) return std::unexpected(r.error());

  if (auto r = read_column_layout(in, change_layout_); !r) return std::unexpected(r.error());
  // The inflated columns of the change before are no longer pointed into.
  change_scratch_.clear();
  if (auto r = read_column_data(in, change_layout_, budget_, st_.arena, change_scratch_,
                                change_cols_);
      !r)
    return std::unexpected(r.error());
  // Whatever follows the columns is extra data that this reader has no use for.

  change.actor = change_actors_[0];
  change.seq = *seq;
  if (auto r = read_change_ops(change, *start_op); !r) return std::unexpected(r.error());
  change_scratch_.clear();
  return change;
}

Decoded<void> Loader::read_change_ops(PendingChange& change, std::uint64_t start_op) {
  OpRows rows(change_cols_, OpTable::Change);
  change.value_base = rows.value_base();
  change.ops_begin = static_cast<std::uint32_t>(store_.ops.size());
  change.preds_begin = static_cast<std::uint32_t>(store_.preds.size());
  const std::size_t limit = op_limit();
  // The predecessors of the changes before are in store_.preds too.
  const std::size_t pred_limit = limit + change.preds_begin;
  while (!rows.done()) {
    auto op = rows.next(change_actors_, store_.preds, pred_limit);
    if (!op) return std::unexpected(op.error());
    if (auto r = count_shown((op->flags & kInsert) != 0, op->value_type, op->value_len); !r)
      return std::unexpected(r.error());
    const std::uint64_t offset = store_.ops.size() - change.ops_begin;
    if (offset > limit) return std::unexpected(LoadErrorKind::LimitExceeded);
    // Counters are kept in 32 bits, as writers keep them.
    if (start_op > 0xffffffffu - offset) return std::unexpected(LoadErrorKind::LimitExceeded);
    op->id_ctr = static_cast<std::uint32_t>(start_op + offset);
    op->id_actor = change.actor;
    store_.ops.push_back(*op);
    store_.ref_end.push_back(static_cast<std::uint32_t>(store_.preds.size()));
  }
  change.ops_end = static_cast<std::uint32_t>(store_.ops.size());
  return {};
}

Decoded<void> Loader::apply_changes() {
  if (pending_.empty()) return {};
  settle_known();
  // A change already present is skipped; one that claims the actor and
  // sequence number of a different change fails the load.
  std::vector<bool> skip(pending_.size(), false);
  FlatMap<Hash, std::size_t, HashKey> by_hash;
  by_hash.reserve(pending_.size());
  by_seq_.reserve(by_seq_.size() + pending_.size());
  known_hashes_.reserve(known_hashes_.size() + pending_.size());
  for (std::size_t i = 0; i < pending_.size(); ++i) {
    const PendingChange& c = pending_[i];
    if (known_hashes_.contains(c.hash) || by_hash.contains(c.hash)) {
      skip[i] = true;
      continue;
    }
    if (!by_seq_.try_emplace({c.actor, c.seq}, c.hash).second)
      return std::unexpected(LoadErrorKind::DuplicateChange);
    by_hash.try_emplace(c.hash, i);
  }
  // Kahn's algorithm: a change applies once every change it depends on is
  // present. Each change's dependents, in the order they come, are listed
  // back to back (from dependent_at[i] to dependent_at[i + 1]).
  std::vector<std::size_t> waiting(pending_.size(), 0);
  std::vector<std::pair<std::size_t, std::size_t>> edges;  // (change, its dependent)
  std::vector<bool> blocked(pending_.size(), false);
  std::vector<std::size_t> ready;
  std::size_t unapplied = 0, change_ops = 0;
  for (std::size_t i = 0; i < pending_.size(); ++i) {
    if (skip[i]) continue;
    ++unapplied;
    change_ops += pending_[i].ops_end - pending_[i].ops_begin;
    for (std::uint32_t k = pending_[i].deps_begin; k < pending_[i].deps_end; ++k) {
      const Hash& dep = store_.deps[k];
      if (known_hashes_.contains(dep)) continue;
      if (const std::size_t* at = by_hash.find(dep)) {
        ++waiting[i];
        edges.emplace_back(*at, i);
      } else {
        blocked[i] = true;  // a change that is not here
      }
    }
    if (waiting[i] == 0 && !blocked[i]) ready.push_back(i);
  }
  std::vector<std::size_t> dependent_at(pending_.size() + 1, 0), dependents(edges.size());
  for (const auto& e : edges) ++dependent_at[e.first + 1];
  for (std::size_t i = 0; i < pending_.size(); ++i) dependent_at[i + 1] += dependent_at[i];
  std::vector<std::size_t> fill(dependent_at.begin(), dependent_at.end() - 1);
  for (const auto& e : edges) dependents[fill[e.first]++] = e.second;
  st_.ops.reserve(st_.ops.size() + change_ops);
  st_.key_actors.reserve(st_.key_actors.size() + change_ops);
  for (std::size_t next = 0; next < ready.size(); ++next) {
    const std::size_t i = ready[next];
    --unapplied;
    known_hashes_.insert(pending_[i].hash);
    apply_change(pending_[i]);
    for (std::size_t k = dependent_at[i]; k < dependent_at[i + 1]; ++k)
      if (const std::size_t d = dependents[k]; --waiting[d] == 0 && !blocked[d]) ready.push_back(d);
  }
  // Changes whose dependencies are missing are left out beside a document
  // read first, and fail the load otherwise.
  if (unapplied != 0 && !first_was_document_)
    return std::unexpected(LoadErrorKind::MissingDependency);
  store_ = {};
  return {};
}

void Loader::apply_change(const PendingChange& c) {
  std::uint32_t begin = c.preds_begin;
  append_.start_values(c.value_base);
  for (std::uint32_t k = c.ops_begin; k < c.ops_end; ++k) {
    const RawOp& op = store_.ops[k];
    for (std::uint32_t r = begin; r < store_.ref_end[k]; ++r)
      st_.succ.push_back({store_.preds[r], {op.id_ctr, op.id_actor}});
    begin = store_.ref_end[k];
    if (c.value_at != PendingChange::kNoValueAt)
      append_.start_values(store_.value_at[c.value_at + (k - c.ops_begin)]);
    append_.add(op);
  }
}

}  // namespace kova::automerge::detail
