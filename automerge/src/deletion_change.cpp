#include "deletion_change.hpp"

#include <algorithm>

#include "change_encoding.hpp"

namespace kova::automerge::detail {

using namespace encoding;

namespace {

// The deltas a piece of counters from ctr makes in a delta column, last as
// the column tracks it: 64 bits wide, though counters wrap at 2^32.
struct Deltas {
  std::int64_t first;
  std::int64_t step;  // of the n - 1 after the first
};

Deltas deltas(std::uint64_t& last, std::uint32_t ctr, std::uint32_t step, std::uint32_t n) noexcept {
  const Deltas d{.first = static_cast<std::int64_t>(ctr - last),
                 .step = std::int64_t{static_cast<std::int32_t>(step)}};
  last = ctr + static_cast<std::uint64_t>(d.step) * (n - 1);
  return d;
}

// The most bytes a piece of one value takes in a column: a run's count
// (below 2^32, five bytes signed) and the value; a literal's item less.
constexpr std::size_t kCountLen = 5;

std::size_t piece_bytes(const Deltas& d, std::uint32_t n) noexcept {
  return kCountLen + sleb_len(d.first) + (n > 1 ? kCountLen + sleb_len(d.step) : 0);
}

std::uint8_t* write_run(std::uint8_t* q, std::uint64_t v, std::uint32_t n) noexcept {
  // One value alone is a literal of one.
  if (n == 1)
    *q++ = 0x7f;
  else
    q = write_sleb(q, n);
  return write_uleb(q, v);
}

}  // namespace

void DeletionChangeBuilder::start(std::uint32_t own) noexcept {
  actors_ = FewActors{.own = own};
  n_ = 0;
  last_key_ = last_pred_ = 0;
  piece_bytes_ = 0;
  clear_keeping_little(pieces_);
}

bool DeletionChangeBuilder::take(const ChangeOp& op, std::span<const PredRef> preds) {
  // Of an element, with no value, insertion, map key, mark name or expand
  // flag, and one predecessor: deletions (any other action without a value
  // is written alike).
  if (op.key == 0 || op.value_len != 0) return false;
  PredRef pred;
  if (op.flags == kOpOnePred)
    pred = {op.pred_begin, op.pred_end};
  else if (op.flags == 0 && op.pred_end - op.pred_begin == 1)
    pred = preds[op.pred_begin];
  else
    return false;
  return take_piece(op, {.key = op.key, .key_actor = op.key_more, .pred = pred.ctr, .pred_actor = pred.actor,
                         .n = 1, .key_step = 0, .pred_step = 0});
}

[[gnu::always_inline]] inline bool DeletionChangeBuilder::take_piece(const ChangeOp& op,
                                                                     const DeletionPiece& piece) {
  // Most deletions go on the piece before: inline, for every op.
  if (piece.n == 1 && n_ != 0 && same_object(op) && extend(piece)) {
    ++n_;
    return true;
  }
  return add_piece(op, piece);
}

bool DeletionChangeBuilder::take_run(const ChangeOp& first, std::uint32_t skip, std::uint32_t n,
                                     std::uint32_t key_step, std::uint32_t pred_step) {
  if (n == 0) return true;
  return take_piece(first, {.key = first.key + skip * key_step, .key_actor = first.key_more,
                            .pred = first.pred_begin + skip * pred_step, .pred_actor = first.pred_end,
                            .n = n, .key_step = key_step, .pred_step = pred_step});
}

bool DeletionChangeBuilder::add_piece(const ChangeOp& op, const DeletionPiece& piece) {
  if (op.obj_ctr == 0) return false;
  if (n_ == 0)
    first_ = op;
  else if (!same_object(op))
    return false;
  if (pieces_.size() == kMaxDirectPieces) return false;
  // Actors numbered as the writers number them; a change naming more than a
  // few is theirs.
  if (!actors_.name_if_room(op.obj_actor) || !actors_.name_if_room(piece.key_actor) ||
      !actors_.name_if_room(piece.pred_actor))
    return false;
  n_ += piece.n;
  // Two actor columns of numbers below four, where an actor that repeats
  // adds nothing, and two counter columns.
  const DeletionPiece& back = pieces_.empty() ? piece : pieces_.back();
  piece_bytes_ += (piece.key_actor != back.key_actor || pieces_.empty() ? kCountLen + 1 : 0) +
                  (piece.pred_actor != back.pred_actor || pieces_.empty() ? kCountLen + 1 : 0) +
                  piece_bytes(deltas(last_key_, piece.key, piece.key_step, piece.n), piece.n) +
                  piece_bytes(deltas(last_pred_, piece.pred, piece.pred_step, piece.n), piece.n);
  pieces_.push_back(piece);
  return true;
}

[[gnu::always_inline]] inline bool DeletionChangeBuilder::extend(const DeletionPiece& next) noexcept {
  // Deletions one after another mostly step their counters alike (a word
  // deleted a character at a time): one more op of the piece before, whose
  // columns encode the same, since equal deltas in a row make one run.
  DeletionPiece& back = pieces_.back();
  if (next.key_actor != back.key_actor || next.pred_actor != back.pred_actor) return false;
  const auto key_delta = static_cast<std::int64_t>(next.key - last_key_);
  const auto pred_delta = static_cast<std::int64_t>(next.pred - last_pred_);
  if (back.n == 1) {
    // Steps are kept as the runs' are, 32 bits wide.
    if (key_delta != static_cast<std::int32_t>(key_delta) || pred_delta != static_cast<std::int32_t>(pred_delta))
      return false;
    back.key_step = static_cast<std::uint32_t>(key_delta);
    back.pred_step = static_cast<std::uint32_t>(pred_delta);
    piece_bytes_ += 2 * kCountLen + sleb_len(key_delta) + sleb_len(pred_delta);
  } else if (key_delta != static_cast<std::int32_t>(back.key_step) ||
             pred_delta != static_cast<std::int32_t>(back.pred_step)) {
    return false;
  }
  ++back.n;
  last_key_ = next.key;
  last_pred_ = next.pred;
  return true;
}

std::size_t deletion_columns_bound(const DeletionChange& change) noexcept {
  // The column list, six columns of one run, the gap of an open literal in the
  // four others, and their pieces.
  return 1 + kColumnCount * 2 * kMaxLeb + 6 * 2 * kMaxLeb + 4 * kMaxLeb + change.piece_bytes;
}

std::uint8_t* write_deletion_columns(std::uint8_t* p, const DeletionChange& c) {
  ColumnsAfterList columns(p);
  std::uint8_t* q = columns.data();
  const auto run = [&](Column col, std::uint64_t v) __attribute__((always_inline)) { columns.done(col, q = write_run(q, v, c.n)); };
  const auto actor_column = [&](Column col, std::uint32_t DeletionPiece::*actor) __attribute__((always_inline)) {
    // Mostly one actor throughout (every actor is 0 when the change names
    // no other): one run.
    const std::uint32_t a = c.pieces[0].*actor;
    if (c.actors.count == 0 ||
        std::all_of(c.pieces.begin(), c.pieces.end(), [&](const DeletionPiece& d) { return d.*actor == a; }))
      return run(col, c.actors.number(a));
    PieceEncoder<false> e(q);
    for (const DeletionPiece& d : c.pieces) e.add(c.actors.number(d.*actor), d.n);
    columns.done(col, q = e.finish());
  };
  const auto counter_column = [&](Column col, std::uint32_t DeletionPiece::*ctr,
                                  std::uint32_t DeletionPiece::*step) __attribute__((always_inline)) {
    PieceEncoder<true> e(q);
    std::uint64_t last = 0;
    const auto add = [&](const DeletionPiece& d) __attribute__((always_inline)) {
      const Deltas x = deltas(last, d.*ctr, d.*step, d.n);
      e.add(static_cast<std::uint64_t>(x.first), 1);
      if (d.n > 1) e.add(static_cast<std::uint64_t>(x.step), d.n - 1);
    };
    // Half the changes are one piece, whose encoder folds to a few branches.
    if (c.pieces.size() == 1)
      add(c.pieces[0]);
    else
      for (const DeletionPiece& d : c.pieces) add(d);
    columns.done(col, q = e.finish());
  };
  run(kObjActor, c.actors.number(c.first.obj_actor));
  run(kObjCtr, c.first.obj_ctr);
  actor_column(kKeyActor, &DeletionPiece::key_actor);
  counter_column(kKeyCtr, &DeletionPiece::key, &DeletionPiece::key_step);
  columns.done(kInserts, q = write_uleb(q, c.n));  // n falses
  run(kAction, c.first.code & 0x07u);
  run(kValMeta, c.first.code >> 3);
  run(kPredCount, 1);
  actor_column(kPredActor, &DeletionPiece::pred_actor);
  counter_column(kPredCtr, &DeletionPiece::pred, &DeletionPiece::pred_step);
  return columns.finish(q);
}

}  // namespace kova::automerge::detail
