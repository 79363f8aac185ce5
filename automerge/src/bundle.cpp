// Bundles: a set of changes stored together, their ops in one table in
// document order, each op with its predecessors. The ops are read by the
// op-row reader; the changes are rebuilt and hashed as those of a document
// are, then applied like change chunks.

#include <algorithm>
#include <numeric>

#include "change_hash.hpp"
#include "column_ids.hpp"
#include "kova/common/text.hpp"
#include "loader.hpp"
#include "op_rows.hpp"

namespace kova::automerge::detail {

namespace {

// A bundle chunk as read from its body, before its changes are built.
struct BundleParts {
  std::vector<Hash> outside;          // dependencies outside the bundle
  std::vector<std::uint32_t> actors;  // document-wide numbers of the bundle's actors
  std::vector<ColumnData> change_cols, op_cols;
  std::vector<common::SecureBuffer> scratch;  // inflated columns that are not kept
};

// One row of the change table: start_op to max_op is the inclusive counter range the change
// covers, and deps_begin to deps_end indexes ChangeTable::deps.
struct BundleChange {
  std::uint32_t actor;  // bundle-local
  std::uint64_t seq, start_op, max_op;
  std::int64_t time;
  std::span<const std::uint8_t> message, extra;
  std::uint32_t deps_begin, deps_end;
};

// The change table; a dependency is a row of it or, numbered after the rows,
// one of the hashes the bundle lists.
struct ChangeTable {
  std::vector<BundleChange> changes;
  // A value below changes.size() names a row; a value at or above it names outside[value -
  // changes.size()].
  std::vector<std::uint64_t> deps;
};

// One slot per op counter: each change's counters, changes by actor and seq.
struct SlotLayout {
  std::vector<std::uint32_t> canonical;  // changes in slot order
  std::vector<std::uint64_t> base;       // per change: its first slot
  // The total slot count, the sum of max_op + 1 - start_op over all changes.
  std::uint64_t slots = 0;
};

// Marks a slot that no op has claimed.
constexpr std::uint32_t kEmptySlot = 0xffffffffu;

// The ops, as the hasher takes them (bundle-local actors) and as they are
// applied (arena offsets of their values); slot_op holds each op's place.
struct BundleOps {
  std::vector<ChangeOp> ops;
  std::vector<PredRef> preds;
  std::vector<MarkName> marks;
  std::vector<RawOp> raw;  // bundle-local actors, counters in place
  // Per op, the arena offset of its value bytes, so each op finds its value without a per-change
  // base.
  std::vector<std::uint32_t> value_at;
  // Per slot, the index in ops of the op whose id it is, or kEmptySlot.
  std::vector<std::uint32_t> slot_op;
};

// True when every column's spec is one of specs; an empty column list passes.
bool known_spec(const std::vector<ColumnData>& cols, std::initializer_list<std::uint32_t> specs) {
  return std::all_of(cols.begin(), cols.end(), [&](const ColumnData& c) {
    return std::find(specs.begin(), specs.end(), c.spec) != specs.end();
  });
}

// A column outside these lists makes read_bundle fail with BadColumn.
bool known_columns(const BundleParts& b) {
  namespace c = bundle_change_col;
  namespace o = op_col;
  return known_spec(b.change_cols, {c::kActor, c::kSeq, c::kStartOp, c::kMaxOp, c::kTime,
                                    c::kMessage, c::kDepCount, c::kDeps, c::kExtraCount,
                                    c::kExtra}) &&
         known_spec(b.op_cols, {o::kObjActor, o::kObjCtrDelta, o::kKeyActor, o::kKeyCtr,
                                o::kKeyString, o::kIdActor, o::kIdCtr, o::kInsertion, o::kAction,
                                o::kValueMeta, o::kValue, o::kPredCount, o::kPredActor,
                                o::kPredCtr, o::kExpand, o::kMarkName, o::kIdCtrInverse});
}

// Strictly positive and at most 32 bits: zero is refused, because start_op and op counters begin
// at 1.
bool fits32(std::int64_t v) noexcept { return v > 0 && v <= 0xffffffffll; }

// The columns of the change table, read row by row.
struct ChangeColumns {
  explicit ChangeColumns(const std::vector<ColumnData>& cols) noexcept
      : actor(column(cols, bundle_change_col::kActor).bytes),
        dep_n(column(cols, bundle_change_col::kDepCount).bytes),
        extra_n(column(cols, bundle_change_col::kExtraCount).bytes),
        seq(column(cols, bundle_change_col::kSeq).bytes),
        start(column(cols, bundle_change_col::kStartOp).bytes),
        max(column(cols, bundle_change_col::kMaxOp).bytes),
        time(column(cols, bundle_change_col::kTime).bytes),
        deps(column(cols, bundle_change_col::kDeps).bytes),
        message(column(cols, bundle_change_col::kMessage).bytes),
        extra(column(cols, bundle_change_col::kExtra).bytes) {}
  UlebColumn actor, dep_n, extra_n;
  DeltaColumn seq, start, max, time, deps;
  StringColumn message;
  // Raw extra bytes; each row takes its own length from the front, in row order.
  std::span<const std::uint8_t> extra;
};

// One row after its actor: the change, with its dependencies added to deps.
Decoded<BundleChange> read_change_row(ChangeColumns& in, std::uint64_t actor,
                                      std::size_t actor_count, std::vector<std::uint64_t>& deps,
                                      std::size_t limit) {
  // Every column steps once per row, even for null values, so the columns stay aligned row by row.
  auto s = in.seq.next();
  auto so = in.start.next();
  auto m = in.max.next();
  auto t = in.time.next();
  auto msg = in.message.next();
  auto dn = in.dep_n.next();
  auto xn = in.extra_n.next();
  if (!s || !so || !m || !t || !msg || !dn || !xn) return std::unexpected(LoadErrorKind::BadColumn);
  // seq must be positive, start_op must be in 1..2^32-1, and max_op must be in 0..2^32-1 with
  // max_op + 1 >= start_op. A change may therefore cover no counters: start 5 with max 4 gives
  // none. A message that is present must be valid UTF-8.
  if (actor >= actor_count || !s->has_value() || **s <= 0 || !so->has_value() || !fits32(**so) ||
      !m->has_value() || **m < 0 || **m > 0xffffffffll || **m + 1 < **so ||
      (msg->has_value() && !common::is_valid_utf8(**msg)))
    return std::unexpected(LoadErrorKind::BadValue);
  // deps_end is set once this row's dependencies have been appended.
  BundleChange c{static_cast<std::uint32_t>(actor), static_cast<std::uint64_t>(**s),
                 static_cast<std::uint64_t>(**so), static_cast<std::uint64_t>(**m),
                 t->value_or(0), msg->value_or(std::span<const std::uint8_t>{}), {},
                 static_cast<std::uint32_t>(deps.size()), 0};
  // A null dependency count means none. Rows take entries from the single deps column one after
  // another, so limit bounds the dependencies of the whole table.
  for (std::uint64_t k = 0, n = dn->value_or(0); k < n; ++k) {
    auto d = in.deps.next();
    if (!d) return std::unexpected(LoadErrorKind::BadColumn);
    if (!d->has_value() || **d < 0) return std::unexpected(LoadErrorKind::BadValue);
    deps.push_back(static_cast<std::uint64_t>(**d));
    if (deps.size() > limit) return std::unexpected(LoadErrorKind::LimitExceeded);
  }
  c.deps_end = static_cast<std::uint32_t>(deps.size());
  const std::uint64_t xlen = xn->value_or(0);
  // A null extra length means zero bytes; a length beyond the remaining extra bytes fails.
  if (xlen > in.extra.size()) return std::unexpected(LoadErrorKind::BadValue);
  c.extra = in.extra.first(static_cast<std::size_t>(xlen));
  in.extra = in.extra.subspan(static_cast<std::size_t>(xlen));
  return c;
}

Decoded<ChangeTable> read_bundle_changes(const BundleParts& b, std::size_t limit) {
  ChangeTable t;
  ChangeColumns in(b.change_cols);
  // Reading stops when the actor column runs out or at its first null.
  while (!in.actor.exhausted()) {
    auto a = in.actor.next();
    if (!a) return std::unexpected(LoadErrorKind::BadColumn);
    if (!a->has_value()) break;  // the table ends at the first row without an actor
    auto c = read_change_row(in, **a, b.actors.size(), t.deps, limit);
    if (!c) return std::unexpected(c.error());
    t.changes.push_back(*c);
    // limit bounds the number of rows as well as their dependencies.
    if (t.changes.size() > limit) return std::unexpected(LoadErrorKind::LimitExceeded);
  }
  return t;
}

// Orders rows by (actor, seq), stably, and gives each row a consecutive run of slots. For example,
// row 0 (actor A, seq 2, counters 4..5) and row 1 (A, seq 1, counters 1..3) give canonical [1, 0],
// base[1] = 0, base[0] = 3 and 5 slots.
Decoded<SlotLayout> lay_out_slots(const std::vector<BundleChange>& changes, std::size_t limit) {
  SlotLayout l;
  l.canonical.resize(changes.size());
  std::iota(l.canonical.begin(), l.canonical.end(), 0u);
  std::stable_sort(l.canonical.begin(), l.canonical.end(), [&](std::uint32_t x, std::uint32_t y) {
    return std::pair(changes[x].actor, changes[x].seq) < std::pair(changes[y].actor, changes[y].seq);
  });
  l.base.resize(changes.size());
  for (std::uint32_t i : l.canonical) {
    l.base[i] = l.slots;
    // Each term is at most 2^32 and the sum is checked against limit at every step, so the running
    // total stays small.
    l.slots += changes[i].max_op + 1 - changes[i].start_op;
    if (l.slots > limit) return std::unexpected(LoadErrorKind::LimitExceeded);
  }
  return l;
}

// The counter of each op in document order, from each op's place listed in
// counter order.
Decoded<std::vector<std::uint32_t>> counters_from_places(std::span<const std::uint8_t> column,
                                                         const std::vector<BundleChange>& changes,
                                                         const SlotLayout& l) {
  // For each counter of each change, in slot order, the column gives the op's place in document
  // order: place 2 for counter 7 sets counters[2] = 7.
  std::vector<std::uint32_t> counters(static_cast<std::size_t>(l.slots), 0);
  DeltaColumn places(column);
  for (std::uint32_t i : l.canonical) {
    for (std::uint64_t ctr = changes[i].start_op; ctr <= changes[i].max_op; ++ctr) {
      auto p = places.next();
      if (!p) return std::unexpected(LoadErrorKind::BadColumn);
      if (!p->has_value() || **p < 0 || static_cast<std::uint64_t>(**p) >= l.slots)
        return std::unexpected(LoadErrorKind::BadValue);
      counters[static_cast<std::size_t>(**p)] = static_cast<std::uint32_t>(ctr);
    }
  }
  // The column must end after the last counter; one more non-null entry, or a decode error, fails
  // the load.
  if (auto extra_place = places.next(); !extra_place || extra_place->has_value())
    return std::unexpected(LoadErrorKind::BadValue);
  return counters;
}

// The counter of each op in document order, as older writers list them.
Decoded<std::vector<std::uint32_t>> counters_in_order(std::span<const std::uint8_t> column,
                                                      std::uint64_t slots) {
  // One counter per slot, read directly in document order; each must be in 1..2^32-1.
  std::vector<std::uint32_t> counters(static_cast<std::size_t>(slots), 0);
  DeltaColumn ids(column);
  for (auto& c : counters) {
    auto v = ids.next();
    if (!v) return std::unexpected(LoadErrorKind::BadColumn);
    if (!v->has_value() || !fits32(**v)) return std::unexpected(LoadErrorKind::BadValue);
    c = static_cast<std::uint32_t>(**v);
  }
  return counters;
}

Decoded<std::vector<std::uint32_t>> read_counters(const BundleParts& b, const ChangeTable& t,
                                                  const SlotLayout& l) {
  // The inverse column is used whenever it holds any bytes; the plain id column is read only
  // otherwise.
  if (auto inv = column(b.op_cols, op_col::kIdCtrInverse).bytes; !inv.empty())
    return counters_from_places(inv, t.changes, l);
  return counters_in_order(column(b.op_cols, op_col::kIdCtr).bytes, l.slots);
}

// The op as the hasher takes it; its predecessors are added after it.
ChangeOp change_op_of(const RawOp& op, const OpRows::Extra& e, const OpBytes& bytes) noexcept {
  ChangeOp c;
  c.obj_ctr = op.obj_ctr;
  c.obj_actor = static_cast<std::uint16_t>(op.obj_actor);
  // A string key is stored as its offset and length in the key column. Otherwise key_a and key_b
  // are an element id's counter and actor, and counter 0 carries no actor.
  if ((op.flags & kKeyStr) != 0) {
    c.flags |= kOpMapKey;
    c.key = static_cast<std::uint32_t>(e.key.data() - bytes.keys);
    c.key_more = static_cast<std::uint32_t>(e.key.size());
  } else {
    c.key = op.key_a;
    c.key_more = op.key_a == 0 ? 0 : static_cast<std::uint16_t>(op.key_b);
  }
  // The action sits in the low three bits and the value type above them.
  c.code = static_cast<std::uint8_t>(op.action | (op.value_type << 3));
  // The value offset is relative to the start of the value column, as OpBytes::values holds it.
  c.value = static_cast<std::uint32_t>(e.value.data() - bytes.values);
  c.value_len = op.value_len;
  if ((op.flags & kInsert) != 0) c.flags |= kOpInsert;
  if (e.expand) c.flags |= kOpExpand;
  if (e.mark_name) c.flags |= kOpMarkName;
  return c;
}

// Takes the slot of the op's id, in the change of its actor that covers its
// counter; fails when another op took it.
Decoded<void> claim_slot(const RawOp& op, std::uint32_t index, const ChangeTable& t,
                         const SlotLayout& l, const std::vector<std::vector<std::uint32_t>>& by_actor,
                         std::vector<std::uint32_t>& slot_op) {
  // Finds the first of the actor's rows, in seq order, whose max_op is at least the counter. If
  // that row starts after the counter, no change covers it: the op claims nothing and belongs to
  // no change. With ranges 1..3 and 4..5, counter 4 takes the second row's first slot.
  const std::uint32_t ctr = op.id_ctr;
  const auto& rows = by_actor[op.id_actor];
  auto it = std::lower_bound(rows.begin(), rows.end(), ctr, [&](std::uint32_t r, std::uint32_t c) {
    return t.changes[r].max_op < c;
  });
  if (it == rows.end() || t.changes[*it].start_op > ctr) return {};
  std::uint32_t& slot = slot_op[static_cast<std::size_t>(l.base[*it] + ctr - t.changes[*it].start_op)];
  if (slot != kEmptySlot) return std::unexpected(LoadErrorKind::BadValue);  // one id, two ops
  slot = index;
  return {};
}

template <class ReadActors>
Decoded<BundleParts> read_bundle(std::span<const std::uint8_t> body, ReadActors read_actors,
                                 InflateBudget& budget, Arena& arena) {
  // The body holds, in order: the outside hash count and 32-byte hashes, the actor count and
  // actors, the change columns, then the op columns.
  BundleParts b;
  common::ByteCursor in(body);
  auto dep_count = in.uleb128();
  if (!dep_count) return std::unexpected(LoadErrorKind::Truncated);
  // A count larger than the remaining bytes can hold is refused before the vector is sized, so a
  // large count allocates nothing.
  if (*dep_count > in.remaining() / 32) return std::unexpected(LoadErrorKind::Truncated);
  b.outside.resize(static_cast<std::size_t>(*dep_count));
  for (auto& d : b.outside) {
    auto bytes = in.bytes(32);
    if (!bytes) return std::unexpected(LoadErrorKind::Truncated);
    std::copy(bytes->begin(), bytes->end(), d.begin());
  }
  auto actor_count = in.uleb128();
  if (!actor_count) return std::unexpected(LoadErrorKind::Truncated);
  auto actors = read_actors(in, *actor_count);
  if (!actors) return std::unexpected(actors.error());
  b.actors = std::move(*actors);
  for (auto* cols : {&b.change_cols, &b.op_cols}) {
    auto layout = read_column_layout(in);
    if (!layout) return std::unexpected(layout.error());
    auto data = read_column_data(in, *layout, budget, arena, b.scratch);
    if (!data) return std::unexpected(data.error());
    *cols = std::move(*data);
  }
  // Trailing bytes, or any column spec outside the known lists, fail the bundle.
  if (!in.at_end() || !known_columns(b)) return std::unexpected(LoadErrorKind::BadColumn);
  return b;
}

// Reads every op through the op-row reader, with bundle-local actor numbers;
// count_shown(insert, value type, value length) counts the text each shows.
template <class CountShown>
Decoded<BundleOps> read_bundle_ops(const BundleParts& b, const ChangeTable& t, const SlotLayout& l,
                                   std::span<const std::uint32_t> counters, std::size_t limit,
                                   CountShown count_shown) {
  // Since canonical is sorted by actor and seq, each actor's list comes out in seq order, as
  // claim_slot's search needs.
  std::vector<std::vector<std::uint32_t>> by_actor(b.actors.size());
  for (std::uint32_t i : l.canonical) by_actor[t.changes[i].actor].push_back(i);
  // Op actors are kept in 16 bits, as ChangeOp holds them.
  std::vector<std::uint32_t> local(b.actors.size());
  // Each bundle actor maps to its own number, so ops keep bundle-local actors for hashing;
  // pending_change later maps them through b.actors.
  for (std::uint32_t a = 0; a < local.size(); ++a) local[a] = static_cast<std::uint16_t>(a);
  const ArenaSpan values = column(b.op_cols, op_col::kValue);
  const OpBytes bytes{column(b.op_cols, op_col::kKeyString).bytes.data(), values.bytes.data(),
                      column(b.op_cols, op_col::kMarkName).bytes.data(), {}};
  BundleOps out;
  // Every slot starts empty, and out.ops is sized for one op per slot.
  out.slot_op.assign(static_cast<std::size_t>(l.slots), kEmptySlot);
  out.ops.reserve(static_cast<std::size_t>(l.slots));
  std::vector<OpIdRef> refs;
  OpRows rows(b.op_cols, OpTable::Bundle);
  // Exactly one op row is read per counter, so the op table must hold at least l.slots rows.
  for (std::uint32_t i = 0; i < counters.size(); ++i) {
    // The predecessor budget left: limit minus the predecessors taken so far, clamped at zero.
    auto op = rows.next(local, refs, limit - std::min(limit, out.preds.size()));
    if (!op) return std::unexpected(op.error());
    // The row carries no counter here; it comes from the counter list, in document order.
    op->id_ctr = counters[i];
    const OpRows::Extra& e = rows.extra();
    ChangeOp c = change_op_of(*op, e, bytes);
    // Each mark name is recorded with its op's index and its offset and length in the mark-name
    // column.
    if (e.mark_name)
      out.marks.push_back({i, static_cast<std::uint32_t>(e.mark_name->data() - bytes.mark_names),
                           static_cast<std::uint32_t>(e.mark_name->size())});
    // rows.next fills refs with this op's predecessors; they are copied out and refs is cleared
    // for the next op.
    c.pred_begin = static_cast<std::uint32_t>(out.preds.size());
    for (const OpIdRef& r : refs) out.preds.push_back({r.ctr, r.actor});
    c.pred_end = static_cast<std::uint32_t>(out.preds.size());
    refs.clear();
    // Two ops with one id fail here; an op outside every change is kept but claims no slot.
    if (auto r = claim_slot(*op, static_cast<std::uint32_t>(out.ops.size()), t, l, by_actor, out.slot_op); !r)
      return std::unexpected(r.error());
    // count_shown charges the op's visible text against the loader's text limit.
    if (auto r = count_shown((op->flags & kInsert) != 0, op->value_type, op->value_len); !r)
      return std::unexpected(r.error());
    out.ops.push_back(c);
    out.raw.push_back(*op);
    out.value_at.push_back(static_cast<std::uint32_t>(offset_in(values, e.value.data())));
  }
  return out;
}

// The hashes a change depends on; hashes holds those of the changes before it.
Decoded<void> change_deps(const BundleParts& b, const ChangeTable& t, std::uint32_t i,
                          std::span<const Hash> hashes, std::vector<Hash>& deps) {
  deps.clear();
  for (std::uint32_t k = t.changes[i].deps_begin; k < t.changes[i].deps_end; ++k) {
    const std::uint64_t d = t.deps[k];
    // Only earlier rows can be named, since hashes holds just those. With 3 rows and 2 outside
    // hashes, d = 3 gives outside[0], while d = 2 in row 1 fails.
    if (d < i)
      deps.push_back(hashes[static_cast<std::size_t>(d)]);
    else if (d >= t.changes.size() && d - t.changes.size() < b.outside.size())
      deps.push_back(b.outside[static_cast<std::size_t>(d - t.changes.size())]);
    else
      return std::unexpected(LoadErrorKind::BadValue);
  }
  return {};
}

// The ops of a change, in counter order; they fill its slots or none of them.
Decoded<std::span<const std::uint32_t>> change_ops(const BundleOps& ops, const BundleChange& c,
                                                   std::uint64_t first_slot) {
  // The change's slots, in counter order, start at first_slot.
  const std::uint32_t* first = ops.slot_op.data() + first_slot;
  const std::uint32_t* end = first + (c.max_op + 1 - c.start_op);
  const std::uint32_t* present = std::find_if(first, end, [](std::uint32_t s) { return s != kEmptySlot; });
  // A change that covers counters but holds none of the ops fails.
  if (first != end && present == end) return std::unexpected(LoadErrorKind::BadValue);
  // Empty slots may only lead: after the first claimed slot, every slot must be claimed. Slots
  // [empty, 7, 9] give the ops {7, 9}, and the change starts at op 7's counter.
  if (std::find(present, end, kEmptySlot) != end) return std::unexpected(LoadErrorKind::BadValue);
  return std::span<const std::uint32_t>(present, end);
}

// The change as a pending change chunk would be, with document-wide actors;
// its ops, predecessors, dependencies and value places go to store.
PendingChange pending_change(const BundleParts& b, const BundleOps& ops, const BundleChange& c,
                             std::span<const std::uint32_t> order, std::span<const Hash> deps,
                             PendingStore& store) {
  // Maps a bundle-local actor to its document-wide number.
  const auto global = [&](std::uint32_t local) { return b.actors[local]; };
  PendingChange p{};
  // Values are found through value_at, by absolute arena offsets, rather than through a base.
  p.value_base = 0;
  p.actor = global(c.actor);
  p.seq = c.seq;
  p.deps_begin = static_cast<std::uint32_t>(store.deps.size());
  store.deps.insert(store.deps.end(), deps.begin(), deps.end());
  p.deps_end = static_cast<std::uint32_t>(store.deps.size());
  p.ops_begin = static_cast<std::uint32_t>(store.ops.size());
  p.preds_begin = static_cast<std::uint32_t>(store.preds.size());
  p.value_at = static_cast<std::uint32_t>(store.value_at.size());
  for (const std::uint32_t s : order) {
    RawOp r = ops.raw[s];
    r.id_actor = global(r.id_actor);
    // Object counter 0 is the root, which has no actor to map.
    if (r.obj_ctr != 0) r.obj_actor = global(r.obj_actor);
    // Only an element key with a nonzero counter has an actor in key_b.
    if ((r.flags & kKeyStr) == 0 && r.key_a != 0) r.key_b = global(r.key_b);
    store.ops.push_back(r);
    for (std::uint32_t k = ops.ops[s].pred_begin; k < ops.ops[s].pred_end; ++k)
      store.preds.push_back({ops.preds[k].ctr, global(ops.preds[k].actor)});
    // ref_end marks where each op's predecessors end in store.preds, as apply_change reads them.
    store.ref_end.push_back(static_cast<std::uint32_t>(store.preds.size()));
    store.value_at.push_back(ops.value_at[s]);
  }
  p.ops_end = static_cast<std::uint32_t>(store.ops.size());
  return p;
}

// Hashes each change in table order and hands it to add_pending.
template <class AddPending>
Decoded<void> build_changes(const BundleParts& b, const ChangeTable& t, const SlotLayout& l,
                            BundleOps& ops, std::span<const std::span<const std::uint8_t>> actor_bytes,
                            PendingStore& store, AddPending add_pending) {
  ChangeHasher hasher(actor_bytes);
  // Marks move into a local vector, because OpBytes refers to them while every change is hashed.
  const std::vector<MarkName> marks = std::move(ops.marks);
  const OpBytes bytes{column(b.op_cols, op_col::kKeyString).bytes.data(),
                      column(b.op_cols, op_col::kValue).bytes.data(),
                      column(b.op_cols, op_col::kMarkName).bytes.data(), marks};
  std::vector<Hash> hashes, deps;
  for (std::uint32_t i = 0; i < t.changes.size(); ++i) {
    const BundleChange& c = t.changes[i];
    auto order = change_ops(ops, c, l.base[i]);
    if (!order) return std::unexpected(order.error());
    if (auto r = change_deps(b, t, i, hashes, deps); !r) return r;
    ChangeHeader h;
    h.deps = deps;
    h.actor = c.actor;
    h.seq = c.seq;
    // A change's ops may start after its own start_op when leading slots are empty; a change with
    // no ops uses max_op + 1.
    h.start_op = order->empty() ? c.max_op + 1 : ops.raw[order->front()].id_ctr;
    h.time = c.time;
    h.message = c.message;
    h.extra = c.extra;
    // The hash uses bundle-local actors, and actor_bytes indexes them. It is appended before the
    // next row, so later rows can name this one as a dependency.
    hashes.push_back(hasher.hash(h, *order, ops.ops, ops.preds, bytes));
    PendingChange p = pending_change(b, ops, c, *order, deps, store);
    p.hash = hashes.back();
    // add_pending may refuse the change, and then the whole bundle fails.
    if (auto r = add_pending(std::move(p)); !r) return r;
  }
  return {};
}

}  // namespace

Decoded<void> Loader::add_bundle(std::span<const std::uint8_t> body) {
  // Steps, in order: read the parts, the change table, the slot layout, the counters and the ops,
  // then build and hash each change; each step needs the results of those before it.
  auto bundle = read_bundle(
      body, [this](common::ByteCursor& in, std::uint64_t n) { return read_actors(in, n); },
      budget_, st_.arena);
  if (!bundle) return std::unexpected(bundle.error());
  const std::size_t limit = op_limit();
  auto table = read_bundle_changes(*bundle, limit);
  if (!table) return std::unexpected(table.error());
  auto layout = lay_out_slots(table->changes, limit);
  if (!layout) return std::unexpected(layout.error());
  auto counters = read_counters(*bundle, *table, *layout);
  if (!counters) return std::unexpected(counters.error());
  auto ops = read_bundle_ops(*bundle, *table, *layout, *counters, limit,
                             [this](bool insert, std::uint8_t type, std::uint32_t len) {
                               return count_shown(insert, type, len);
                             });
  if (!ops) return std::unexpected(ops.error());
  std::vector<std::span<const std::uint8_t>> actor_bytes;
  // st_.actors is indexed by document-wide number; this gives each local actor's id bytes for
  // hashing.
  for (std::uint32_t a : bundle->actors) actor_bytes.push_back(st_.actors[a]);
  return build_changes(*bundle, *table, *layout, *ops, actor_bytes, store_,
                       [this](PendingChange&& p) {
    // Counts the change's ops and the predecessors that pending_change just appended to
    // store_.preds, then checks the running total against the loader's limit.
    pending_ops_ += p.ops_end - p.ops_begin + store_.preds.size() - p.preds_begin;
    if (over_limit()) return Decoded<void>(std::unexpected(LoadErrorKind::LimitExceeded));
    pending_.push_back(std::move(p));
    return Decoded<void>{};
  });
}

}  // namespace kova::automerge::detail
