/*
 * Fills and reads the compact op store. OpAppender packs each decoded RawOp into a 12-byte Op and
 * records value blocks, a value offset every kMarkStride ops, over-long lengths and object runs.
 * value_len and ValueWalker read a value's length back and rebuild its offset by summing the
 * lengths of the ops before it, starting from the nearest mark or block start. start_values must
 * be called before the ops whose values start at its base.
 */
#include "op_store.hpp"

#include <algorithm>

#include "kova/common/byte_cursor.hpp"
#include "kova/common/text.hpp"

namespace kova::automerge::detail {

void OpAppender::start_values(std::uint32_t base) {
  const auto first = static_cast<std::uint32_t>(st_.ops.size());
  // When no op was added since the last call, the empty block is rebased in place, so first_op
  // keeps rising strictly for the upper_bound in ValueWalker.
  if (!st_.value_blocks.empty() && st_.value_blocks.back().first_op == first)
    st_.value_blocks.back().base = base;  // the previous block holds no ops
  else
    st_.value_blocks.push_back({first, base});
  next_value_ = base;
}

void OpAppender::add(const RawOp& r) {
  const auto i = static_cast<std::uint32_t>(st_.ops.size());
  // The mark is taken before this op's length is added, so value_marks[k] is the value offset of
  // op k * 64.
  if (i % kMarkStride == 0) st_.value_marks.push_back(static_cast<std::uint32_t>(next_value_));
  next_value_ += r.value_len;
  Op op{};
  op.id_ctr = r.id_ctr;
  op.id_actor = static_cast<std::uint16_t>(r.id_actor);
  op.key = r.key_a;
  op.code = static_cast<std::uint8_t>((r.action & 0x07) | (r.value_type << 3));
  std::uint32_t len = r.value_len;
  // Lengths 0 to 6 fit the three top flag bits. Anything longer is stored as the marker 7 and
  // listed in long_values, which stays sorted because ops are appended in order.
  if (len > kShortValueMax) {
    st_.long_values.emplace_back(i, len);
    len = kLongValue;
  }
  op.flags = static_cast<std::uint8_t>(r.flags | (len << kValueShift));
  st_.key_actors.push_back(static_cast<std::uint16_t>(r.key_b));
  // Counter 0 is the root, so its actor is zeroed and every root op falls into one run.
  const OpIdRef obj{r.obj_ctr, r.obj_ctr == 0 ? 0 : r.obj_actor};
  if (st_.obj_runs.empty() || st_.obj_runs.back().obj.ctr != obj.ctr ||
      st_.obj_runs.back().obj.actor != obj.actor)
    st_.obj_runs.push_back({i, kNone, obj});
  st_.ops.push_back(op);
}

std::uint32_t value_len(const Document::State& st, std::uint32_t op) noexcept {
  const std::uint32_t len = st.ops[op].flags >> kValueShift;
  if (len != kLongValue) return len;
  auto it = std::lower_bound(st.long_values.begin(), st.long_values.end(),
                             std::pair<std::uint32_t, std::uint32_t>{op, 0});
  return it != st.long_values.end() && it->first == op ? it->second : 0;
}

std::span<const std::uint8_t> value_bytes(const Document::State& st, std::uint32_t op) noexcept {
  ValueWalker walker(st);
  return walker.bytes(op);
}

std::string_view key_of(const Document::State& st, const Op& op) noexcept {
  return common::as_text(st.arena.prefixed_at(op.key));
}

std::span<const std::uint8_t> ValueWalker::bytes(std::uint32_t op) noexcept {
  const auto& blocks = st_.value_blocks;
  // The walk goes on from where it stopped only when op lies at or ahead of next_op_ and within
  // one stride of it; a backward or far jump reseeds with one binary search.
  if (next_op_ == kNone || op < next_op_ || op - next_op_ > kMarkStride) {
    // Start over from the recorded offset or the block start before op.
    auto it = std::upper_bound(blocks.begin(), blocks.end(), op,
                               [](std::uint32_t o, const ValueBlock& b) { return o < b.first_op; });
    if (it == blocks.begin()) return {};
    const ValueBlock& block = *(it - 1);
    next_block_ = static_cast<std::size_t>(it - blocks.begin());
    // The mark is used only inside op's own block, because a new block's base resets the running
    // offset. For example, op 130 starts from mark 128 in a block that starts at 100, but from the
    // block base in a block that starts at 129.
    const std::uint32_t mark = op - op % kMarkStride;
    if (mark >= block.first_op) {
      next_op_ = mark;
      offset_ = st_.value_marks[mark / kMarkStride];
    } else {
      next_op_ = block.first_op;
      offset_ = block.base;
    }
  }
  while (next_op_ < op) {
    offset_ += value_len(st_, next_op_);
    ++next_op_;
    // On reaching the next block, the summed offset is replaced by that block's base.
    if (next_block_ < blocks.size() && blocks[next_block_].first_op == next_op_) {
      offset_ = blocks[next_block_].base;
      ++next_block_;
    }
  }
  const std::uint32_t len = value_len(st_, op);
  if (len == 0) return {};
  if (offset_ < buffer_.base || offset_ + len > buffer_.base + buffer_.bytes.size())
    buffer_ = st_.arena.buffer_at(static_cast<std::uint32_t>(offset_));
  return buffer_.bytes.subspan(static_cast<std::size_t>(offset_ - buffer_.base), len);
}

}  // namespace kova::automerge::detail
