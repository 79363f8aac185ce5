#pragma once
// A change of one op, encoded straight into its chunk: each column holds one
// value or is left out, so no column writer is needed. Most changes of typing
// hold one op.

#include <algorithm>
#include <array>
#include <cstdint>
#include <span>

#include "change_hash.hpp"

namespace kova::automerge::detail {

// The actors a change of one op names besides its own, in table order: at
// most three (its object's, its element key's and its predecessor's).
struct FewActors {
  std::uint32_t own = 0;
  std::uint32_t count = 0;
  std::array<std::uint32_t, 3> others{};

  void name(std::uint32_t a) noexcept {
    if (a == own || std::find(others.begin(), others.begin() + count, a) != others.begin() + count) return;
    std::uint32_t i = count++;
    for (; i > 0 && others[i - 1] > a; --i) others[i] = others[i - 1];
    others[i] = a;
  }
  // name(a), unless a would be one other too many: false then.
  [[nodiscard]] bool name_if_room(std::uint32_t a) noexcept {
    if (count == others.size() && a != own &&
        std::find(others.begin(), others.end(), a) == others.end())
      return false;
    name(a);
    return true;
  }
  // 0 for the change's own actor, and for every actor when none was named.
  [[nodiscard]] std::uint64_t number(std::uint32_t a) const noexcept {
    const auto it = std::find(others.begin(), others.begin() + count, a);
    return it == others.begin() + count ? 0 : static_cast<std::uint64_t>(it - others.begin()) + 1;
  }
};

// A change's one op, its actors numbered, as its columns show it.
struct OneOp {
  const ChangeOp& op;
  PredRef pred;
  std::uint32_t pred_count;  // 0 or 1
  std::uint64_t obj_actor, key_actor, pred_actor;
  std::span<const std::uint8_t> key, value, mark;
};

// The columns of a change of one op, column list and data, from p; returns the
// end. Each column holds one value (a lone literal) or is left out when that
// is null or false, as the writers would leave it.
[[nodiscard]] std::uint8_t* write_one_op_columns(std::uint8_t* p, const OneOp& o);

}  // namespace kova::automerge::detail
