// Bundles: a set of changes stored together, their ops in one table in
// document order, each op with its predecessors. The changes are rebuilt and
// hashed as those of a document are, then applied like change chunks.

#include <algorithm>
#include <numeric>

#include "change_hash.hpp"
#include "kova/common/text.hpp"
#include "loader.hpp"

namespace kova::automerge::detail {
namespace {

// Change table columns.
constexpr std::uint32_t kActor = 0x01, kSeq = 0x03, kStartOp = 0x13, kMaxOp = 0x23, kTime = 0x33,
                        kMessage = 0x45, kDepCount = 0x50, kDeps = 0x53, kExtraCount = 0x60,
                        kExtra = 0x67;
// Op table columns: as in changes, with an id actor, and the counters of ops
// given as the place of each op in document order, listed in counter order
// (or, from older writers, as counters in document order).
constexpr std::uint32_t kObjActor = 0x01, kObjCtr = 0x03, kKeyActor = 0x11, kKeyCtr = 0x13,
                        kKeyStrCol = 0x15, kIdActor = 0x21, kIdCtr = 0x23, kInsertCol = 0x34,
                        kAction = 0x42, kValMeta = 0x56, kVal = 0x57, kPredCount = 0x70,
                        kPredActor = 0x71, kPredCtr = 0x73, kExpand = 0x94, kMarkName = 0xa5,
                        kIdCtrInverse = 0xb3;

struct BundleChange {
  std::uint32_t actor;  // bundle-local
  std::uint64_t seq, start_op, max_op;
  std::int64_t time;
  std::span<const std::uint8_t> message, extra;
  std::uint32_t deps_begin, deps_end;
};

bool known_spec(const std::vector<ColumnData>& cols, std::initializer_list<std::uint32_t> specs) {
  return std::all_of(cols.begin(), cols.end(), [&](const ColumnData& c) {
    return std::find(specs.begin(), specs.end(), c.spec) != specs.end();
  });
}

bool fits32(std::int64_t v) noexcept { return v > 0 && v <= 0xffffffffll; }

}  // namespace

Decoded<void> Loader::add_bundle(std::span<const std::uint8_t> body) {
  common::ByteCursor in(body);
  auto dep_count = in.uleb128();
  if (!dep_count) return std::unexpected(LoadErrorKind::Truncated);
  if (*dep_count > in.remaining() / 32) return std::unexpected(LoadErrorKind::Truncated);
  std::vector<Hash> outside(static_cast<std::size_t>(*dep_count));
  for (auto& d : outside) {
    auto bytes = in.bytes(32);
    if (!bytes) return std::unexpected(LoadErrorKind::Truncated);
    std::copy(bytes->begin(), bytes->end(), d.begin());
  }
  auto actor_count = in.uleb128();
  if (!actor_count) return std::unexpected(LoadErrorKind::Truncated);
  auto actors = read_actors(in, *actor_count);
  if (!actors) return std::unexpected(actors.error());
  std::vector<common::SecureBuffer> scratch;
  auto change_layout = read_column_layout(in);
  if (!change_layout) return std::unexpected(change_layout.error());
  auto change_cols = read_column_data(in, *change_layout, budget_, st_.arena, scratch);
  if (!change_cols) return std::unexpected(change_cols.error());
  auto op_layout = read_column_layout(in);
  if (!op_layout) return std::unexpected(op_layout.error());
  auto op_cols = read_column_data(in, *op_layout, budget_, st_.arena, scratch);
  if (!op_cols) return std::unexpected(op_cols.error());
  if (!in.at_end()) return std::unexpected(LoadErrorKind::BadColumn);
  if (!known_spec(*change_cols, {kActor, kSeq, kStartOp, kMaxOp, kTime, kMessage, kDepCount,
                                 kDeps, kExtraCount, kExtra}) ||
      !known_spec(*op_cols, {kObjActor, kObjCtr, kKeyActor, kKeyCtr, kKeyStrCol, kIdActor, kIdCtr,
                             kInsertCol, kAction, kValMeta, kVal, kPredCount, kPredActor, kPredCtr,
                             kExpand, kMarkName, kIdCtrInverse}))
    return std::unexpected(LoadErrorKind::BadColumn);
  const std::size_t limit = op_limit();

  // The changes.
  std::vector<BundleChange> changes;
  std::vector<std::uint64_t> dep_index;
  {
    UlebColumn actor(column(*change_cols, kActor).bytes);
    DeltaColumn seq(column(*change_cols, kSeq).bytes), start(column(*change_cols, kStartOp).bytes),
        max(column(*change_cols, kMaxOp).bytes), time(column(*change_cols, kTime).bytes),
        deps(column(*change_cols, kDeps).bytes);
    StringColumn message(column(*change_cols, kMessage).bytes);
    UlebColumn dep_n(column(*change_cols, kDepCount).bytes),
        extra_n(column(*change_cols, kExtraCount).bytes);
    std::span<const std::uint8_t> extra = column(*change_cols, kExtra).bytes;
    while (!actor.exhausted()) {
      auto a = actor.next();
      if (!a) return std::unexpected(LoadErrorKind::BadColumn);
      if (!a->has_value()) break;  // the table ends at the first row without an actor
      auto s = seq.next();
      auto so = start.next();
      auto m = max.next();
      auto t = time.next();
      auto msg = message.next();
      auto dn = dep_n.next();
      auto xn = extra_n.next();
      if (!s || !so || !m || !t || !msg || !dn || !xn) return std::unexpected(LoadErrorKind::BadColumn);
      if (**a >= actors->size() || !s->has_value() || **s <= 0 || !so->has_value() ||
          !fits32(**so) || !m->has_value() || **m < 0 || **m > 0xffffffffll ||
          **m + 1 < **so || (msg->has_value() && !common::is_valid_utf8(**msg)))
        return std::unexpected(LoadErrorKind::BadValue);
      BundleChange c{static_cast<std::uint32_t>(**a), static_cast<std::uint64_t>(**s),
                     static_cast<std::uint64_t>(**so), static_cast<std::uint64_t>(**m),
                     t->value_or(0), msg->value_or(std::span<const std::uint8_t>{}), {},
                     static_cast<std::uint32_t>(dep_index.size()), 0};
      for (std::uint64_t k = 0, n = dn->value_or(0); k < n; ++k) {
        auto d = deps.next();
        if (!d) return std::unexpected(LoadErrorKind::BadColumn);
        if (!d->has_value() || **d < 0) return std::unexpected(LoadErrorKind::BadValue);
        dep_index.push_back(static_cast<std::uint64_t>(**d));
        if (dep_index.size() > limit) return std::unexpected(LoadErrorKind::LimitExceeded);
      }
      c.deps_end = static_cast<std::uint32_t>(dep_index.size());
      const std::uint64_t xlen = xn->value_or(0);
      if (xlen > extra.size()) return std::unexpected(LoadErrorKind::BadValue);
      c.extra = extra.first(static_cast<std::size_t>(xlen));
      extra = extra.subspan(static_cast<std::size_t>(xlen));
      changes.push_back(c);
      if (changes.size() > limit) return std::unexpected(LoadErrorKind::LimitExceeded);
    }
  }

  // Slots in counter order: each change's counters, changes by actor and seq.
  std::vector<std::uint32_t> canonical(changes.size());
  std::iota(canonical.begin(), canonical.end(), 0u);
  std::stable_sort(canonical.begin(), canonical.end(), [&](std::uint32_t x, std::uint32_t y) {
    return std::pair(changes[x].actor, changes[x].seq) < std::pair(changes[y].actor, changes[y].seq);
  });
  std::vector<std::uint64_t> slot_base(changes.size());
  std::uint64_t slots = 0;
  for (std::uint32_t i : canonical) {
    slot_base[i] = slots;
    slots += changes[i].max_op + 1 - changes[i].start_op;
    if (slots > limit) return std::unexpected(LoadErrorKind::LimitExceeded);
  }
  // The counter of each op in document order.
  std::vector<std::uint32_t> counters(static_cast<std::size_t>(slots), 0);
  if (auto inv = column(*op_cols, kIdCtrInverse).bytes; !inv.empty()) {
    DeltaColumn places(inv);
    std::uint64_t k = 0;
    for (std::uint32_t i : canonical) {
      for (std::uint64_t ctr = changes[i].start_op; ctr <= changes[i].max_op; ++ctr, ++k) {
        auto p = places.next();
        if (!p) return std::unexpected(LoadErrorKind::BadColumn);
        if (!p->has_value() || **p < 0 || static_cast<std::uint64_t>(**p) >= slots)
          return std::unexpected(LoadErrorKind::BadValue);
        counters[static_cast<std::size_t>(**p)] = static_cast<std::uint32_t>(ctr);
      }
    }
    if (auto extra_place = places.next(); !extra_place || extra_place->has_value())
      return std::unexpected(LoadErrorKind::BadValue);
  } else {
    DeltaColumn ids(column(*op_cols, kIdCtr).bytes);
    for (auto& c : counters) {
      auto v = ids.next();
      if (!v) return std::unexpected(LoadErrorKind::BadColumn);
      if (!v->has_value() || !fits32(**v)) return std::unexpected(LoadErrorKind::BadValue);
      c = static_cast<std::uint32_t>(**v);
    }
  }

  // The ops, into the slots of their changes.
  std::vector<std::vector<std::uint32_t>> by_actor(actors->size());
  for (std::uint32_t i : canonical) by_actor[changes[i].actor].push_back(i);
  const ArenaSpan key_span = column(*op_cols, kKeyStrCol), value_span = column(*op_cols, kVal);
  std::vector<MarkName> marks;
  OpBytes bytes{key_span.bytes.data(), value_span.bytes.data(),
                column(*op_cols, kMarkName).bytes.data(), {}};
  constexpr std::uint32_t kEmptySlot = 0xffffffffu;
  std::vector<std::uint32_t> slot_op(static_cast<std::size_t>(slots), kEmptySlot);
  std::vector<ChangeOp> ops;
  std::vector<PredRef> preds;
  std::vector<std::uint32_t> value_offset;  // arena offset of each op's value
  std::vector<std::uint32_t> key_offset;    // arena offset of each op's prefixed map key
  std::vector<std::uint32_t> op_ctr, op_actor;
  ops.reserve(static_cast<std::size_t>(slots));
  {
    UlebColumn obj_actor(column(*op_cols, kObjActor).bytes), key_actor(column(*op_cols, kKeyActor).bytes),
        id_actor(column(*op_cols, kIdActor).bytes), action(column(*op_cols, kAction).bytes),
        pred_count(column(*op_cols, kPredCount).bytes), pred_actor(column(*op_cols, kPredActor).bytes);
    DeltaColumn obj_ctr(column(*op_cols, kObjCtr).bytes), key_ctr(column(*op_cols, kKeyCtr).bytes),
        pred_ctr(column(*op_cols, kPredCtr).bytes);
    StringColumn key_str(key_span.bytes), mark_name(column(*op_cols, kMarkName).bytes);
    BoolColumn insert(column(*op_cols, kInsertCol).bytes), expand(column(*op_cols, kExpand).bytes);
    ValueColumn value(column(*op_cols, kValMeta).bytes, value_span.bytes);
    const auto actor_of = [&](const std::optional<std::uint64_t>& a) -> Decoded<std::uint16_t> {
      if (!a || *a >= actors->size()) return std::unexpected(LoadErrorKind::DanglingReference);
      return static_cast<std::uint16_t>(*a);
    };
    for (std::uint32_t i = 0; i < counters.size(); ++i) {
      auto ia = id_actor.next();
      auto oa = obj_actor.next();
      auto oc = obj_ctr.next();
      auto ka = key_actor.next();
      auto kc = key_ctr.next();
      auto ks = key_str.next();
      auto act = action.next();
      auto ins = insert.next();
      auto exp = expand.next();
      auto mn = mark_name.next();
      auto val = value.next();
      auto pc = pred_count.next();
      if (!ia || !oa || !oc || !ka || !kc || !ks || !act || !ins || !exp || !mn || !val || !pc)
        return std::unexpected(LoadErrorKind::BadColumn);
      ChangeOp op;
      auto id_a = actor_of(*ia);
      if (!id_a) return std::unexpected(id_a.error());
      if (oc->has_value()) {
        auto a = actor_of(*oa);
        if (!a) return std::unexpected(a.error());
        if (!fits32(**oc)) return std::unexpected(LoadErrorKind::BadValue);
        op.obj_ctr = static_cast<std::uint32_t>(**oc);
        op.obj_actor = *a;
      } else if (oa->has_value()) {
        return std::unexpected(LoadErrorKind::BadValue);
      }
      std::uint32_t key_at = 0;
      if (ks->has_value()) {
        if (kc->has_value() || ka->has_value() || !common::is_valid_utf8(**ks))
          return std::unexpected(LoadErrorKind::BadValue);
        op.flags |= kOpMapKey;
        op.key = static_cast<std::uint32_t>((*ks)->data() - bytes.keys);
        op.key_more = static_cast<std::uint32_t>((*ks)->size());
        key_at = static_cast<std::uint32_t>(offset_in(key_span, (*ks)->data()) - uleb_size((*ks)->size()));
      } else if (kc->has_value() && **kc == 0 && !ka->has_value()) {
        op.key = 0;
      } else if (kc->has_value() && fits32(**kc)) {
        auto a = actor_of(*ka);
        if (!a) return std::unexpected(a.error());
        op.key = static_cast<std::uint32_t>(**kc);
        op.key_more = *a;
      } else {
        return std::unexpected(LoadErrorKind::BadValue);
      }
      if (!act->has_value()) return std::unexpected(LoadErrorKind::BadValue);
      if (**act > 7) return std::unexpected(LoadErrorKind::UnknownAction);
      if (auto scalar = decode_scalar(*val); !scalar) return std::unexpected(scalar.error());
      op.code = static_cast<std::uint8_t>(**act | (val->type << 3));
      op.value = static_cast<std::uint32_t>(val->bytes.data() - bytes.values);
      op.value_len = static_cast<std::uint32_t>(val->bytes.size());
      if (*ins) op.flags |= kOpInsert;
      if (*exp) op.flags |= kOpExpand;
      if (mn->has_value()) {
        op.flags |= kOpMarkName;
        marks.push_back({i, static_cast<std::uint32_t>((*mn)->data() - bytes.mark_names),
                         static_cast<std::uint32_t>((*mn)->size())});
      }
      op.pred_begin = static_cast<std::uint32_t>(preds.size());
      for (std::uint64_t k = 0, n = pc->value_or(0); k < n; ++k) {
        auto pa = pred_actor.next();
        auto pr = pred_ctr.next();
        if (!pa || !pr) return std::unexpected(LoadErrorKind::BadColumn);
        auto a = actor_of(*pa);
        if (!a) return std::unexpected(a.error());
        if (!pr->has_value() || !fits32(**pr)) return std::unexpected(LoadErrorKind::BadValue);
        preds.push_back({static_cast<std::uint32_t>(**pr), *a});
        if (preds.size() > limit) return std::unexpected(LoadErrorKind::LimitExceeded);
      }
      op.pred_end = static_cast<std::uint32_t>(preds.size());
      // The slot of the op's id, in the change of its actor that covers its counter.
      const std::uint32_t ctr = counters[i];
      const auto& rows = by_actor[*id_a];
      auto it = std::lower_bound(rows.begin(), rows.end(), ctr, [&](std::uint32_t r, std::uint32_t c) {
        return changes[r].max_op < c;
      });
      if (it != rows.end() && changes[*it].start_op <= ctr) {
        std::uint32_t& slot = slot_op[static_cast<std::size_t>(slot_base[*it] + ctr - changes[*it].start_op)];
        if (slot != kEmptySlot) return std::unexpected(LoadErrorKind::BadValue);  // one id, two ops
        slot = static_cast<std::uint32_t>(ops.size());
      }
      if (auto r = count_shown(*ins, val->type, op.value_len); !r) return r;
      ops.push_back(op);
      value_offset.push_back(static_cast<std::uint32_t>(offset_in(value_span, val->bytes.data())));
      key_offset.push_back(key_at);
      op_ctr.push_back(ctr);
      op_actor.push_back(*id_a);
    }
  }

  // Each change's hash, in table order: a dependency is an earlier change of
  // the bundle or, numbered after them, one the bundle names.
  std::vector<std::span<const std::uint8_t>> actor_bytes;
  for (std::uint32_t a : *actors) actor_bytes.push_back(st_.actors[a]);
  ChangeHasher hasher(actor_bytes);
  bytes.marks = marks;
  std::vector<Hash> hashes;
  std::vector<Hash> deps;
  for (std::uint32_t i = 0; i < changes.size(); ++i) {
    const BundleChange& c = changes[i];
    const std::uint32_t* first = slot_op.data() + slot_base[i];
    const std::uint32_t* end = first + (c.max_op + 1 - c.start_op);
    const std::uint32_t* present = std::find_if(first, end, [](std::uint32_t s) { return s != kEmptySlot; });
    if (first != end && present == end) return std::unexpected(LoadErrorKind::BadValue);
    if (std::find(present, end, kEmptySlot) != end) return std::unexpected(LoadErrorKind::BadValue);
    deps.clear();
    for (std::uint32_t k = c.deps_begin; k < c.deps_end; ++k) {
      const std::uint64_t d = dep_index[k];
      if (d < i)
        deps.push_back(hashes[static_cast<std::size_t>(d)]);
      else if (d >= changes.size() && d - changes.size() < outside.size())
        deps.push_back(outside[static_cast<std::size_t>(d - changes.size())]);
      else
        return std::unexpected(LoadErrorKind::BadValue);
    }
    ChangeHeader h;
    h.deps = deps;
    h.actor = c.actor;
    h.seq = c.seq;
    h.start_op = present == end ? c.max_op + 1 : op_ctr[*present];
    h.time = c.time;
    h.message = c.message;
    h.extra = c.extra;
    hashes.push_back(hasher.hash(h, std::span<const std::uint32_t>(present, end), ops, preds, bytes));

    // The change as a pending change chunk would be.
    PendingChange p;
    p.value_base = 0;
    p.hash = hashes.back();
    p.deps = deps;
    p.actor = (*actors)[c.actor];
    p.seq = c.seq;
    for (const std::uint32_t* s = present; s != end; ++s) {
      const ChangeOp& op = ops[*s];
      RawOp r;
      r.id_ctr = op_ctr[*s];
      r.id_actor = (*actors)[op_actor[*s]];
      r.obj_ctr = op.obj_ctr;
      r.obj_actor = op.obj_ctr == 0 ? 0 : (*actors)[op.obj_actor];
      if ((op.flags & kOpMapKey) != 0) {
        r.flags |= kKeyStr;
        r.key_a = key_offset[*s];
      } else {
        r.key_a = op.key;
        r.key_b = op.key == 0 ? 0 : (*actors)[op.key_more];
      }
      if ((op.flags & kOpInsert) != 0) r.flags |= kInsert;
      r.action = op.code & 0x07u;
      r.value_type = static_cast<std::uint8_t>(op.code >> 3);
      r.value_len = op.value_len;
      p.ops.push_back(r);
      for (std::uint32_t k = op.pred_begin; k < op.pred_end; ++k)
        p.preds.push_back({preds[k].ctr, (*actors)[preds[k].actor]});
      p.ref_end.push_back(static_cast<std::uint32_t>(p.preds.size()));
      p.value_at.push_back(value_offset[*s]);
    }
    pending_ops_ += p.ops.size() + p.preds.size();
    if (over_limit()) return std::unexpected(LoadErrorKind::LimitExceeded);
    pending_.push_back(std::move(p));
  }
  return {};
}

}  // namespace kova::automerge::detail
