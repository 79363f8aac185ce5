#pragma once
// A change that only deletes elements of one list or text, each deletion of
// one predecessor: of typed notes, nearly one change of several ops in three.
// Besides a few repeated values, its columns are the deleted elements' and
// their predecessors' counters and actors, a piece of one or of a run at a
// time, so they are written straight into the chunk, without the column
// writers.

#include <cstdint>
#include <span>
#include <vector>

#include "change_hash.hpp"
#include "one_op_change.hpp"

namespace kova::automerge::detail {

// One deletion, or n of a run whose counters step (modulo 2^32) by
// key_step and pred_step; actors are table numbers.
struct DeletionPiece {
  std::uint32_t key, key_actor;    // the element deleted
  std::uint32_t pred, pred_actor;  // its one predecessor
  std::uint32_t n;
  std::uint32_t key_step, pred_step;
};

// A change of deletions as its columns show it.
struct DeletionChange {
  ChangeOp first;  // object and action
  std::uint32_t n = 0;  // ops
  std::span<const DeletionPiece> pieces;
  const FewActors& actors;  // named by the ops, besides the change's own
  std::size_t piece_bytes = 0;  // at most, of the pieces in their columns
};

// Gathers a change's ops in order and tells whether they make a change of
// deletions. Kept from one change to the next.
class DeletionChangeBuilder {
 public:
  // For a change of actor own. Room a huge change took is given back.
  void start(std::uint32_t own) noexcept;
  // One deletion, its predecessor in preds unless flagged kOpOnePred. False
  // when it breaks the shape: give up on the change.
  [[nodiscard]] bool take(const ChangeOp& op, std::span<const PredRef> preds);
  // n deletions of a run, as ChangeHasher::add_deletions() takes them.
  [[nodiscard]] bool take_run(const ChangeOp& first, std::uint32_t skip, std::uint32_t n,
                              std::uint32_t key_step, std::uint32_t pred_step);
  // The change taken.
  [[nodiscard]] DeletionChange change() const noexcept {
    return {.first = first_, .n = n_, .pieces = pieces_, .actors = actors_, .piece_bytes = piece_bytes_};
  }
  // The bytes kept for the changes to come.
  [[nodiscard]] std::size_t kept_bytes() const noexcept { return pieces_.capacity() * sizeof(DeletionPiece); }

 private:
  // The piece, onto the one before when it goes on it, else add_piece().
  [[nodiscard]] inline bool take_piece(const ChangeOp& op, const DeletionPiece& piece);
  [[nodiscard]] bool add_piece(const ChangeOp& op, const DeletionPiece& piece);
  [[nodiscard]] bool same_object(const ChangeOp& op) const noexcept {
    return op.code == first_.code && op.obj_ctr == first_.obj_ctr && op.obj_actor == first_.obj_actor;
  }
  // Whether next, one deletion, goes on the piece before.
  [[nodiscard]] inline bool extend(const DeletionPiece& next) noexcept;

  FewActors actors_;
  ChangeOp first_;
  std::uint32_t n_ = 0;
  std::uint64_t last_key_ = 0, last_pred_ = 0;  // as the delta columns track them
  std::size_t piece_bytes_ = 0;
  std::vector<DeletionPiece> pieces_;
};

// The most bytes write_deletion_columns() writes for change.
[[nodiscard]] std::size_t deletion_columns_bound(const DeletionChange& change) noexcept;

// The columns of a change of at least one deletion, column list and data, from
// p, byte for byte as the column writers encode them; returns the end.
[[nodiscard]] std::uint8_t* write_deletion_columns(std::uint8_t* p, const DeletionChange& change);

}  // namespace kova::automerge::detail
