#pragma once
// Owned bytes of a document: map key and value columns and actor ids, copied
// or inflated from the input. Ops refer to bytes by a 32-bit offset into the
// concatenation of all buffers.

#include <cstdint>
#include <span>
#include <vector>

#include "kova/common/secure_buffer.hpp"

namespace kova::automerge::detail {

// Offsets are 32-bit.
constexpr std::uint64_t kArenaLimit = 0xffffffffu;

// Bytes in the arena, with the offset of their first byte.
struct ArenaSpan {
  std::span<const std::uint8_t> bytes;
  std::uint64_t base;
};

class Arena {
 public:
  // Keeps b; its bytes stay where they are as more buffers arrive.
  ArenaSpan add(common::SecureBuffer&& b);
  [[nodiscard]] std::uint64_t size() const noexcept { return total_; }
  // The whole buffer that holds offset, which lies in the arena.
  [[nodiscard]] ArenaSpan buffer_at(std::uint32_t offset) const noexcept;
  // The bytes of the length-prefixed string at offset; empty if it does not decode.
  [[nodiscard]] std::span<const std::uint8_t> prefixed_at(std::uint32_t offset) const noexcept;

 private:
  std::vector<common::SecureBuffer> buffers_;
  std::vector<std::uint64_t> bases_;
  std::uint64_t total_ = 0;
};

// The offset of p, which lies inside s.
[[nodiscard]] inline std::uint64_t offset_in(const ArenaSpan& s, const std::uint8_t* p) noexcept {
  return s.base + static_cast<std::uint64_t>(p - s.bytes.data());
}

}  // namespace kova::automerge::detail
