#pragma once
// What the change-hash tests point their ops at: 256 bytes of letters (keys,
// values and mark names are slices of it), a chunk's table of six actors (a
// test takes the first few) and a change's header.

#include <array>
#include <cstdint>
#include <span>

#include "change_hash.hpp"

namespace kova::automerge::detail::testing {

inline const std::array<std::uint8_t, 256>& letters() {
  static const auto v = [] {
    std::array<std::uint8_t, 256> out{};
    for (std::size_t i = 0; i < out.size(); ++i) out[i] = static_cast<std::uint8_t>('a' + i % 26);
    return out;
  }();
  return v;
}

inline std::array<std::span<const std::uint8_t>, 6> six_actors() {
  static const std::array<std::array<std::uint8_t, 16>, 6> ids = {
      {{1, 9}, {2, 8}, {3, 7}, {4, 6}, {5, 5}, {6, 4, 1}}};
  return {ids[0], ids[1], ids[2], ids[3], ids[4], ids[5]};
}

// Of actor, from op start_op, with up to two dependencies, and the first
// message and last extra letters.
inline ChangeHeader header(std::size_t deps, std::uint32_t actor, std::uint64_t start_op, std::size_t message,
                           std::size_t extra) {
  static const std::array<Hash, 2> kDeps = {Hash{0xd0}, Hash{0xd1}};
  const auto& text = letters();
  return {.deps = std::span(kDeps).first(deps), .actor = actor, .seq = 3, .start_op = start_op, .time = -5,
          .message = std::span(text).first(message), .extra = std::span(text).last(extra)};
}

}  // namespace kova::automerge::detail::testing
