#pragma once
// The merged operations of a document, as flat arrays indexed by op number.

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "arena.hpp"
#include "kova/automerge/document.hpp"

namespace kova::automerge::detail {

constexpr std::uint32_t kNone = 0xffffffffu;

enum class Action : std::uint8_t {
  MakeMap = 0, Set = 1, MakeList = 2, Del = 3, MakeText = 4, Inc = 5, MakeTable = 6, Mark = 7,
};

enum OpFlag : std::uint8_t {
  kInsert = 1,
  kHasSucc = 2,
  kHasNonIncSucc = 4,
  kKeyStr = 8,  // key_a/key_b hold a map key's offset and length
  kDead = 16,   // a second copy of an op that arrived twice
};

// One operation, 36 bytes. Counters are 32-bit: a document holds far fewer
// ops than that. resolve() rewrites obj to the object number and, for element
// keys, key_a to the element's op number (kNone for the head).
struct Op {
  std::uint32_t id_ctr;
  std::uint32_t id_actor;
  std::uint32_t obj;  // object's counter (0: the root map), later the object number
  std::uint32_t obj_actor;
  std::uint32_t key_a;  // element counter (0: head), or map key offset
  std::uint32_t key_b;  // element actor, or map key length
  std::uint32_t value_off;
  std::uint32_t value_len;
  std::uint8_t action;
  std::uint8_t value_type;
  std::uint8_t flags;
};

struct OpIdRef {
  std::uint32_t ctr;
  std::uint32_t actor;
};

// "succ follows target": from successor lists of documents and predecessor
// lists of changes.
struct SuccPair {
  OpIdRef target;
  OpIdRef succ;
};

// Op number by op id. Each actor's counters are near dense, so a table per
// actor indexed by counter serves; a sorted list takes sparse actors.
class OpIndex {
 public:
  // Indexes every op; a repeated id marks the later copy dead and passes its
  // successor flags to the first.
  void build(std::vector<Op>& ops, std::size_t actor_count);
  [[nodiscard]] std::uint32_t find(std::uint32_t ctr, std::uint32_t actor) const noexcept;

 private:
  struct PerActor {
    std::uint32_t min = 0;
    std::vector<std::uint32_t> dense;
    std::vector<std::pair<std::uint32_t, std::uint32_t>> sparse;  // (counter, op number)
  };
  std::vector<PerActor> actors_;
};

struct ObjectInfo {
  ObjectType type;
  std::uint32_t make_op;  // kNone for the root
};

}  // namespace kova::automerge::detail

namespace kova::automerge {

struct Document::State {
  detail::Arena arena;  // wiped on release
  std::vector<std::span<const std::uint8_t>> actors;  // global actor table
  std::vector<std::uint32_t> actor_rank;              // order of actor bytes
  std::vector<detail::Op> ops;
  std::vector<detail::SuccPair> succ;
  std::vector<std::pair<std::uint32_t, std::uint32_t>> inc_succ;  // (counter op, inc op)
  std::vector<detail::ObjectInfo> objects;  // 0 is the root map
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
  if ((op.flags & kDead) != 0) return false;
  if (action == Action::Del || action == Action::Inc || action == Action::Mark) return false;
  if (action == Action::Set && op.value_type == 8)  // counters survive their increments
    return (op.flags & kHasNonIncSucc) == 0;
  return (op.flags & kHasSucc) == 0;
}

[[nodiscard]] inline bool makes_object(std::uint8_t action) noexcept {
  return action == 0 || action == 2 || action == 4 || action == 6;
}

}  // namespace kova::automerge::detail
