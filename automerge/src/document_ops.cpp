// The ops of a document chunk: each joins the op table, or the text of the
// text object on the fast path (text_run.hpp), and the change it came from is
// rebuilt for hashing.

#include <algorithm>
#include <unordered_map>

#include "doc_changes.hpp"
#include "kova/common/keyed_hash.hpp"
#include "loader.hpp"
#include "op_rows.hpp"
#include "text_run.hpp"

namespace kova::automerge::detail {
namespace {

// A document op as its change lists it, with the document's own actor
// numbers. Every field is set here: the record is built once per op, and
// clearing it first costs more than filling it. Inline, so that it is built
// where it goes.
[[gnu::always_inline]] inline ChangeOp change_op_of(const RawOp& op, const OpRows::Extra& e,
                                                    std::span<const std::uint32_t> local,
                                                    const OpBytes& bytes) noexcept {
  const bool map_key = (op.flags & kKeyStr) != 0;
  std::uint8_t flags = map_key ? kOpMapKey : 0;
  if (e.mark_name) flags |= kOpMarkName;
  if ((op.flags & kInsert) != 0) flags |= kOpInsert;
  if (e.expand) flags |= kOpExpand;
  return ChangeOp{
      .obj_ctr = op.obj_ctr,
      .key = map_key ? static_cast<std::uint32_t>(e.key.data() - bytes.keys) : op.key_a,
      .key_more = map_key ? static_cast<std::uint32_t>(e.key.size()) : op.key_a == 0 ? 0 : local[op.key_b],
      .value = static_cast<std::uint32_t>(e.value.data() - bytes.values),
      .value_len = op.value_len,
      .pred_begin = 0,
      .pred_end = 0,
      .obj_actor = static_cast<std::uint16_t>(op.obj_ctr == 0 ? 0 : local[op.obj_actor]),
      .code = static_cast<std::uint8_t>(op.action | (op.value_type << 3)),
      .flags = flags,
  };
}

// The op added to the change it came from, with the document's own actor
// numbers; its place among the rebuilt changes' ops. Inline: it runs for
// every op of a rebuilt document, and a call apiece showed on long histories.
[[gnu::always_inline]] inline Decoded<std::uint32_t> place_in_change(
    const RawOp& op, const OpRows::Extra& e, std::span<const OpIdRef> succ,
    std::span<const std::uint32_t> local, const OpBytes& bytes, std::vector<PredRef>& succ_local,
    DocChanges& changes) {
  new (&changes.next_op()) ChangeOp(change_op_of(op, e, local, bytes));
  MarkName mark{};
  if (e.mark_name) {
    mark.offset = static_cast<std::uint32_t>(e.mark_name->data() - bytes.mark_names);
    mark.len = static_cast<std::uint32_t>(e.mark_name->size());
  }
  succ_local.clear();
  for (const OpIdRef& s : succ) succ_local.push_back({s.ctr, local[s.actor]});
  return changes.add({op.id_ctr, local[op.id_actor]}, succ_local, bytes, mark);
}

// A mark's end is the op after its begin, and comes after it in the same object.
class MarkOrder {
 public:
  [[nodiscard]] bool fits(const RawOp& op, bool begins) {
    const std::uint64_t obj = key(op.obj_ctr, op.obj_ctr == 0 ? 0 : op.obj_actor);
    if (begins) {
      begins_[key(op.id_ctr, op.id_actor)] = obj;
      return true;
    }
    const auto it = begins_.find(key(op.id_ctr - 1, op.id_actor));
    return op.id_ctr != 1 && it != begins_.end() && it->second == obj;
  }

 private:
  static std::uint64_t key(std::uint32_t ctr, std::uint32_t by) noexcept {
    return (std::uint64_t{ctr} << 32) | by;
  }
  std::unordered_map<std::uint64_t, std::uint64_t, common::SaltedIntHash> begins_;  // begin id: object
};

bool same_object(const RawOp& op, OpIdRef obj) noexcept {
  return op.obj_ctr == obj.ctr && op.obj_actor == obj.actor;
}

// The fast path for a text object while a document's ops are read: the text
// objects that the root makes, listed before any other object's op, then the
// first of them whose ops follow, read as they come and never stored.
struct FastText {
  enum class Stage : std::uint8_t { Off, Looking, Reading, Done };
  Stage stage = Stage::Off;
  bool seen_object = false;  // an op of an object other than the root
  std::vector<OpIdRef> makes;
  OpIdRef object{0, 0};
  TextRun run;

  enum class Take : std::uint8_t { No, Yes, Abandon };
  // Moves on with an op of the document: whether the op is the text object's.
  [[nodiscard]] Take takes(const RawOp& op, std::uint32_t place) {
    constexpr std::size_t kMaxCandidates = 8;
    const bool root = op.obj_ctr == 0;
    if (stage == Stage::Reading && !same_object(op, object)) stage = Stage::Done;
    if (stage == Stage::Looking && !root &&
        std::any_of(makes.begin(), makes.end(), [&](OpIdRef m) { return same_object(op, m); })) {
      stage = Stage::Reading;
      object = {op.obj_ctr, op.obj_actor};
    }
    if (root && stage == Stage::Looking && !seen_object && place != DocChanges::kNoPlace &&
        op.action == static_cast<std::uint8_t>(Action::MakeText) && makes.size() < kMaxCandidates)
      makes.push_back({op.id_ctr, op.id_actor});
    seen_object |= !root;
    if (stage == Stage::Reading) return Take::Yes;
    // A second run of the object's ops, which the text did not wait for.
    return stage == Stage::Done && same_object(op, object) ? Take::Abandon : Take::No;
  }
};

}  // namespace

Decoded<void> Loader::abandon_fast() {
  fast_abandoned_ = true;
  return std::unexpected(LoadErrorKind::BadValue);
}

[[gnu::always_inline]] Decoded<void> Loader::read_fast(const RawOp& op, std::uint32_t place,
                                                       bool shows, std::span<const std::uint8_t> value,
                                                       TextRun& run, DocChanges& changes,
                                                       std::span<const std::uint32_t> local) {
  // Only inserts of strings, each after an element already read, with ids
  // that a change vouches for; the general reader takes anything else.
  const auto abandon = [this] { return abandon_fast(); };
  if (place == DocChanges::kNoPlace || (op.flags & (kKeyStr | kInsert)) != kInsert ||
      op.action != static_cast<std::uint8_t>(Action::Set) ||
      op.value_type != static_cast<std::uint8_t>(ValueType::Str))
    return abandon();
  std::uint32_t parent = kNone;
  if (op.key_a != 0) {
    if (!run.empty() && run.last().ctr == op.key_a && run.last().actor == op.key_b)
      parent = static_cast<std::uint32_t>(run.size() - 1);
    else
      parent = run.element_at(changes.place_of({op.key_a, local[op.key_b]}));
    if (parent == kNone) return abandon();
  }
  if (!run.add({op.id_ctr, op.id_actor}, place, parent, value, shows)) return abandon();
  ++fast_ops_;
  return {};
}

void Loader::read_fast_run(OpRows& rows, RawOp prev, TextRun& run, DocChanges& changes,
                           std::span<const std::uint32_t> local, const OpBytes& bytes,
                           std::size_t limit, std::uint64_t& value_at) {
  // Bounded so that counts of rows stay small numbers.
  constexpr std::uint64_t kMaxRun = std::uint64_t{1} << 16;
  // A run that was declined is read row by row: trying again on each row
  // would check it over and over.
  if (!rows.steady_run().untouched) return;
  for (;;) {
    const OpRows::SteadyRun steady = rows.steady_run();
    // Each row inserts after the one before it, with a string that shows.
    if (steady.rows == 0 || steady.deleted || steady.key_delta != 1 || steady.id_delta != 1 ||
        prev.key_a + 1 != prev.id_ctr || prev.key_b != prev.id_actor || prev.value_len == 0 ||
        !run.last_ends_path())
      return;
    const auto n = static_cast<std::uint32_t>(std::min(steady.rows, kMaxRun));
    const std::size_t text = std::size_t{n} * prev.value_len;
    // The checks that would fail on some row of the run leave it to be read
    // row by row, which fails on that row.
    if (shown_ + text > kMaxTextBytes ||
        st_.ops.size() + fast_ops_ + pending_ops_ + n > limit || st_.succ.size() > limit)
      return;
    const PredRef first{prev.id_ctr + 1, local[prev.id_actor]};
    if (!changes.takes_run(first, n)) return;
    const auto taken = rows.take_steady(n);
    if (!taken) return;
    RawOp op = prev;
    op.key_a = prev.id_ctr;
    op.id_ctr = prev.id_ctr + 1;
    OpRows::Extra e = rows.extra();
    e.value = taken->first(prev.value_len);
    const std::uint32_t place =
        changes.add_run(first, n, change_op_of(op, e, local, bytes), 1, prev.value_len);
    run.add_run({op.id_ctr, op.id_actor}, n, place, *taken);
    fast_ops_ += n;
    shown_ += text;
    value_at += text;
    prev.key_a = prev.id_ctr + n - 1;
    prev.id_ctr += n;
  }
}

Decoded<void> Loader::read_fast_deleted(OpRows& rows, RawOp prev, TextRun& run,
                                        DocChanges& changes, std::span<const std::uint32_t> local,
                                        const OpBytes& bytes, std::size_t limit,
                                        std::size_t& refs_seen, std::uint64_t& value_at,
                                        std::vector<PredRef>& succ_local) {
  constexpr std::uint64_t kMaxRun = std::uint64_t{1} << 16;
  const OpRows::SteadyRun steady = rows.steady_run();
  // Each row inserts after the one before it and was deleted later.
  if (!steady.untouched || !steady.deleted || steady.rows == 0 || steady.key_delta != 1 ||
      steady.id_delta != 1 || prev.key_a + 1 != prev.id_ctr || prev.key_b != prev.id_actor ||
      !run.last_ends_path())
    return {};
  const auto n = static_cast<std::uint32_t>(std::min(steady.rows, kMaxRun));
  // The checks that would fail on some row of the run leave it to be read
  // row by row, which fails on that row: the op limit after each row, and
  // the limit on successors that the row's reading checks.
  if (st_.ops.size() + fast_ops_ + pending_ops_ + n > limit || st_.succ.size() > limit ||
      refs_seen + n > limit)
    return {};
  const auto taken = rows.take_steady(n);
  if (!taken) return {};
  // What reading the rows one by one does with each, in the same order:
  // the op placed in its change (which may refuse it), then the element.
  OpRows::Extra e = rows.extra();
  RawOp op = prev;
  const auto keep = [&](std::uint32_t i, std::uint32_t place) {
    ++refs_seen;
    value_at += prev.value_len;
    (void)run.add({op.id_ctr, op.id_actor}, place, static_cast<std::uint32_t>(run.size() - 1),
                  taken->subspan(std::size_t{i} * prev.value_len, prev.value_len), false);
    ++fast_ops_;
  };
  // A long run is placed whole, its deletions handed to the hasher as one.
  constexpr std::uint32_t kWhole = 4;
  if (n >= kWhole) {
    op.key_a = op.id_ctr;
    ++op.id_ctr;
    e.value = taken->subspan(0, prev.value_len);
    const PredRef succ{static_cast<std::uint32_t>(steady.ref.ctr + steady.ref_delta),
                       local[steady.ref.actor]};
    auto placed = changes.add_deleted_run({op.id_ctr, local[op.id_actor]}, n,
                                          change_op_of(op, e, local, bytes), prev.value_len, succ,
                                          steady.ref_delta);
    if (!placed) return std::unexpected(placed.error());
    if (*placed != DocChanges::kNoPlace) {
      // keep() for each row, whose elements follow one another: at once.
      refs_seen += n;
      value_at += std::uint64_t{n} * prev.value_len;
      run.add_hidden_run({op.id_ctr, op.id_actor}, n, *placed);
      fast_ops_ += n;
      return {};
    }
    op = prev;
  }
  for (std::uint32_t i = 0; i < n; ++i) {
    op.key_a = op.id_ctr;
    ++op.id_ctr;
    e.value = taken->subspan(std::size_t{i} * prev.value_len, prev.value_len);
    const OpIdRef succ{static_cast<std::uint32_t>(steady.ref.ctr + (i + 1) * steady.ref_delta),
                       steady.ref.actor};
    auto placed = place_in_change(op, e, {&succ, 1}, local, bytes, succ_local, changes);
    if (!placed) return std::unexpected(placed.error());
    if (*placed == DocChanges::kNoPlace) {
      ++refs_seen;
      value_at += prev.value_len;
      return abandon_fast();
    }
    keep(i, *placed);
  }
  return {};
}

void Loader::note_successors(RawOp& op, std::span<const OpIdRef> succ) {
  // Any successor hides an op, except increments of a counter; only
  // counters need to know what their successors are.
  op.flags |= kHasSucc;
  if (op.action == static_cast<std::uint8_t>(Action::Set) &&
      op.value_type == static_cast<std::uint8_t>(ValueType::Counter)) {
    for (const OpIdRef& s : succ) st_.succ.push_back({{op.id_ctr, op.id_actor}, s});
  } else {
    op.flags |= kHasNonIncSucc;
  }
}

Decoded<void> Loader::add_document_ops(const DocumentParts& doc, DocChanges& changes) {
  // Changes are rebuilt with the document's own actor numbers.
  std::vector<std::uint32_t> local(st_.actors.size(), 0);
  for (std::uint32_t i = static_cast<std::uint32_t>(doc.actors.size()); i-- > 0;)
    local[doc.actors[i]] = i;
  const bool rebuild = !changes.empty();
  OpRows rows(doc.op_cols, OpTable::Document);
  std::uint64_t value_at = rows.value_base();  // where the value of the op read next starts
  append_.start_values(rows.value_base());
  std::vector<OpIdRef> succ;
  std::vector<PredRef> succ_local;
  MarkOrder marks;
  // Only a rebuilt change vouches that an op's id is unique.
  FastText fast{.run = TextRun(st_.actors)};
  if (fast_allowed_ && rebuild) {
    fast.stage = FastText::Stage::Looking;
    // A stretch per element at most: sized once, a long history of scattered
    // edits is not copied as it grows, nor left in pieces on the heap.
    fast.run.reserve(doc_rows_);
  }
  // Nothing is inflated while ops are read, so the limit stays put.
  const std::size_t limit = op_limit();
  std::size_t refs_seen = 0;
  const OpBytes bytes = op_bytes(doc.op_cols);
  while (!rows.done()) {
    succ.clear();
    auto op = rows.next(doc.actors, succ, limit - std::min(limit, refs_seen));
    if (!op) return std::unexpected(op.error());
    refs_seen += succ.size();
    if (auto r = count_shown((op->flags & kInsert) != 0 && succ.empty(), op->value_type,
                             op->value_len);
        !r)
      return r;
    if (op->action == static_cast<std::uint8_t>(Action::Mark) &&
        !marks.fits(*op, rows.extra().mark_name.has_value()))
      return std::unexpected(LoadErrorKind::BadMarkOrder);
    std::uint32_t place = DocChanges::kNoPlace;
    if (rebuild) {
      auto placed = place_in_change(*op, rows.extra(), succ, local, bytes, succ_local, changes);
      if (!placed) return std::unexpected(placed.error());
      place = *placed;
    }
    value_at += op->value_len;
    if (fast.stage != FastText::Stage::Off) {
      const bool was_reading = fast.stage == FastText::Stage::Reading;
      const FastText::Take take = fast.takes(*op, place);
      if (take == FastText::Take::Abandon) return abandon_fast();
      if (take == FastText::Take::Yes) {
        if (auto r = read_fast(*op, place, succ.empty(), rows.extra().value, fast.run, changes, local);
            !r)
          return r;
        if (over_limit(limit)) return std::unexpected(LoadErrorKind::LimitExceeded);
        // Most rows of scattered edits have no run after them: no call then.
        if (!rows.steady_ahead()) continue;
        if (succ.empty()) {
          read_fast_run(rows, *op, fast.run, changes, local, bytes, limit, value_at);
        } else if (auto r = read_fast_deleted(rows, *op, fast.run, changes, local, bytes, limit,
                                              refs_seen, value_at, succ_local);
                   !r) {
          return r;
        }
        continue;
      }
      // The ops after the text object take their values from where they are.
      if (was_reading) append_.start_values(static_cast<std::uint32_t>(value_at - op->value_len));
    }
    if (!succ.empty()) note_successors(*op, succ);
    // The same op may arrive in several chunks; resolve() keeps the first copy.
    append_.add(*op);
    if (over_limit(limit)) return std::unexpected(LoadErrorKind::LimitExceeded);
  }
  if (fast.stage == FastText::Stage::Reading || fast.stage == FastText::Stage::Done) {
    st_.fast_object = fast.object;
    st_.fast_text = fast.run.take_text();
  }
  return {};
}

}  // namespace kova::automerge::detail
