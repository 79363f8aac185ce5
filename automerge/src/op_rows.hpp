#pragma once
// Row-wise reading of the op tables of document and change chunks.

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "chunk.hpp"
#include "columns.hpp"
#include "op_store.hpp"

namespace kova::automerge::detail {

// Which table is read: a document's lists successors and ids; a change's lists
// predecessors and no ids; a bundle's lists predecessors, id actors without
// counters, and object counters as deltas.
enum class OpTable : std::uint8_t { Document, Change, Bundle };

class OpRows {
 public:
  OpRows(const std::vector<ColumnData>& columns, OpTable table) noexcept;

  // A frame's columns are passed over ahead of its rows.
  [[nodiscard]] bool done() const noexcept {
    return steady_.rows == 0 && steady_.more == 0 && action_.exhausted();
  }

  // Reads the next op. Actor numbers are translated with actor_map; a change
  // table has no id columns, so the caller fills the id in, and a bundle's
  // id counters come apart from its rows, so the caller fills the counter in.
  // Each successor or predecessor is appended to refs.
  [[nodiscard]] Decoded<RawOp> next(std::span<const std::uint32_t> actor_map,
                                    std::vector<OpIdRef>& refs, std::size_t ref_limit);
  // Where the values of the table's ops start in the arena.
  [[nodiscard]] std::uint32_t value_base() const noexcept {
    return static_cast<std::uint32_t>(value_data_.base);
  }
  // What the last op read holds beyond a RawOp, for rebuilding its change.
  struct Extra {
    std::span<const std::uint8_t> key;    // a map key; empty for element keys
    std::span<const std::uint8_t> value;  // raw value bytes
    std::optional<std::span<const std::uint8_t>> mark_name;
    bool expand = false;
  };
  [[nodiscard]] const Extra& extra() const noexcept { return extra_; }

  // The steady run that the next rows continue (op_rows.cpp): its rows left,
  // and the steps of element key and id counters from row to row. A caller
  // that takes such rows in one go checks what it needs with these first.
  // A run of deleted rows has one successor per row, of one actor, whose
  // counter steps by ref_delta from ref, the successor of the row before.
  struct SteadyRun {
    std::uint64_t rows = 0;
    std::int64_t key_delta = 0, id_delta = 0;
    bool untouched = false;  // no row of the run read yet
    bool deleted = false;
    std::int64_t ref_delta = 0;
    OpIdRef ref{0, 0};
  };
  // Whether rows of a steady run are ahead, which steady_run() then
  // describes: a cheap look first, made after every row.
  [[nodiscard]] bool steady_ahead() const noexcept { return steady_.rows != 0; }
  [[nodiscard]] SteadyRun steady_run() const noexcept {
    if (table_ != OpTable::Document || !steady_.key_counts || steady_.op.key_a == 0) return {};
    return {steady_.rows,
            steady_.key_delta,
            steady_.id_delta,
            steady_.rows == steady_.planned,
            steady_.has_ref,
            steady_.ref_delta,
            {static_cast<std::uint32_t>(ref_ctr_.sum()), steady_.ref.actor}};
  }
  // Takes the next n rows of a document's steady run (n at most its rows
  // left, element keys) as next() would read them one by one, when every
  // check next() makes on them passes and their values are ASCII strings:
  // the bytes of their values, back to back. Nothing is taken otherwise.
  // The caller checks the limit on references for a deleted run.
  [[nodiscard]] std::optional<std::span<const std::uint8_t>> take_steady(std::uint64_t n);

 private:
  // The steps of next(), column group by column group. They run for every
  // op, so they are inline, defined beside next() and used nowhere else.
  [[nodiscard]] inline Decoded<void> read_object(RawOp& op,
                                                 std::span<const std::uint32_t> actor_map);
  [[nodiscard]] inline Decoded<void> read_key(RawOp& op,
                                              std::span<const std::uint32_t> actor_map);
  [[nodiscard]] inline Decoded<void> read_id(RawOp& op,
                                             std::span<const std::uint32_t> actor_map);
  // With insert, expand and mark name.
  [[nodiscard]] inline Decoded<void> read_action_and_value(RawOp& op);
  [[nodiscard]] inline Decoded<void> read_refs(std::span<const std::uint32_t> actor_map,
                                               std::vector<OpIdRef>& refs, std::size_t ref_limit);
  // Rows whose columns all continue a run of the row before them (typed
  // text: one object, one actor, counters rising by one, one-character
  // values) are read as that row with the counters stepped and the value's
  // bytes read; the columns pass over such a run at once. In a document, a
  // run of deleted characters steps its one successor's counter as well.
  struct Steady {
    std::uint64_t rows = 0;  // rows left in the run
    std::uint64_t planned = 0;  // rows in the run
    // In a document, the rows of the frame after the run: rows whose columns
    // other than the counters, value and references repeat the run's.
    std::uint64_t more = 0;
    RawOp op;                // the row before them
    bool key_counts = false;  // an element key, whose counter steps
    bool has_ref = false;     // one successor per row, of ref's actor
    std::int64_t key_delta = 0, id_delta = 0, ref_delta = 0;
    OpIdRef ref{0, 0};        // the successor of the row before them
  };
  // After a row read in full: how many rows after it are steady, and the
  // columns passed over them. refs: the references the row read.
  void plan_steady(const RawOp& op, std::span<const OpIdRef> refs);
  // The rows after op whose columns other than the counters, value and
  // references repeat it (skip_frame() passes those columns over them).
  [[nodiscard]] std::uint64_t frame_rows(const RawOp& op) const noexcept;
  void skip_frame(std::uint64_t rows) noexcept;
  // plan_steady() for a change's table: its runs pass over the frame's
  // columns with the rest.
  void plan_change_run(const RawOp& op, std::span<const OpIdRef> refs);
  // The steady run after a row of a document's frame.
  void plan_run(const RawOp& op, std::span<const OpIdRef> refs);
  [[nodiscard]] inline Decoded<RawOp> next_steady(std::vector<OpIdRef>& refs,
                                                  std::size_t ref_limit);
  // The element key and id counters of a steady row, stepped and checked.
  [[nodiscard]] inline Decoded<void> step_counters(RawOp& op);
  // The next row of a document's frame that no steady run takes (an edit
  // elsewhere, a character of another length, one typed on after deleted
  // ones): its counters, value and references are read.
  [[nodiscard]] Decoded<RawOp> next_framed(std::span<const std::uint32_t> actor_map,
                                           std::vector<OpIdRef>& refs, std::size_t ref_limit);
  [[nodiscard]] inline Decoded<void> read_framed_counters(RawOp& op);
  // next() for a bundle, whose object and id columns differ; out of the way
  // of the other tables.
  [[nodiscard]] Decoded<RawOp> next_in_bundle(std::span<const std::uint32_t> actor_map,
                                              std::vector<OpIdRef>& refs, std::size_t ref_limit);

  OpTable table_;
  ArenaSpan key_str_data_, value_data_;
  UlebColumn obj_actor_, obj_ctr_;
  DeltaColumn obj_ctr_delta_;  // bundles
  UlebColumn key_actor_;
  DeltaColumn key_ctr_;
  StringColumn key_str_;
  UlebColumn id_actor_;
  DeltaColumn id_ctr_;
  BoolColumn insert_;
  UlebColumn action_;
  ValueColumn value_;
  UlebColumn ref_count_, ref_actor_;
  DeltaColumn ref_ctr_;
  BoolColumn expand_;
  StringColumn mark_name_;
  Extra extra_;
  Steady steady_;
};

}  // namespace kova::automerge::detail
