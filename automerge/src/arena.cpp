/*
 * Owned buffers are kept in a vector, and each buffer's starting offset in the running total is
 * recorded in bases_. A 32-bit offset into the whole concatenation then maps back to its buffer by
 * binary search. Length-prefixed strings are decoded where they lie.
 */
#include "arena.hpp"

#include <algorithm>

#include "kova/common/byte_cursor.hpp"

namespace kova::automerge::detail {

ArenaSpan Arena::add(common::SecureBuffer&& b) {
  buffers_.push_back(std::move(b));
  bases_.push_back(total_);
  const std::uint64_t base = total_;
  total_ += buffers_.back().size();
  return {buffers_.back().span(), base};
}

ArenaSpan Arena::buffer_at(std::uint32_t offset) const noexcept {
  // upper_bound finds the first base above offset, and the buffer before it holds offset: with
  // bases 0, 10 and 25, offset 12 gives index 1.
  auto it = std::upper_bound(bases_.begin(), bases_.end(), std::uint64_t{offset});
  const std::size_t i = static_cast<std::size_t>(it - bases_.begin()) - 1;
  return {buffers_[i].span(), bases_[i]};
}

std::span<const std::uint8_t> Arena::prefixed_at(std::uint32_t offset) const noexcept {
  auto it = std::upper_bound(bases_.begin(), bases_.end(), std::uint64_t{offset});
  // Only an empty arena has no base at or below offset, since the first base is 0.
  if (it == bases_.begin()) return {};
  const std::size_t i = static_cast<std::size_t>(it - bases_.begin()) - 1;
  const auto buffer = buffers_[i].span();
  // An offset at or past the end of its buffer, including any offset beyond the arena's total,
  // yields empty.
  if (offset - bases_[i] >= buffer.size()) return {};
  common::ByteCursor in(buffer.subspan(static_cast<std::size_t>(offset - bases_[i])));
  auto len = in.uleb128();
  if (!len || *len > in.remaining()) return {};
  auto bytes = in.bytes(static_cast<std::size_t>(*len));
  return bytes ? *bytes : std::span<const std::uint8_t>{};
}

}  // namespace kova::automerge::detail
