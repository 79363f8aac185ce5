#pragma once
// The changes a document chunk holds, rebuilt from its ops so that each can be
// hashed: a change lists its ops in counter order with their predecessors,
// while the document stores ops by object and key with their successors, and
// leaves deletions implicit (a successor that is not stored).

#include <cstdint>
#include <memory>
#include <span>
#include <unordered_map>
#include <utility>
#include <vector>

#include "change_hash.hpp"
#include "kova/common/keyed_hash.hpp"
#include "deletion_change.hpp"
#include "typing_change.hpp"

namespace kova::automerge::detail {

// A change's message and extra bytes, which most changes lack: the table's
// rows name them apart.
struct ChangeNote {
  std::span<const std::uint8_t> message;
  std::span<const std::uint8_t> extra;
};

// A row of a document's change table; actor numbers are the document's own.
// 32 bytes, as the table is walked several times: max ops beyond 32 bits are
// refused as the table is read, and sequence numbers are capped at 2^32 - 1,
// which plan() refuses as it would the number itself.
struct DocChange {
  static constexpr std::uint32_t kNoNote = 0xffffffffu;
  std::uint32_t actor = 0;
  std::uint32_t seq = 0;
  std::uint32_t max_op = 0;
  std::uint32_t deps_begin = 0;  // indices into the table, in deps[deps_begin, deps_end)
  std::uint32_t deps_end = 0;
  std::uint32_t note = kNoNote;  // index into the notes
  std::int64_t time = 0;
};
static_assert(sizeof(DocChange) == 32);

class DocChanges {
 public:
  // Checks the table as the reference does (each actor's changes numbered from
  // 1 in table order, max ops that do not fall behind) and lays out one slot
  // per op counter, at most slot_limit. Dependencies must name earlier rows
  // only, as the table's reader checks each as it reads it. notes: those the
  // rows name.
  [[nodiscard]] static Decoded<DocChanges> plan(std::vector<DocChange> changes,
                                                std::vector<std::uint32_t> deps,
                                                std::size_t actor_count, std::size_t slot_limit,
                                                std::vector<ChangeNote> notes = {});

  [[nodiscard]] bool empty() const noexcept { return changes_.empty(); }
  // Whether slots are laid out by actor and counter (else by change, found by a search).
  [[nodiscard]] bool by_counter() const noexcept { return direct_; }
  [[nodiscard]] const std::vector<DocChange>& changes() const noexcept { return changes_; }
  [[nodiscard]] std::uint32_t dep(std::uint32_t k) const noexcept { return deps_[k]; }
  // The table, moved out: nothing else is asked of the changes afterwards.
  [[nodiscard]] std::vector<DocChange> take_changes() noexcept { return std::move(changes_); }

  // Where the op that add() takes next is built, without predecessors. It
  // is written in its place: copying a record just written field by field
  // stalls on every op.
  [[nodiscard]] ChangeOp& next_op() noexcept { return ops_[op_count_]; }

  // Takes the document's ops in stored order: id, the op built at next_op()
  // and its successors; bytes says where its offsets point. Returns the op's
  // place among those taken (ascending in stored order) when a listed change
  // holds it, and only then is its id known to be unique; kNoPlace otherwise.
  static constexpr std::uint32_t kNoPlace = 0xffffffffu;
  [[nodiscard]] Decoded<std::uint32_t> add(PredRef id, std::span<const PredRef> succ,
                                           const OpBytes& bytes, MarkName mark);

  // add() for n ops in a row, as a steady run of typing has them: ids first
  // to first + n - 1 of one actor, no successors, no mark names. takes_run()
  // says whether add() would take each of them, in a listed change, without
  // error; only then does add_run() take them, each op as op with key and
  // value stepped, and return the first one's place. The ops of a run take
  // consecutive places; when their values follow one another, only the first
  // op's record is written and the run reaches the hasher whole.
  [[nodiscard]] bool takes_run(PredRef first, std::uint32_t n) noexcept;
  std::uint32_t add_run(PredRef first, std::uint32_t n, const ChangeOp& op,
                        std::uint32_t key_step, std::uint32_t value_step) noexcept;

  // add() for the n ops of a run of typing that was deleted later, as a
  // document stores it: ids first to first + n - 1 of one actor, each op
  // inserting after the one before it (op is the first, with value_step
  // its values' step) and each with one successor, first_succ's counter
  // stepping by succ_step. When the run is steady enough (successors
  // stepping by one either way), and add() would place every op and
  // deletion without error, takes them all at once, the deletions as one
  // run for the hasher, and returns the first op's place (the others
  // follow it); kNoPlace when it leaves them to add(), perhaps having
  // closed the group before them. Fails as add() would on the first op.
  [[nodiscard]] Decoded<std::uint32_t> add_deleted_run(PredRef first, std::uint32_t n,
                                                       const ChangeOp& op, std::uint32_t value_step,
                                                       PredRef first_succ, std::int64_t succ_step);

  // The place of the op taken with this id; kNoPlace when none was.
  [[nodiscard]] std::uint32_t place_of(PredRef id);

  // The hash of every change, in table order; fails when a change misses ops.
  [[nodiscard]] Decoded<std::vector<Hash>> hash(ChangeHasher& hasher, OpBytes bytes);

 private:
  struct Pending {
    PredRef succ;
    PredRef pred;
    std::uint32_t next;  // the next entry naming the same successor, when indexed
    bool used;
  };
  [[nodiscard]] Decoded<void> flush_group();
  // Keeps the op at next_op() when a listed change holds it; true if so.
  // Inline: it runs for every op and every deletion.
  [[nodiscard]] inline Decoded<bool> place(PredRef id);
  // The slot of an id when a listed change covers it; kNoSlot otherwise.
  // Moves its actor's search on (last_row_).
  static constexpr std::uint64_t kNoSlot = ~std::uint64_t{0};
  [[nodiscard]] inline std::uint64_t slot_of(PredRef id);
  // The slot of id first when ids first to first + n - 1 have slots that
  // follow one another, each covered by a listed change; kNoSlot otherwise.
  [[nodiscard]] inline std::uint64_t run_slot(PredRef first, std::uint32_t n) noexcept;
  // run_slot() where changes are found among their actor's rows.
  [[nodiscard]] std::uint64_t found_run_slot(PredRef first, std::uint32_t n) noexcept;
  void take_preds(PredRef id, ChangeOp& op);
  struct Run;
  using RunAt = std::vector<Run>::const_iterator;
  // Hands the ops of slots [from, to), all filled, to the hasher: runs whole.
  // run: run_from(from, hint); hint is updated for the next slots after to.
  void hash_ops(ChangeHasher& hasher, std::uint64_t from, std::uint64_t to, RunAt run, std::uint32_t& hint,
                const OpBytes& bytes);
  // hash_ops() and the hash of a change whose one op is in slot at.
  [[nodiscard]] Hash hash_one(ChangeHasher& hasher, const ChangeHeader& header, std::uint64_t at,
                              std::uint32_t& hint, const OpBytes& bytes);
  // Whether the ops of slots [from, to), at least two, all filled, make a
  // change of typing for header; if so it is in typing_ and hint is moved
  // on as hash_ops() would. run: run_from(from, hint).
  [[nodiscard]] bool typing_of(std::uint64_t from, std::uint64_t to, RunAt run, const ChangeHeader& header,
                               std::uint32_t& hint, const OpBytes& bytes);
  // Whether the ops of slots [from, to), all filled, make a change of
  // deletions for header; if so it is in deletions_ and hint is moved on as
  // hash_ops() would. run: run_from(from, hint).
  [[nodiscard]] bool deletions_of(std::uint64_t from, std::uint64_t to, RunAt run, const ChangeHeader& header,
                                  std::uint32_t& hint);
  // hash() in steps, inline as it runs them for every change.
  // The ops missing at the start of the change whose slots are [base,
  // base + n); fails when one is missing after its first op, or all are.
  [[nodiscard]] inline Decoded<std::uint64_t> missing_at_start(std::uint64_t base, std::uint64_t n) const noexcept;
  // The header of the change in row, whose first skip ops are missing;
  // hashes: those of the rows before it. Its dependencies are read from
  // hashes, or copied into deps when there are several.
  [[nodiscard]] inline ChangeHeader header_of(std::uint32_t row, std::uint64_t skip,
                                              const std::vector<Hash>& hashes, std::vector<Hash>& deps) const;
  // The hash of the change of header whose ops are in slots [from, to), all
  // filled: as typing, as deletions, or op by op. hint: the actor's, into runs_.
  [[nodiscard]] inline Hash hash_change(ChangeHasher& hasher, const ChangeHeader& header, std::uint64_t from,
                                        std::uint64_t to, std::uint32_t& hint, const OpBytes& bytes);
  // Hands the pieces hash_ops() would hand over to take_op (an op) and
  // take_run (a run, the op number its piece starts at, the piece's ops)
  // until one returns false; if none does, hint is moved on as hash_ops()
  // would. run: run_from(from, hint).
  template <class TakeOp, class TakeRun>
  [[nodiscard]] bool pieces_of(std::uint64_t from, std::uint64_t to, RunAt run, std::uint32_t& hint,
                               TakeOp take_op, TakeRun take_run);
  void index_pending(std::uint32_t i);
  // Whether slots [at, at + n) are owned and free; never when at is kNoSlot.
  [[nodiscard]] bool slots_free(std::uint64_t at, std::uint32_t n) const noexcept;

  std::vector<DocChange> changes_;
  std::vector<std::uint32_t> deps_;
  std::vector<ChangeNote> notes_;
  // Per change, the counter its first op follows: its dependencies' highest max op.
  std::vector<std::uint32_t> after_;
  // Slots are laid out by actor and counter, when direct_: counter c of
  // actor a is slot actor_base_[a] + c - 1 while c <= actor_max_[a];
  // otherwise by change, from change_base_, each actor's changes in turn,
  // the change found among its actor's rows. A slot holds the op's place in
  // ops_, which keeps the order ops arrive in: a slot is small, so
  // scattering the document's ops into counter order stays cheap.
  [[nodiscard]] std::uint64_t first_slot(std::uint32_t row) const noexcept;
  // Counters [begin, end) of an actor that its changes hold.
  struct Stretch {
    std::uint32_t actor;
    std::uint64_t begin, end;
  };
  // plan() once the table is checked: the slots, the room for ops, and the
  // slots the stretches cover marked as owned.
  void lay_out_slots(std::size_t actor_count, std::uint64_t ops, std::size_t slot_limit,
                     std::span<const Stretch> stretches);
  // Marks count slots from first as covered by a change.
  void own(std::uint64_t first, std::uint64_t count) noexcept;
  bool direct_ = true;
  std::vector<std::uint64_t> actor_base_;
  std::vector<std::uint64_t> actor_max_;
  std::vector<std::uint64_t> change_base_;
  std::vector<std::vector<std::uint32_t>> by_actor_;  // each actor's changes that hold ops
  // Per actor, where among its rows the last search ended: a cache.
  std::vector<std::uint32_t> last_row_;
  // Without slots by actor and counter, a change is found among its actor's
  // rows: rows [starts[b], starts[b + 1]] hold the first whose max op
  // reaches any counter c with c >> shift == b. Ops arrive in the order of
  // the objects and keys they change, which jumps between changes.
  void index_rows();
  std::vector<std::vector<std::uint32_t>> bucket_starts_;
  std::vector<std::uint8_t> bucket_shift_;
  std::unique_ptr<std::uint32_t[]> slots_;
  // Room for every op of the listed changes and one more being built, left
  // unfilled: only places that ops take are written.
  struct FreeOps {
    void operator()(ChangeOp* p) const noexcept { ::operator delete(p); }
  };
  std::unique_ptr<ChangeOp[], FreeOps> ops_;
  std::uint32_t op_count_ = 0;
  std::vector<MarkName> marks_;
  // One bit per slot, small enough to stay in cache: covered by a change,
  // and filled by an op. The slots themselves are only written while
  // reading, which keeps that scattered access from stalling.
  std::vector<std::uint64_t> owned_;
  std::vector<std::uint64_t> filled_;
  // Runs whose ops after the first have no record: slots
  // [slot, slot + n) hold places [place, place + n). Key counters step
  // (modulo 2^32) from one slot to the next, and so do the predecessor
  // counters of a run of deletions, whose pred_step is never 0: it tells
  // the run from one of typing, whose is 0 (a run kept to 24 bytes, as
  // scattered edits keep many).
  struct Run {
    std::uint64_t slot;
    std::uint32_t place;
    std::uint32_t n;
    std::uint32_t key_step;
    std::uint32_t pred_step;
  };
  std::vector<Run> runs_;
  // The first run that ends after slot from; hint: where to look first.
  [[nodiscard]] RunAt run_from(std::uint64_t from, std::uint32_t hint) const;
  bool runs_in_order_ = true;  // by slot, as one actor's typing stored in order takes them
  void keep_run(const Run& r);
  void sort_runs();  // by slot
  std::vector<PredRef> preds_;
  // Successors named so far by ops of the current object and key; indexed
  // once there are many, by successor: first and last entry.
  std::vector<Pending> pending_;
  std::unordered_map<std::uint64_t, std::pair<std::uint32_t, std::uint32_t>, common::SaltedIntHash>
      pending_index_;
  TypingChangeBuilder typing_;
  DeletionChangeBuilder deletions_;
  ChangeOp group_key_;  // object and key of the current group; an element as key_ctr/key_actor
};

}  // namespace kova::automerge::detail
