#pragma once
// The merged operations of a document, as flat arrays indexed by op number.

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "kova/automerge/document.hpp"
#include "kova/common/secure_buffer.hpp"

namespace kova::automerge::detail {

constexpr std::uint32_t kNone = 0xffffffffu;

enum class Action : std::uint8_t {
  MakeMap = 0, Set = 1, MakeList = 2, Del = 3, MakeText = 4, Inc = 5, MakeTable = 6, Mark = 7,
};

enum OpFlag : std::uint8_t {
  kInsert = 1,
  kHasSucc = 2,
  kHasNonIncSucc = 4,
};

// One operation. Object and element references are op ids until resolve()
// turns object references into object numbers.
struct Op {
  std::uint64_t id_ctr;
  std::uint64_t obj_ctr;  // 0 for the root map
  std::uint64_t key_ctr;  // element key; 0 is the head of the sequence
  const std::uint8_t* key_str;  // map key, or nullptr for element keys
  const std::uint8_t* value;
  std::uint32_t key_str_len;
  std::uint32_t value_len;
  std::uint32_t id_actor;
  std::uint32_t obj_actor;
  std::uint32_t key_actor;
  std::uint8_t action;
  std::uint8_t value_type;
  std::uint8_t flags;
};

struct OpIdRef {
  std::uint64_t ctr;
  std::uint32_t actor;
};

// "succ follows target": from successor lists of documents and predecessor
// lists of changes.
struct SuccPair {
  OpIdRef target;
  OpIdRef succ;
};

// Open-addressing map from op id to op number.
class OpIndex {
 public:
  // The op number stored for id, or kNone.
  [[nodiscard]] std::uint32_t find(std::uint64_t ctr, std::uint32_t actor) const noexcept;
  // Stores number for id unless present; returns the number now stored.
  std::uint32_t insert(std::uint64_t ctr, std::uint32_t actor, std::uint32_t number);

 private:
  struct Slot {
    std::uint64_t ctr;
    std::uint32_t actor;
    std::uint32_t number;  // kNone when empty
  };
  void grow();
  std::vector<Slot> slots_;
  std::size_t used_ = 0;
};

struct ObjectInfo {
  ObjectType type;
  std::uint32_t make_op;  // kNone for the root
};

}  // namespace kova::automerge::detail

namespace kova::automerge {

struct Document::State {
  using Op = detail::Op;
  using OpIndex = detail::OpIndex;
  using SuccPair = detail::SuccPair;
  using ObjectInfo = detail::ObjectInfo;
  // Owned copies of every byte the ops point into; wiped on release.
  std::vector<common::SecureBuffer> arena;
  std::vector<std::span<const std::uint8_t>> actors;  // global actor table
  std::vector<std::uint32_t> actor_rank;              // order of actor bytes
  std::vector<Op> ops;
  OpIndex index;
  std::vector<SuccPair> succ;
  std::vector<std::pair<std::uint32_t, std::uint32_t>> inc_succ;  // (counter op, inc op)
  std::vector<ObjectInfo> objects;       // 0 is the root map
  std::vector<std::uint32_t> op_object;  // object number of each op
  std::vector<std::uint32_t> object_start;  // ops of object o: object_ops[start[o]..start[o+1])
  std::vector<std::uint32_t> object_ops;
};

}  // namespace kova::automerge

namespace kova::automerge::detail {

// Lamport order: counter, then actor bytes.
[[nodiscard]] inline bool op_less(const Document::State& s, const Op& a, const Op& b) noexcept {
  if (a.id_ctr != b.id_ctr) return a.id_ctr < b.id_ctr;
  return s.actor_rank[a.id_actor] < s.actor_rank[b.id_actor];
}

[[nodiscard]] inline bool op_visible(const Op& op) noexcept {
  const auto action = static_cast<Action>(op.action);
  if (action == Action::Del || action == Action::Inc || action == Action::Mark) return false;
  if (action == Action::Set && op.value_type == 8)  // counters survive their increments
    return (op.flags & kHasNonIncSucc) == 0;
  return (op.flags & kHasSucc) == 0;
}

[[nodiscard]] inline bool makes_object(std::uint8_t action) noexcept {
  return action == 0 || action == 2 || action == 4 || action == 6;
}

}  // namespace kova::automerge::detail
