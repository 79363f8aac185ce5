#pragma once
// The changes a document chunk holds, rebuilt from its ops so that each can be
// hashed: a change lists its ops in counter order with their predecessors,
// while the document stores ops by object and key with their successors, and
// leaves deletions implicit (a successor that is not stored).

#include <cstdint>
#include <span>
#include <vector>

#include "change_hash.hpp"

namespace kova::automerge::detail {

// A row of a document's change table; actor numbers are the document's own.
struct DocChange {
  std::uint32_t actor = 0;
  std::uint64_t seq = 0;
  std::uint64_t max_op = 0;
  std::int64_t time = 0;
  std::span<const std::uint8_t> message;
  std::span<const std::uint8_t> extra;
  std::uint32_t deps_begin = 0;  // indices into the table, in deps[deps_begin, deps_end)
  std::uint32_t deps_end = 0;
};

class DocChanges {
 public:
  // Checks the table as the reference does (each actor's changes numbered from
  // 1 in table order, dependencies on earlier rows only, max ops that do not
  // fall behind) and lays out one slot per op counter, at most slot_limit.
  [[nodiscard]] static Decoded<DocChanges> plan(std::vector<DocChange> changes,
                                                std::vector<std::uint32_t> deps,
                                                std::size_t actor_count, std::size_t slot_limit);

  [[nodiscard]] bool empty() const noexcept { return changes_.empty(); }
  [[nodiscard]] const std::vector<DocChange>& changes() const noexcept { return changes_; }
  [[nodiscard]] std::uint32_t dep(std::uint32_t k) const noexcept { return deps_[k]; }

  // Takes the document's ops in stored order: id, the op (without
  // predecessors) and its successors.
  [[nodiscard]] Decoded<void> add(PredRef id, const ChangeOp& op, std::span<const PredRef> succ);

  // The hash of every change, in table order; fails when a change misses ops.
  [[nodiscard]] Decoded<std::vector<Hash>> hash(ChangeHasher& hasher);

 private:
  struct Pending {
    PredRef succ;
    PredRef pred;
    bool used;
  };
  struct GroupOp {
    PredRef id;
    ChangeOp op;
  };
  [[nodiscard]] Decoded<void> flush_group();
  [[nodiscard]] Decoded<void> place(PredRef id, const ChangeOp& op);

  std::vector<DocChange> changes_;
  std::vector<std::uint32_t> deps_;
  std::vector<std::uint64_t> start_op_;   // per change
  std::vector<std::uint64_t> slot_base_;  // per change
  std::vector<std::vector<std::uint32_t>> by_actor_;  // change rows of each actor, by seq
  std::vector<std::uint32_t> last_hit_;   // per actor: the row that took its last op
  std::vector<ChangeOp> slots_;
  std::vector<PredRef> preds_;
  // The ops of the current object and key, and the successors named so far.
  std::vector<GroupOp> group_;
  std::vector<Pending> pending_;
  std::vector<std::uint32_t> order_;
  bool in_group_ = false;
  ChangeOp group_key_;  // object and key of the current group; an element as key_ctr/key_actor
};

}  // namespace kova::automerge::detail
