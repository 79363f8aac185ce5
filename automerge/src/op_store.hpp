#pragma once
// The merged operations of a document, as one flat array indexed by op number,
// kept small: the op table dominates a loaded document's memory.

#include <cstddef>
#include <cstdint>
#include <span>
#include <utility>
#include <vector>

#include "arena.hpp"
#include "columns.hpp"
#include "kova/automerge/document.hpp"

namespace kova::automerge::detail {

constexpr std::uint32_t kNone = 0xffffffffu;
// Actor numbers are 16-bit; a document with more actors is refused.
constexpr std::size_t kMaxActors = 0xffff;

enum class Action : std::uint8_t {
  MakeMap = 0, Set = 1, MakeList = 2, Del = 3, MakeText = 4, Inc = 5, MakeTable = 6, Mark = 7,
};

enum OpFlag : std::uint8_t {
  kInsert = 1,
  kHasSucc = 2,
  kHasNonIncSucc = 4,
  kKeyStr = 8,  // key is the arena offset of a length-prefixed map key
  kDead = 16,   // a second copy of an op that arrived twice
};

// An op as decoded from a table, before it joins the document.
struct RawOp {
  std::uint32_t id_ctr = 0;
  std::uint32_t id_actor = 0;
  std::uint32_t obj_ctr = 0;  // 0: the root map
  std::uint32_t obj_actor = 0;
  std::uint32_t key_a = 0;  // element counter (0: head), or map key offset
  std::uint32_t key_b = 0;  // element actor
  std::uint32_t value_len = 0;
  std::uint8_t action = 0;
  std::uint8_t value_type = 0;
  std::uint8_t flags = 0;
};

// One operation, 12 bytes. Its object is found through State::obj_runs and
// its value bytes through State::value_blocks: values of consecutive ops lie
// back to back. resolve() rewrites element keys to the element's op number
// (kNone for the head); until then their actors are in State::key_actors.
struct Op {
  std::uint32_t id_ctr;
  std::uint32_t key;
  std::uint16_t id_actor;
  std::uint8_t code;   // action in the low three bits, value type above
  std::uint8_t flags;  // OpFlag bits, and the value length in the top three
};
static_assert(sizeof(Op) == 12);

// Value lengths up to kShortValueMax live in the op (text elements are one
// character); longer ones are listed in State::long_values.
constexpr unsigned kValueShift = 5;
constexpr std::uint32_t kLongValue = 7;
constexpr std::uint32_t kShortValueMax = kLongValue - 1;
constexpr std::uint32_t kMarkStride = 64;  // ops between recorded value offsets

[[nodiscard]] inline std::uint8_t action_of(const Op& op) noexcept { return op.code & 0x07; }
[[nodiscard]] inline std::uint8_t value_type_of(const Op& op) noexcept {
  return static_cast<std::uint8_t>(op.code >> 3);
}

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

// Ops from first_op up to the next run's first_op belong to one object.
struct ObjRun {
  std::uint32_t first_op;
  std::uint32_t object;  // object number once resolved, kNone before
  OpIdRef obj;           // the object's id; counter 0 for the root
};

// Ops from first_op on take their values back to back from base.
struct ValueBlock {
  std::uint32_t first_op;
  std::uint32_t base;
};

// Op number by op id. Each actor's counters are near dense, so per actor a
// bitmap marks the counters present and op numbers are listed in counter
// order, found by the rank of the counter's bit; a sorted list takes sparse
// actors.
class OpIndex {
 public:
  // Indexes every op; a repeated id marks the later copy dead and passes its
  // successor flags to the first.
  void build(std::vector<Op>& ops, std::size_t actor_count);
  [[nodiscard]] std::uint32_t find(std::uint32_t ctr, std::uint32_t actor) const noexcept;

 private:
  struct PerActor {
    std::uint32_t min = 0;
    std::vector<std::uint64_t> present;   // bit c - min: counter c is present
    std::vector<std::uint32_t> rank;      // set bits before each word
    std::vector<std::uint32_t> by_rank;   // op numbers in counter order, unless
    std::uint32_t first_op = kNone;       // the actor's ops are first_op on, in counter order
    std::vector<std::pair<std::uint32_t, std::uint32_t>> sparse;  // (counter, op number)
    // kNone when absent; inline, defined beside build() and find(), its only users.
    [[nodiscard]] inline std::uint32_t slot(std::uint32_t ctr) const noexcept;
  };
  // Sorts a sparse actor's (counter, op number) pairs and keeps the first
  // copy of each id.
  static void keep_first_copies(std::vector<std::pair<std::uint32_t, std::uint32_t>>& sparse,
                                std::vector<Op>& ops);
  std::vector<PerActor> actors_;
};

// An object and where its ops are: op numbers [begin, end), or, when
// State::object_ops is in use, object_ops[begin, end).
struct ObjectInfo {
  ObjectType type;
  std::uint32_t make_op;  // kNone for the root
  std::uint32_t begin = 0;
  std::uint32_t end = 0;
  bool read_fast = false;  // its text is State::fast_text; its ops are not stored
};

}  // namespace kova::automerge::detail

namespace kova::automerge {

struct Document::State {
  detail::Arena arena;  // map keys, values and actor ids; wiped on release
  std::vector<std::span<const std::uint8_t>> actors;  // global actor table
  std::vector<std::uint32_t> actor_rank;              // order of actor bytes
  std::vector<detail::Op> ops;
  std::vector<std::uint16_t> key_actors;  // per op, until resolve() drops them
  std::vector<detail::ObjRun> obj_runs;
  std::vector<detail::ValueBlock> value_blocks;
  std::vector<std::uint32_t> value_marks;  // value offset of every kMarkStride-th op
  std::vector<std::pair<std::uint32_t, std::uint32_t>> long_values;  // (op number, length)
  std::vector<detail::SuccPair> succ;
  std::vector<std::pair<std::uint32_t, std::uint32_t>> inc_succ;  // (counter op, inc op)
  std::vector<detail::ObjectInfo> objects;  // 0 is the root map
  // Op numbers grouped by object, only when some object's ops are not contiguous.
  std::vector<std::uint32_t> object_ops;
  // The text object read without the op table (text_run.hpp), when one was:
  // the id of the op that made it (counter 0: none) and its text.
  detail::OpIdRef fast_object{0, 0};
  common::SecureBuffer fast_text;
};

}  // namespace kova::automerge

namespace kova::automerge::detail {

// Lamport order: counter, then actor bytes.
[[nodiscard]] inline bool op_less(const Document::State& s, const Op& a, const Op& b) noexcept {
  if (a.id_ctr != b.id_ctr) return a.id_ctr < b.id_ctr;
  return s.actor_rank[a.id_actor] < s.actor_rank[b.id_actor];
}

[[nodiscard]] inline bool op_visible(const Op& op) noexcept {
  const auto action = static_cast<Action>(action_of(op));
  if ((op.flags & kDead) != 0) return false;
  if (action == Action::Del || action == Action::Inc || action == Action::Mark) return false;
  // Counters survive their increments.
  if (action == Action::Set && value_type_of(op) == static_cast<std::uint8_t>(ValueType::Counter))
    return (op.flags & kHasNonIncSucc) == 0;
  return (op.flags & kHasSucc) == 0;
}

[[nodiscard]] inline bool makes_object(std::uint8_t action) noexcept {
  const auto a = static_cast<Action>(action);
  return a == Action::MakeMap || a == Action::MakeList || a == Action::MakeText ||
         a == Action::MakeTable;
}

// The op number at position k of an object's op list.
[[nodiscard]] inline std::uint32_t op_at(const Document::State& st, std::uint32_t k) noexcept {
  return st.object_ops.empty() ? k : st.object_ops[k];
}

// Appends ops to the state, keeping object runs and value offsets.
class OpAppender {
 public:
  explicit OpAppender(Document::State& st) noexcept : st_(st) {}
  // The ops that follow take their values back to back from base.
  void start_values(std::uint32_t base);
  void add(const RawOp& op);

 private:
  Document::State& st_;
  std::uint64_t next_value_ = 0;
};

[[nodiscard]] std::uint32_t value_len(const Document::State& st, std::uint32_t op) noexcept;
[[nodiscard]] std::span<const std::uint8_t> value_bytes(const Document::State& st,
                                                        std::uint32_t op) noexcept;
[[nodiscard]] std::string_view key_of(const Document::State& st, const Op& op) noexcept;

// Value bytes of ops visited in ascending op number, without a search per op.
class ValueWalker {
 public:
  explicit ValueWalker(const Document::State& st) noexcept : st_(st) {}
  [[nodiscard]] std::span<const std::uint8_t> bytes(std::uint32_t op) noexcept;

 private:
  const Document::State& st_;
  std::uint32_t next_op_ = kNone;  // the op whose value starts at offset_
  std::uint64_t offset_ = 0;
  std::size_t next_block_ = 0;  // index of the first block starting after next_op_
  ArenaSpan buffer_{};          // the arena buffer of the last value, which the next usually shares
};

}  // namespace kova::automerge::detail
