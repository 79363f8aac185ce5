#pragma once
// What the change-hash tests point their ops at: 256 bytes of letters (keys,
// values and mark names are slices of it) and a chunk's table of four actors.

#include <array>
#include <cstdint>
#include <span>

namespace kova::automerge::detail::testing {

inline const std::array<std::uint8_t, 256>& letters() {
  static const auto v = [] {
    std::array<std::uint8_t, 256> out{};
    for (std::size_t i = 0; i < out.size(); ++i) out[i] = static_cast<std::uint8_t>('a' + i % 26);
    return out;
  }();
  return v;
}

inline std::array<std::span<const std::uint8_t>, 4> four_actors() {
  static const std::array<std::array<std::uint8_t, 16>, 4> ids = {{{1, 9}, {2, 8}, {3, 7}, {4, 6}}};
  return {ids[0], ids[1], ids[2], ids[3]};
}

}  // namespace kova::automerge::detail::testing
