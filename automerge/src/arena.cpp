#include "arena.hpp"

#include <algorithm>

namespace kova::automerge::detail {

ArenaSpan Arena::add(common::SecureBuffer&& b) {
  buffers_.push_back(std::move(b));
  bases_.push_back(total_);
  const std::uint64_t base = total_;
  total_ += buffers_.back().size();
  return {buffers_.back().span(), base};
}

std::span<const std::uint8_t> Arena::at(std::uint32_t offset, std::uint32_t len) const noexcept {
  if (len == 0) return {};
  auto it = std::upper_bound(bases_.begin(), bases_.end(), std::uint64_t{offset});
  const std::size_t i = static_cast<std::size_t>(it - bases_.begin()) - 1;
  return buffers_[i].span().subspan(static_cast<std::size_t>(offset - bases_[i]), len);
}

}  // namespace kova::automerge::detail
