#include "typing_change.hpp"

#include "change_encoding.hpp"

namespace kova::automerge::detail {

using namespace encoding;

void TypingChangeBuilder::start(std::uint32_t own, std::uint64_t start) noexcept {
  own_ = own;
  start_ = start;
  n_ = 0;
  clear_keeping_little(lens_);
  clear_keeping_little(values_);
}

bool TypingChangeBuilder::take(const ChangeOp& op, std::uint32_t m, std::uint32_t key_step,
                               const std::uint8_t* values) {
  // Inserted, with no predecessor, no map key, mark name or expand flag.
  if (op.flags != kOpInsert || op.pred_begin != op.pred_end) return false;
  if (n_ == 0) {
    if (op.obj_ctr == 0) return false;
    first_ = op;
  } else if (op.code != first_.code || op.obj_ctr != first_.obj_ctr || op.obj_actor != first_.obj_actor) {
    return false;
  }
  // After the first op, each inserts after the one before it: its key is
  // the counter before its own, of the change's actor.
  if ((n_ != 0 || m > 1) &&
      ((m > 1 && key_step != 1) || op.key_more != own_ || std::uint64_t{op.key} + 1 != start_ + n_))
    return false;
  if (lens_.size() == kMaxDirectPieces || values_.size() == kMaxDirectPieces) return false;
  n_ += m;
  if (!lens_.empty() && lens_.back().len == op.value_len)
    lens_.back().n += m;
  else
    lens_.push_back({op.value_len, m});
  const std::size_t len = std::size_t{m} * op.value_len;
  if (len == 0) return true;
  const std::uint8_t* const from = values + op.value;
  if (!values_.empty() && values_.back().data() + values_.back().size() == from)
    values_.back() = {values_.back().data(), values_.back().size() + len};
  else
    values_.emplace_back(from, len);
  return true;
}

// The most bytes one piece of the value meta column takes: a run's count
// (below 2^32, five bytes signed) and its value (a length below 2^32 shifted
// by four, six bytes); a literal's item takes six, its count five once.
constexpr std::size_t kMaxMetaPiece = 5 + 6;

std::size_t typing_columns_bound(const TypingChange& change) noexcept {
  // Seven columns of at most three pieces (a literal's count among them),
  // the value lengths' pieces after the gap of an open literal, and the
  // values. Kept close: a hostile change of lengths that alternate has one
  // piece per op.
  std::size_t bound = 1 + kColumnCount * 2 * kMaxLeb + 7 * 6 * kMaxLeb;
  bound += kMaxLeb + kMaxMetaPiece * change.lens.size();
  for (const auto& v : change.values) bound += v.size();
  return bound;
}

std::uint8_t* write_typing_columns(std::uint8_t* p, const TypingColumns& t) {
  const TypingChange& c = t.change;
  const ChangeOp& first = c.first;
  ColumnsAfterList columns(p);
  std::uint8_t* q = columns.data();
  const auto run = [&](Column col, std::uint64_t v) __attribute__((always_inline)) {
    q = write_uleb(write_sleb(q, c.n), v);
    columns.done(col, q);
  };
  run(kObjActor, t.obj_actor);
  run(kObjCtr, first.obj_ctr);
  // The first op's key actor (none for the head), then the change's own, 0.
  PieceEncoder<false> key_actor(q);
  if (first.key == 0)
    key_actor.add_null(1);
  else
    key_actor.add(t.key_actor, 1);
  key_actor.add(0, c.n - 1);
  columns.done(kKeyActor, q = key_actor.finish());
  // Key counters as deltas: the first key, then each op's key steps by one
  // from the change's first counter.
  PieceEncoder<true> key_ctr(q);
  key_ctr.add(first.key, 1);
  key_ctr.add(t.start - first.key, 1);
  if (c.n > 2) key_ctr.add(1, c.n - 2);
  columns.done(kKeyCtr, q = key_ctr.finish());
  *q++ = 0;  // no false, then n trues
  q = write_uleb(q, c.n);
  columns.done(kInserts, q);
  run(kAction, first.code & 0x07u);
  PieceEncoder<false> meta(q);
  for (const LenRun& r : c.lens) meta.add((std::uint64_t{r.len} << 4) | (first.code >> 3), r.n);
  columns.done(kValMeta, q = meta.finish());
  if (!c.values.empty()) {
    for (const auto& v : c.values) q = copy_bytes(q, v.data(), v.size());
    columns.done(kVal, q);
  }
  run(kPredCount, 0);
  return columns.finish(q);
}

}  // namespace kova::automerge::detail
