#pragma once
// A change that types characters in a row into one text: each op inserts
// after the one before it, without predecessors, one action and value kind
// throughout. Of typed notes, two changes in three of several ops are such.
// Their columns are a few runs that follow from the op count, the first
// op's key, the actor numbers and the values' lengths, so they are written
// straight into the chunk, without the column writers.

#include <cstdint>
#include <span>
#include <vector>

#include "change_hash.hpp"

namespace kova::automerge::detail {

// n ops in a row whose values are len bytes long.
struct LenRun {
  std::uint32_t len;
  std::uint32_t n;
};

// A change of typing as its columns show it; the first op's key is free (0:
// the head), each later op's is the op before it.
struct TypingChange {
  ChangeOp first;
  std::uint32_t n = 0;  // ops
  std::span<const LenRun> lens;
  std::span<const std::span<const std::uint8_t>> values;  // end to end, the values' bytes
};

// Gathers a change's ops in order and tells whether they make a change of
// typing. Kept from one change to the next.
class TypingChangeBuilder {
 public:
  // For a change of actor own whose first op has counter start. Room a huge
  // change took is given back rather than kept for the rest of the load.
  void start(std::uint32_t own, std::uint64_t start) noexcept;
  // m >= 1 ops: op, then m - 1 more with key stepped by key_step and values
  // end to end. False when they break the shape: give up on the change.
  [[nodiscard]] bool take(const ChangeOp& op, std::uint32_t m, std::uint32_t key_step,
                          const std::uint8_t* values);
  // The change taken.
  [[nodiscard]] TypingChange change() const noexcept {
    return {.first = first_, .n = n_, .lens = lens_, .values = values_};
  }
  // The bytes kept for the changes to come.
  [[nodiscard]] std::size_t kept_bytes() const noexcept {
    return lens_.capacity() * sizeof(LenRun) + values_.capacity() * sizeof(values_[0]);
  }

 private:
  std::uint32_t own_ = 0;
  std::uint64_t start_ = 0;
  ChangeOp first_;
  std::uint32_t n_ = 0;
  std::vector<LenRun> lens_;
  std::vector<std::span<const std::uint8_t>> values_;
};

// The columns of a change of typing, its actors numbered.
struct TypingColumns {
  const TypingChange& change;
  std::uint64_t start;  // the first op's counter
  std::uint64_t obj_actor, key_actor;  // key_actor: the first op's, unless the head
};

// The most bytes write_typing_columns() writes for change.
[[nodiscard]] std::size_t typing_columns_bound(const TypingChange& change) noexcept;

// The columns of a change of typing of at least two ops (fewer make other
// runs), column list and data, from p, byte for byte as the column writers
// encode them; returns the end.
[[nodiscard]] std::uint8_t* write_typing_columns(std::uint8_t* p, const TypingColumns& t);

}  // namespace kova::automerge::detail
