#pragma once
// The hash of a change that arrives inside a document or a bundle. Such a
// change is identified by the hash of the change chunk its author wrote, so
// its ops are encoded again, column by column, the way writers encode them,
// and the rebuilt chunk is hashed.

#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include "chunk.hpp"
#include "kova/common/secure_buffer.hpp"
#include "op_store.hpp"

namespace kova::automerge::detail {

// One op as a change chunk lists it, kept to half a cache line: a
// document's ops are gathered into change order through it. Actor numbers
// index the actor table of the chunk the op came from; byte offsets index the
// chunk's key, value and mark name columns (OpBytes).
struct ChangeOp {
  std::uint32_t obj_ctr = 0;   // 0: the root map
  std::uint32_t key = 0;       // element counter (0: the head), or map key offset
  std::uint32_t key_more = 0;  // element actor, or map key length
  std::uint32_t value = 0;
  std::uint32_t value_len = 0;
  // Predecessors: preds[pred_begin, pred_end), or with kOpOnePred the one
  // predecessor's counter and actor, which spares a distant read for the
  // ops most documents hold (deletions and overwrites have one).
  std::uint32_t pred_begin = 0;
  std::uint32_t pred_end = 0;
  std::uint16_t obj_actor = 0;
  std::uint8_t code = 0;   // action in the low three bits, value type above
  std::uint8_t flags = 0;  // ChangeOpFlag bits
};
static_assert(sizeof(ChangeOp) == 32);

// The mark name of an op, which few ops have.
struct MarkName {
  std::uint32_t op;  // index of the op in its ChangeOp array
  std::uint32_t offset;
  std::uint32_t len;
};

enum ChangeOpFlag : std::uint8_t {
  kOpInsert = 1, kOpExpand = 2, kOpMapKey = 4, kOpMarkName = 8, kOpOnePred = 16
};

// Where a ChangeOp's byte offsets point; marks ascend by op.
struct OpBytes {
  const std::uint8_t* keys = nullptr;
  const std::uint8_t* values = nullptr;
  const std::uint8_t* mark_names = nullptr;
  std::span<const MarkName> marks;
};

// A change predecessor: counter and chunk-local actor number.
struct PredRef {
  std::uint32_t ctr;
  std::uint32_t actor;
};

struct ChangeHeader {
  std::span<const Hash> deps;
  std::uint32_t actor = 0;  // chunk-local
  std::uint64_t seq = 0;
  std::uint64_t start_op = 0;  // the first op's counter; max op + 1 without ops
  std::int64_t time = 0;
  std::span<const std::uint8_t> message;
  std::span<const std::uint8_t> extra;
};

// A column being written: room is made ahead of each item, so that its bytes
// go in without a check apiece. Kept from one change to the next; what it held
// (note text among it) is wiped when it is dropped.
class ColumnBuffer {
 public:
  [[nodiscard]] std::span<const std::uint8_t> bytes() const noexcept { return {buf_.data(), size_}; }
  void clear() noexcept { size_ = 0; }
  // At least n bytes of room after the end; added(k) takes k of them.
  [[nodiscard]] std::uint8_t* room(std::size_t n) {
    if (buf_.size() - size_ < n) grow(n);
    return buf_.data() + size_;
  }
  void added(std::size_t k) noexcept { size_ += k; }

 private:
  void grow(std::size_t n);

  common::SecureBuffer buf_;  // its size is the room there is
  std::size_t size_ = 0;
};

struct ChangeColumnWriters;
struct TypingChange;
struct DeletionChange;
struct FewActors;

class ChangeHasher {
 public:
  // actors: the chunk's actor table.
  explicit ChangeHasher(std::span<const std::span<const std::uint8_t>> actors);
  ~ChangeHasher();

  // The change's ops are ops[order[0]], ops[order[1]], ...
  [[nodiscard]] Hash hash(const ChangeHeader& header, std::span<const std::uint32_t> order,
                          std::span<const ChangeOp> ops, std::span<const PredRef> preds,
                          const OpBytes& bytes);

  // hash() in steps, for a change whose ops come in pieces: start(), then
  // add_ops() and add_run() in the change's order, then finish().
  void start(std::uint32_t actor);
  void add_ops(std::span<const std::uint32_t> order, std::span<const ChangeOp> ops,
               std::span<const PredRef> preds, const OpBytes& bytes);
  // n ops of a run, from its op number skip: first with key stepped by
  // key_step and the values end to end. Runs insert after elements (never
  // the head), without predecessors or mark names.
  void add_run(const ChangeOp& first, std::uint32_t skip, std::uint32_t n, std::uint32_t key_step,
               const OpBytes& bytes);
  // n deletions of a run, from its op number skip: first with the key's and
  // the one predecessor's counters stepped (modulo 2^32) by key_step and
  // pred_step. They delete elements (never the head), flagged kOpOnePred.
  void add_deletions(const ChangeOp& first, std::uint32_t skip, std::uint32_t n,
                     std::uint32_t key_step, std::uint32_t pred_step);
  [[nodiscard]] Hash finish(const ChangeHeader& header);

  // hash() of a change of the one op op, whose place among the ops is index
  // (for its mark name): most changes of typing hold one op, which is encoded
  // straight into the chunk, column by column, without the column writers.
  [[nodiscard]] Hash hash_one(const ChangeHeader& header, const ChangeOp& op, std::uint32_t index,
                              std::span<const PredRef> preds, const OpBytes& bytes);

  // The hash of a change of typing (typing_change.hpp), its columns written
  // straight into the chunk.
  [[nodiscard]] Hash hash_typing(const ChangeHeader& header, const TypingChange& change);
  // The hash of a change of deletions (deletion_change.hpp), its columns
  // written straight into the chunk.
  [[nodiscard]] Hash hash_deletions(const ChangeHeader& header, const DeletionChange& change);

 private:
  // The steps of hash(): each op into the columns, the actor columns once
  // every actor is known, the columns closed, then the chunk and its digest.
  void add_op(ChangeColumnWriters& w, const ChangeOp& op, std::uint32_t index,
              std::span<const PredRef> preds, const OpBytes& src);
  void add_actor_columns(ChangeColumnWriters& w, std::uint32_t own);
  // How many ops from order[0] on make a row that add_row() takes (1: none
  // does), and those ops appended with each repeated column in one call.
  [[nodiscard]] static std::size_t row_of(std::span<const std::uint32_t> order,
                                          std::span<const ChangeOp> ops);
  void add_row(ChangeColumnWriters& w, std::span<const std::uint32_t> order,
               std::span<const ChangeOp> ops, const OpBytes& src);
  // n ops of a run naming actor a (or none: kNull), kept in later while the
  // change's other actors are gathered; and a run's object columns.
  void wait_actors(std::vector<std::uint32_t>& later, std::uint32_t a, std::uint32_t n);
  // n ops naming actor a in an actor column: written at once with one actor
  // in the table, otherwise kept in later.
  template <class Column>
  void actor_run(Column& column, std::vector<std::uint32_t>& later, std::uint32_t a, std::uint32_t n);
  void run_object(ChangeColumnWriters& w, const ChangeOp& first, std::uint32_t n);
  void finish_columns(ChangeColumnWriters& w);
  [[nodiscard]] Hash hash_chunk(const ChangeHeader& header);
  // Room for a body of at most bound bytes, after a gap for the chunk's head.
  [[nodiscard]] std::uint8_t* body_room(std::size_t bound);
  // Hashes the chunk whose body is [body, end) in body_room().
  [[nodiscard]] static Hash hash_body(std::uint8_t* body, std::uint8_t* end);
  // The body's fields before its columns, other actors (table numbers) included.
  [[nodiscard]] std::uint8_t* write_fields(const ChangeHeader& header, const std::uint32_t* others,
                                           std::size_t other_count, std::uint8_t* p) const;
  [[nodiscard]] std::uint8_t* write_body(const ChangeHeader& header, std::uint8_t* p) const;
  // The chunk of a change written straight into it, whose columns take at
  // most columns_bound bytes: its fields and other actors, then the columns
  // write_columns(p) writes from p (returning their end), then the extra bytes.
  template <class WriteColumns>
  [[nodiscard]] Hash hash_direct(const ChangeHeader& header, const FewActors& actors,
                                 std::size_t columns_bound, WriteColumns write_columns);

  std::span<const std::span<const std::uint8_t>> actors_;
  bool one_actor_;
  std::uint32_t own_actor_ = 0;  // of the change being built
  std::vector<std::uint32_t> seen_;    // per actor: the change that last named it, plus one
  std::vector<std::uint32_t> number_;  // per actor: its number in the change being built
  std::vector<std::uint32_t> others_;
  std::vector<std::uint32_t> obj_actors_, key_actors_, pred_actors_;  // of the ops, by table number
  std::uint32_t stamp_ = 0;
  std::vector<ColumnBuffer> columns_;
  std::size_t column_bytes_ = 0;  // of every column, once finished
  // Literal runs being gathered, per column, kept to spare allocations.
  // Those of keys and mark names point into the document, never copy it.
  std::vector<std::vector<std::uint64_t>> uleb_lits_;
  std::vector<std::vector<std::int64_t>> sleb_lits_;
  std::vector<std::vector<std::span<const std::uint8_t>>> bytes_lits_;
  common::SecureBuffer body_;
  std::unique_ptr<ChangeColumnWriters> w_;  // over columns_ and the literal runs
};

}  // namespace kova::automerge::detail
