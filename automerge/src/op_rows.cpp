#include "op_rows.hpp"

#include <algorithm>
#include <cstring>

#include "column_ids.hpp"
#include "kova/common/text.hpp"

namespace kova::automerge::detail {
namespace {

// Counters are kept in 32 bits, as writers keep them.
bool fits32(std::uint64_t v) noexcept { return v <= 0xffffffffu; }

Decoded<std::uint32_t> map_actor(std::uint64_t local, std::span<const std::uint32_t> actor_map) {
  if (local >= actor_map.size()) return std::unexpected(LoadErrorKind::DanglingReference);
  return actor_map[static_cast<std::size_t>(local)];
}

// The checks on a counter of an id, a reference or an element key, however
// its row is read: positive, then within 32 bits.
[[gnu::always_inline]] inline Decoded<std::uint32_t> checked_counter(std::int64_t c) noexcept {
  if (c <= 0) return std::unexpected(LoadErrorKind::BadValue);
  if (!fits32(static_cast<std::uint64_t>(c))) return std::unexpected(LoadErrorKind::LimitExceeded);
  return static_cast<std::uint32_t>(c);
}

// An element key's counter in a row whose key actor the row before fixed:
// none (head) allows only the head of the sequence, 0.
[[gnu::always_inline]] inline Decoded<std::uint32_t> checked_key_counter(std::int64_t c,
                                                                         bool head) noexcept {
  if (head) return c == 0 ? Decoded<std::uint32_t>{0} : std::unexpected(LoadErrorKind::BadValue);
  return checked_counter(c);
}

}  // namespace

OpRows::OpRows(const std::vector<ColumnData>& c, OpTable table) noexcept
    : table_(table),
      key_str_data_(column(c, op_col::kKeyString)),
      value_data_(column(c, op_col::kValue)),
      obj_actor_(column(c, op_col::kObjActor).bytes),
      obj_ctr_(column(c, op_col::kObjCtr).bytes),
      obj_ctr_delta_(table == OpTable::Bundle ? column(c, op_col::kObjCtrDelta).bytes
                                              : std::span<const std::uint8_t>{}),
      key_actor_(column(c, op_col::kKeyActor).bytes),
      key_ctr_(column(c, op_col::kKeyCtr).bytes),
      key_str_(key_str_data_.bytes),
      id_actor_(column(c, op_col::kIdActor).bytes),
      id_ctr_(column(c, op_col::kIdCtr).bytes),
      insert_(column(c, op_col::kInsertion).bytes),
      action_(column(c, op_col::kAction).bytes),
      value_(column(c, op_col::kValueMeta).bytes, value_data_.bytes),
      ref_count_(column(c, table == OpTable::Document ? op_col::kSuccCount : op_col::kPredCount).bytes),
      ref_actor_(column(c, table == OpTable::Document ? op_col::kSuccActor : op_col::kPredActor).bytes),
      ref_ctr_(column(c, table == OpTable::Document ? op_col::kSuccCtr : op_col::kPredCtr).bytes),
      expand_(column(c, op_col::kExpand).bytes),
      mark_name_(column(c, op_col::kMarkName).bytes) {}

[[gnu::always_inline]] Decoded<void> OpRows::read_object(
    RawOp& op, std::span<const std::uint32_t> actor_map) {
  auto oa = obj_actor_.next();
  auto oc = obj_ctr_.next();
  if (!oa || !oc) return std::unexpected(LoadErrorKind::BadColumn);
  if (oa->has_value() != oc->has_value()) return std::unexpected(LoadErrorKind::BadValue);
  if (!oc->has_value()) return {};  // the root map
  if (**oc == 0) return std::unexpected(LoadErrorKind::BadValue);
  if (!fits32(**oc)) return std::unexpected(LoadErrorKind::LimitExceeded);
  auto a = map_actor(**oa, actor_map);
  if (!a) return std::unexpected(a.error());
  op.obj_ctr = static_cast<std::uint32_t>(**oc);
  op.obj_actor = *a;
  return {};
}

[[gnu::always_inline]] Decoded<void> OpRows::read_key(
    RawOp& op, std::span<const std::uint32_t> actor_map) {
  extra_.key = {};
  auto ka = key_actor_.next();
  auto kc = key_ctr_.next();
  auto ks = key_str_.next();
  if (!ka || !kc || !ks) return std::unexpected(LoadErrorKind::BadColumn);
  if (ks->has_value()) {
    if (kc->has_value() || ka->has_value() || !common::is_valid_utf8(**ks) ||
        (*ks)->size() > 0xffffffffu)
      return std::unexpected(LoadErrorKind::BadValue);
    op.flags |= kKeyStr;
    extra_.key = **ks;
    // The key is kept with its length prefix, which precedes its bytes.
    op.key_a = static_cast<std::uint32_t>(offset_in(key_str_data_, (*ks)->data()) -
                                          uleb_size((*ks)->size()));
  } else if (kc->has_value() && **kc == 0 && !ka->has_value()) {
    op.key_a = 0;  // the head of the sequence
  } else if (kc->has_value() && **kc > 0 && ka->has_value()) {
    auto c = checked_counter(**kc);
    if (!c) return std::unexpected(c.error());
    auto a = map_actor(**ka, actor_map);
    if (!a) return std::unexpected(a.error());
    op.key_a = *c;
    op.key_b = *a;
  } else {
    return std::unexpected(LoadErrorKind::BadValue);
  }
  return {};
}

[[gnu::always_inline]] Decoded<void> OpRows::read_id(
    RawOp& op, std::span<const std::uint32_t> actor_map) {
  auto ia = id_actor_.next();
  auto ic = id_ctr_.next();
  if (!ia || !ic) return std::unexpected(LoadErrorKind::BadColumn);
  if (!ia->has_value() || !ic->has_value()) return std::unexpected(LoadErrorKind::BadValue);
  auto c = checked_counter(**ic);
  if (!c) return std::unexpected(c.error());
  auto a = map_actor(**ia, actor_map);
  if (!a) return std::unexpected(a.error());
  op.id_ctr = *c;
  op.id_actor = *a;
  return {};
}

[[gnu::always_inline]] Decoded<void> OpRows::read_action_and_value(RawOp& op) {
  auto ins = insert_.next();
  auto act = action_.next();
  auto val = value_.next();
  if (!ins || !act || !val) return std::unexpected(LoadErrorKind::BadColumn);
  if (!act->has_value()) return std::unexpected(LoadErrorKind::BadValue);
  if (**act > static_cast<std::uint8_t>(Action::Mark))
    return std::unexpected(LoadErrorKind::UnknownAction);
  if (auto checked = check_value(*val); !checked) return std::unexpected(checked.error());
  if (val->bytes.size() > 0xffffffffu) return std::unexpected(LoadErrorKind::LimitExceeded);
  if (*ins) op.flags |= kInsert;
  op.action = static_cast<std::uint8_t>(**act);
  op.value_type = val->type;
  op.value_len = static_cast<std::uint32_t>(val->bytes.size());
  extra_.value = val->bytes;
  auto expand = expand_.next();
  auto mark_name = mark_name_.next();
  if (!expand || !mark_name) return std::unexpected(LoadErrorKind::BadColumn);
  extra_.expand = *expand;
  extra_.mark_name = *mark_name;
  return {};
}

[[gnu::always_inline]] Decoded<void> OpRows::read_refs(
    std::span<const std::uint32_t> actor_map, std::vector<OpIdRef>& refs, std::size_t ref_limit) {
  auto count = ref_count_.next();
  if (!count) return std::unexpected(LoadErrorKind::BadColumn);
  const std::uint64_t n = count->value_or(0);
  for (std::uint64_t i = 0; i < n; ++i) {
    auto ra = ref_actor_.next();
    auto rc = ref_ctr_.next();
    if (!ra || !rc) return std::unexpected(LoadErrorKind::BadColumn);
    if (!ra->has_value() || !rc->has_value()) return std::unexpected(LoadErrorKind::BadValue);
    auto c = checked_counter(**rc);
    if (!c) return std::unexpected(c.error());
    auto a = map_actor(**ra, actor_map);
    if (!a) return std::unexpected(a.error());
    refs.push_back({*c, *a});
    // A run-length count can claim more references than any input holds.
    if (refs.size() > ref_limit) return std::unexpected(LoadErrorKind::LimitExceeded);
  }
  return {};
}

[[gnu::always_inline]] Decoded<void> OpRows::step_counters(RawOp& op) {
  // The checks are those of a row read in full, less those of the columns
  // that repeat the row before, which it passed.
  if (steady_.key_counts) {
    auto kc = key_ctr_.step(steady_.key_delta);
    if (!kc) return std::unexpected(kc.error());
    auto c = checked_key_counter(*kc, steady_.op.key_a == 0);
    if (!c) return std::unexpected(c.error());
    op.key_a = *c;
  }
  if (table_ == OpTable::Document) {
    auto ic = id_ctr_.step(steady_.id_delta);
    if (!ic) return std::unexpected(ic.error());
    auto c = checked_counter(*ic);
    if (!c) return std::unexpected(c.error());
    op.id_ctr = *c;
  }
  return {};
}

[[gnu::always_inline]] Decoded<RawOp> OpRows::next_steady(std::vector<OpIdRef>& refs,
                                                           std::size_t ref_limit) {
  --steady_.rows;
  RawOp op = steady_.op;
  if (auto r = step_counters(op); !r) return std::unexpected(r.error());
  auto bytes = value_.next_bytes(op.value_len);
  if (!bytes) return std::unexpected(bytes.error());
  if (auto checked = check_value(RawValue{op.value_type, *bytes}); !checked)
    return std::unexpected(checked.error());
  extra_.value = *bytes;
  if (steady_.has_ref) {
    // read_refs' checks on the one successor; its actor is the row before's.
    auto rc = ref_ctr_.step(steady_.ref_delta);
    if (!rc) return std::unexpected(rc.error());
    auto c = checked_counter(*rc);
    if (!c) return std::unexpected(c.error());
    refs.push_back({*c, steady_.ref.actor});
    if (refs.size() > ref_limit) return std::unexpected(LoadErrorKind::LimitExceeded);
  }
  return op;
}

std::optional<std::span<const std::uint8_t>> OpRows::take_steady(std::uint64_t n) {
  if (n == 0 || n > steady_run().rows) return std::nullopt;
  const RawOp& op = steady_.op;
  // A steady delta moves the counters one way, so the first and last rows
  // bound them all; any overflow is left to next(), which reports it.
  const auto last_of = [n](std::int64_t sum, std::int64_t d) -> std::optional<std::int64_t> {
    std::int64_t span = 0, last = 0, first = 0;
    if (__builtin_mul_overflow(static_cast<std::int64_t>(n), d, &span) ||
        __builtin_add_overflow(sum, span, &last) || __builtin_add_overflow(sum, d, &first))
      return std::nullopt;
    if (std::min(first, last) <= 0 || !fits32(static_cast<std::uint64_t>(std::max(first, last))))
      return std::nullopt;
    return last;
  };
  const auto key_last = last_of(key_ctr_.sum(), steady_.key_delta);
  const auto id_last = last_of(id_ctr_.sum(), steady_.id_delta);
  if (!key_last || !id_last || op.value_type != static_cast<std::uint8_t>(ValueType::Str))
    return std::nullopt;
  std::optional<std::int64_t> ref_last;
  if (steady_.has_ref) {
    ref_last = last_of(ref_ctr_.sum(), steady_.ref_delta);
    if (!ref_last) return std::nullopt;
  }
  std::size_t len = 0;
  if (__builtin_mul_overflow(static_cast<std::size_t>(n), std::size_t{op.value_len}, &len))
    return std::nullopt;
  const auto bytes = value_.peek_bytes(len);
  if (!bytes) return std::nullopt;
  // ASCII bytes are valid UTF-8 however the values split them; a word at a time.
  std::uint64_t high = 0;
  std::size_t at = 0;
  for (; at + 8 <= bytes->size(); at += 8) {
    std::uint64_t word = 0;
    std::memcpy(&word, bytes->data() + at, 8);
    high |= word;
  }
  for (; at < bytes->size(); ++at) high |= (*bytes)[at];
  if ((high & 0x8080808080808080ull) != 0) return std::nullopt;
  key_ctr_.jump(*key_last);
  id_ctr_.jump(*id_last);
  if (ref_last) ref_ctr_.jump(*ref_last);
  value_.take_bytes(len);
  steady_.rows -= n;
  extra_.value = bytes->last(op.value_len);
  return bytes;
}

Decoded<RawOp> OpRows::next(std::span<const std::uint32_t> actor_map,
                            std::vector<OpIdRef>& refs, std::size_t ref_limit) {
  if (table_ == OpTable::Bundle) [[unlikely]] return next_in_bundle(actor_map, refs, ref_limit);
  if (steady_.rows != 0) return next_steady(refs, ref_limit);
  if (steady_.more != 0) return next_framed(actor_map, refs, ref_limit);
  RawOp op{};
  if (auto r = read_object(op, actor_map); !r) return std::unexpected(r.error());
  if (auto r = read_key(op, actor_map); !r) return std::unexpected(r.error());
  if (table_ == OpTable::Document) {
    if (auto r = read_id(op, actor_map); !r) return std::unexpected(r.error());
  }
  if (auto r = read_action_and_value(op); !r) return std::unexpected(r.error());
  const std::size_t refs_before = refs.size();
  if (auto r = read_refs(actor_map, refs, ref_limit); !r) return std::unexpected(r.error());
  plan_steady(op, std::span<const OpIdRef>(refs).subspan(refs_before));
  return op;
}

void OpRows::plan_steady(const RawOp& op, std::span<const OpIdRef> refs) {
  steady_.more = 0;
  if (table_ != OpTable::Document) return plan_change_run(op, refs);
  // The rows after it whose columns other than the counters, the value and
  // the references repeat it (a text's rows typed by one actor). No row of
  // the frame reads those columns, so they are passed over at once.
  const std::uint64_t frame = frame_rows(op);
  if (frame == 0) return;
  skip_frame(frame);
  steady_.more = frame;
  steady_.op = op;
  plan_run(op, refs);
}

std::uint64_t OpRows::frame_rows(const RawOp& op) const noexcept {
  const bool obj = op.obj_ctr != 0;
  const bool key_str = (op.flags & kKeyStr) != 0;
  // Actors taking turns end most frames, so their column is looked at first.
  std::uint64_t rows = table_ == OpTable::Document ? id_actor_.steady_rows(true) : UlebColumn::kEndless;
  if (rows == 0) return 0;
  rows = std::min(rows, action_.steady_rows(true));
  rows = std::min(rows, insert_.steady_rows((op.flags & kInsert) != 0));
  rows = std::min(rows, obj_actor_.steady_rows(obj));
  rows = std::min(rows, obj_ctr_.steady_rows(obj));
  rows = std::min(rows, key_str_.steady_rows(key_str));
  rows = std::min(rows, key_actor_.steady_rows(!key_str && op.key_a != 0));
  rows = std::min(rows, expand_.steady_rows(extra_.expand));
  rows = std::min(rows, mark_name_.steady_rows(extra_.mark_name.has_value()));
  return rows;
}

void OpRows::skip_frame(std::uint64_t rows) noexcept {
  action_.skip_steady(rows);
  insert_.skip_steady(rows);
  obj_actor_.skip_steady(rows);
  obj_ctr_.skip_steady(rows);
  key_str_.skip_steady(rows);
  key_actor_.skip_steady(rows);
  expand_.skip_steady(rows);
  mark_name_.skip_steady(rows);
  if (table_ == OpTable::Document) id_actor_.skip_steady(rows);
}

void OpRows::plan_change_run(const RawOp& op, std::span<const OpIdRef> refs) {
  // A change's predecessors are read row by row. The counter ends most runs
  // (an edit elsewhere), so it is looked at first.
  if (!refs.empty()) return;
  const bool key_str = (op.flags & kKeyStr) != 0;
  std::uint64_t rows = key_ctr_.steady_rows(!key_str);
  if (rows == 0) return;
  rows = std::min(rows, frame_rows(op));
  rows = std::min(rows, value_.steady_rows(RawValue{op.value_type, extra_.value}));
  // A count of zero and a null read alike, so a zero before the column's end counts as null.
  rows = std::min(rows, ref_count_.steady_rows(false));
  if (rows == 0) return;
  skip_frame(rows);
  key_ctr_.skip_steady(rows);
  value_.skip_steady(rows);
  ref_count_.skip_steady(rows);
  steady_ = Steady{.rows = rows, .planned = rows, .op = op, .key_counts = !key_str};
  if (!key_str) steady_.key_delta = key_ctr_.repeated_delta();
}

void OpRows::plan_run(const RawOp& op, std::span<const OpIdRef> refs) {
  const bool key_str = (op.flags & kKeyStr) != 0;
  // Of the frame's rows after it, those whose counters step steadily (a
  // counter's run that ends with this row may give way to another of steady
  // steps, opened ahead) and that repeat its value's type and length and its
  // references: none, or one successor (a deleted character) whose counter
  // steps.
  if (steady_.more == 0) return;  // nothing of the frame left to open a run for
  std::uint64_t rows = std::min(steady_.more, key_ctr_.steady_rows_ahead(!key_str));
  if (rows != 0) rows = std::min(rows, id_ctr_.steady_rows_ahead(true));
  if (rows == 0) return;
  rows = std::min(rows, value_.steady_rows(RawValue{op.value_type, extra_.value}));
  const bool one_ref = refs.size() == 1;
  if (refs.empty()) {
    // A count of zero and a null read alike, so a zero before the column's end counts as null.
    rows = std::min(rows, ref_count_.steady_rows(false));
  } else if (one_ref) {
    rows = std::min(rows, ref_count_.steady_rows(true));
    rows = std::min(rows, ref_actor_.steady_rows(true));
    if (rows != 0) rows = std::min(rows, ref_ctr_.steady_rows_ahead(true));
  } else {
    rows = 0;
  }
  if (rows == 0) return;
  key_ctr_.skip_steady(rows);
  id_ctr_.skip_steady(rows);
  value_.skip_steady(rows);
  ref_count_.skip_steady(rows);
  steady_ = Steady{.rows = rows, .planned = rows, .more = steady_.more - rows, .op = op,
                   .key_counts = !key_str};
  if (one_ref) {
    ref_actor_.skip_steady(rows);
    ref_ctr_.skip_steady(rows);
    steady_.has_ref = true;
    steady_.ref = refs.front();
    steady_.ref_delta = ref_ctr_.repeated_delta();
  }
  if (!key_str) steady_.key_delta = key_ctr_.repeated_delta();
  steady_.id_delta = id_ctr_.repeated_delta();
}

Decoded<RawOp> OpRows::next_framed(std::span<const std::uint32_t> actor_map,
                                   std::vector<OpIdRef>& refs, std::size_t ref_limit) {
  // The row repeats the frame's columns, which the row before checked: its
  // counters, value and references are read as in a row read in full, with
  // the same checks in the same order.
  --steady_.more;
  RawOp op = steady_.op;
  if (auto r = read_framed_counters(op); !r) return std::unexpected(r.error());
  auto val = value_.next();
  if (!val) return std::unexpected(LoadErrorKind::BadColumn);
  if (auto checked = check_value(*val); !checked) return std::unexpected(checked.error());
  if (val->bytes.size() > 0xffffffffu) return std::unexpected(LoadErrorKind::LimitExceeded);
  op.value_type = val->type;
  op.value_len = static_cast<std::uint32_t>(val->bytes.size());
  extra_.value = val->bytes;
  const std::size_t refs_before = refs.size();
  if (auto r = read_refs(actor_map, refs, ref_limit); !r) return std::unexpected(r.error());
  steady_.op = op;
  plan_run(op, std::span<const OpIdRef>(refs).subspan(refs_before));
  return op;
}

[[gnu::always_inline]] Decoded<void> OpRows::read_framed_counters(RawOp& op) {
  // read_key's and read_id's checks, given the key's actor or string that
  // the frame repeats.
  auto kc = key_ctr_.next();
  if (!kc) return std::unexpected(LoadErrorKind::BadColumn);
  if ((op.flags & kKeyStr) != 0) {
    if (kc->has_value()) return std::unexpected(LoadErrorKind::BadValue);
  } else {
    if (!kc->has_value()) return std::unexpected(LoadErrorKind::BadValue);
    auto c = checked_key_counter(**kc, op.key_a == 0);
    if (!c) return std::unexpected(c.error());
    op.key_a = *c;
  }
  auto ic = id_ctr_.next();
  if (!ic) return std::unexpected(LoadErrorKind::BadColumn);
  if (!ic->has_value()) return std::unexpected(LoadErrorKind::BadValue);
  auto c = checked_counter(**ic);
  if (!c) return std::unexpected(c.error());
  op.id_ctr = *c;
  return {};
}

Decoded<RawOp> OpRows::next_in_bundle(std::span<const std::uint32_t> actor_map,
                                      std::vector<OpIdRef>& refs, std::size_t ref_limit) {
  RawOp op{};
  // The object's checks are read_object's, over a delta column.
  auto oa = obj_actor_.next();
  auto oc = obj_ctr_delta_.next();
  if (!oa || !oc) return std::unexpected(LoadErrorKind::BadColumn);
  if (oa->has_value() != oc->has_value()) return std::unexpected(LoadErrorKind::BadValue);
  if (oc->has_value()) {
    auto c = checked_counter(**oc);
    if (!c) return std::unexpected(c.error());
    auto a = map_actor(**oa, actor_map);
    if (!a) return std::unexpected(a.error());
    op.obj_ctr = *c;
    op.obj_actor = *a;
  }
  if (auto r = read_key(op, actor_map); !r) return std::unexpected(r.error());
  // The id's actor only: its counter comes apart from the rows.
  auto ia = id_actor_.next();
  if (!ia) return std::unexpected(LoadErrorKind::BadColumn);
  if (!ia->has_value()) return std::unexpected(LoadErrorKind::BadValue);
  auto id_actor = map_actor(**ia, actor_map);
  if (!id_actor) return std::unexpected(id_actor.error());
  op.id_actor = *id_actor;
  if (auto r = read_action_and_value(op); !r) return std::unexpected(r.error());
  if (auto r = read_refs(actor_map, refs, ref_limit); !r) return std::unexpected(r.error());
  return op;
}

}  // namespace kova::automerge::detail
