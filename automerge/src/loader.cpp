#include "loader.hpp"

#include <algorithm>
#include <set>
#include <utility>

#include "column_ids.hpp"
#include "kova/common/text.hpp"
#include "doc_changes.hpp"

namespace kova::automerge::detail {
namespace {

// Change table columns of a document chunk that this reader checks, and op
// table columns it reads beside the op-row reader.
namespace dc = doc_change_col;
constexpr std::uint32_t kChangeActor = dc::kActor, kChangeSeq = dc::kSeq, kChangeMaxOp = dc::kMaxOp,
                        kChangeTime = dc::kTime, kChangeMessage = dc::kMessage,
                        kDepsCount = dc::kDepCount, kDepsIndex = dc::kDepIndex,
                        kExtraMeta = dc::kExtraMeta, kExtraRaw = dc::kExtra;
constexpr std::uint32_t kActionCol = op_col::kAction, kKeyStrCol = op_col::kKeyString,
                        kValueCol = op_col::kValue, kMarkNameCol = op_col::kMarkName;

// Deflate cannot expand more than about 1032 to 1; no valid input needs more.
// Every other limit follows from the ceiling on a document's text: its
// values, deleted ones included, inflate to at most twice that, and it holds
// at most one op per byte of it, so a document that would exceed the ceiling
// is refused while its columns inflate or its ops are counted, before the
// work grows.
constexpr std::size_t kMaxInflateRatio = 1032;
constexpr std::size_t kMaxInflated = 2 * kMaxTextBytes;
constexpr std::size_t kMaxOps = kMaxTextBytes;
// Run-length encoding lets a few bytes claim any number of rows, but real
// documents hold well under two ops, changes or dependencies per byte of input
// and of what inflates from it; small ones get a floor that a note typed over
// years, a change per keystroke, stays under.
constexpr std::size_t kRowFloor = std::size_t{1} << 20;

}  // namespace

OpBytes op_bytes(const std::vector<ColumnData>& op_cols) noexcept {
  return {column(op_cols, kKeyStrCol).bytes.data(), column(op_cols, kValueCol).bytes.data(),
          column(op_cols, kMarkNameCol).bytes.data(), {}};
}

Decoded<void> read_hashes(common::ByteCursor& in, std::vector<Hash>& out) {
  auto count = in.uleb128();
  if (!count) return std::unexpected(cursor_error(count));
  if (*count > in.remaining() / 32) return std::unexpected(LoadErrorKind::Truncated);
  const std::size_t first = out.size();
  out.resize(first + static_cast<std::size_t>(*count));
  for (std::size_t i = first; i < out.size(); ++i) {
    auto bytes = in.bytes(32);
    if (!bytes) return std::unexpected(cursor_error(bytes));
    std::copy(bytes->begin(), bytes->end(), out[i].begin());
  }
  return {};
}

Loader::Loader(Document::State& state, std::size_t input_size)
    : st_(state),
      append_(state),
      input_size_(input_size),
      budget_{std::min(kMaxInflated, input_size * kMaxInflateRatio + 4096)} {}

std::size_t Loader::op_limit() const noexcept {
  const std::size_t inflated = std::min(kMaxInflated, input_size_ * kMaxInflateRatio + 4096) -
                               budget_.left;
  return std::min(kMaxOps, std::max(kRowFloor, 2 * (input_size_ + inflated)));
}

Decoded<std::uint32_t> Loader::intern_actor(std::span<const std::uint8_t> bytes) {
  if (auto it = actor_numbers_.find(common::as_text(bytes)); it != actor_numbers_.end())
    return it->second;
  if (st_.actors.size() >= kMaxActors || st_.arena.size() + bytes.size() > kArenaLimit)
    return std::unexpected(LoadErrorKind::LimitExceeded);
  // The input is only borrowed while loading; the document keeps a copy.
  const auto kept = bytes.empty() ? bytes : st_.arena.add(common::SecureBuffer::copy_of(bytes)).bytes;
  const auto number = static_cast<std::uint32_t>(st_.actors.size());
  actor_numbers_.emplace(common::as_text(kept), number);
  st_.actors.push_back(kept);
  return number;
}

Decoded<std::vector<std::uint32_t>> Loader::read_actors(common::ByteCursor& in,
                                                        std::uint64_t count) {
  std::vector<std::uint32_t> map;
  if (auto r = add_actors(in, count, map); !r) return std::unexpected(r.error());
  return map;
}

Decoded<void> Loader::add_actors(common::ByteCursor& in, std::uint64_t count,
                                 std::vector<std::uint32_t>& map) {
  if (count > in.remaining()) return std::unexpected(LoadErrorKind::Truncated);
  map.reserve(map.size() + static_cast<std::size_t>(count));
  for (std::uint64_t i = 0; i < count; ++i) {
    auto len = in.uleb128();
    if (!len) return std::unexpected(cursor_error(len));
    if (*len > in.remaining()) return std::unexpected(LoadErrorKind::Truncated);
    auto bytes = in.bytes(static_cast<std::size_t>(*len));
    if (!bytes) return std::unexpected(cursor_error(bytes));
    auto number = intern_actor(*bytes);
    if (!number) return std::unexpected(number.error());
    map.push_back(*number);
  }
  return {};
}

Decoded<void> Loader::add_chunk(const Chunk& chunk) {
  settle_known();
  const bool first = std::exchange(first_chunk_, false);
  if (chunk.type == ChunkType::Document) {
    first_was_document_ = first;
    return add_document(chunk.body, first);
  }
  if (chunk.type == ChunkType::Bundle) return add_bundle(chunk.body);
  auto change = read_change(chunk);
  if (!change) return std::unexpected(change.error());
  pending_ops_ += change->ops_end - change->ops_begin + store_.preds.size() - change->preds_begin;
  if (over_limit()) return std::unexpected(LoadErrorKind::LimitExceeded);
  pending_.push_back(std::move(*change));
  return {};
}

Decoded<void> Loader::add_known(std::uint32_t actor, std::uint64_t seq, const Hash& hash,
                                bool check) {
  auto [it, added] = by_seq_.try_emplace({actor, seq}, hash);
  if (!added && check && *it != hash) return std::unexpected(LoadErrorKind::DuplicateChange);
  known_hashes_.insert(hash);
  return {};
}

Decoded<void> Loader::add_document(std::span<const std::uint8_t> body, bool first) {
  auto doc = read_document(body);
  if (!doc) return std::unexpected(doc.error());
  // A later document whose heads are all known adds nothing.
  if (!first && std::all_of(doc->heads.begin(), doc->heads.end(),
                            [&](const Hash& h) { return known_hashes_.contains(h); }))
    return {};
  auto changes = read_change_table(*doc);
  if (!changes) return std::unexpected(changes.error());
  if (auto r = reserve_ops(doc->op_cols); !r) return r;
  if (auto r = add_document_ops(*doc, *changes); !r) return r;
  if (changes->empty()) {
    if (first && !doc->heads.empty()) return std::unexpected(LoadErrorKind::MismatchedHeads);
    return {};
  }
  return check_document_changes(*doc, *changes, first);
}

Decoded<DocumentParts> Loader::read_document(std::span<const std::uint8_t> body) {
  DocumentParts doc;
  common::ByteCursor in(body);
  auto actor_count = in.uleb128();
  if (!actor_count) return std::unexpected(cursor_error(actor_count));
  auto actors = read_actors(in, *actor_count);
  if (!actors) return std::unexpected(actors.error());
  doc.actors = std::move(*actors);

  if (auto r = read_hashes(in, doc.heads); !r) return std::unexpected(r.error());

  auto change_layout = read_column_layout(in);
  if (!change_layout) return std::unexpected(change_layout.error());
  auto op_layout = read_column_layout(in);
  if (!op_layout) return std::unexpected(op_layout.error());
  auto change_cols = read_column_data(in, *change_layout, budget_, st_.arena, doc.scratch);
  if (!change_cols) return std::unexpected(change_cols.error());
  doc.change_cols = std::move(*change_cols);
  auto op_cols = read_column_data(in, *op_layout, budget_, st_.arena, doc.scratch);
  if (!op_cols) return std::unexpected(op_cols.error());
  doc.op_cols = std::move(*op_cols);
  // Newer writers list, for each head, its row in the change table.
  if (!in.at_end()) {
    for (std::size_t i = 0; i < doc.heads.size(); ++i)
      if (auto idx = in.uleb128(); !idx) return std::unexpected(LoadErrorKind::BadColumn);
    if (!in.at_end()) return std::unexpected(LoadErrorKind::BadColumn);
  }
  return doc;
}

Decoded<DocChanges> Loader::read_change_table(const DocumentParts& doc) {
  // Who made which change, and its dependencies.
  const std::vector<ColumnData>& cols = doc.change_cols;
  UlebColumn actor(column(cols, kChangeActor).bytes);
  DeltaColumn seq(column(cols, kChangeSeq).bytes);
  DeltaColumn max_op(column(cols, kChangeMaxOp).bytes);
  DeltaColumn time(column(cols, kChangeTime).bytes);
  StringColumn message(column(cols, kChangeMessage).bytes);
  UlebColumn deps_count(column(cols, kDepsCount).bytes);
  DeltaColumn deps_index(column(cols, kDepsIndex).bytes);
  ValueColumn extra(column(cols, kExtraMeta).bytes, column(cols, kExtraRaw).bytes);
  std::vector<DocChange> changes;
  std::vector<std::uint32_t> deps;
  std::vector<ChangeNote> notes;
  const std::size_t limit = op_limit();
  // Sized from the actor column's runs; a column that does not count cleanly
  // is refused by the rows below, as before. Runs cost the input a few bytes
  // whatever their length, so no more than the floor's rows are reserved on
  // their word: beyond it the table grows as rows are actually read.
  if (auto rows = UlebColumn(column(cols, kChangeActor).bytes).count_rows(limit + 1)) {
    const auto n = static_cast<std::size_t>(std::min<std::uint64_t>(*rows, kRowFloor + 1));
    changes.reserve(n);
    deps.reserve(n);
  }
  while (!actor.exhausted()) {
    auto a = actor.next();
    auto s = seq.next();
    auto m = max_op.next();
    auto t = time.next();
    auto msg = message.next();
    auto dc = deps_count.next();
    auto x = extra.next();
    if (!a || !s || !m || !t || !msg || !dc || !x) return std::unexpected(LoadErrorKind::BadColumn);
    if (!a->has_value() || **a >= doc.actors.size() || !s->has_value() || **s <= 0 ||
        !m->has_value() || **m < 0 || **m > 0xffffffffll)
      return std::unexpected(LoadErrorKind::BadValue);
    if (msg->has_value() && !common::is_valid_utf8(**msg))
      return std::unexpected(LoadErrorKind::BadValue);
    // Filled where it goes: a record built apart and then copied stalls on
    // the copy, row after row.
    const auto row = static_cast<std::int64_t>(changes.size());
    DocChange& c = changes.emplace_back();
    c.actor = static_cast<std::uint32_t>(**a);
    // A capped number never follows its actor's last, whose rows are fewer.
    static_assert(kMaxOps < 0xffffffffu);
    c.seq = static_cast<std::uint32_t>(std::min<std::int64_t>(**s, 0xffffffffll));
    c.max_op = static_cast<std::uint32_t>(**m);
    c.time = t->value_or(0);
    const auto text = msg->value_or(std::span<const std::uint8_t>{});
    if (!text.empty() || !x->bytes.empty()) {
      c.note = static_cast<std::uint32_t>(notes.size());
      notes.push_back({text, x->bytes});
    }
    c.deps_begin = static_cast<std::uint32_t>(deps.size());
    for (std::uint64_t i = 0, n = dc->value_or(0); i < n; ++i) {
      auto d = deps_index.next();
      if (!d) return std::unexpected(LoadErrorKind::BadColumn);
      if (!d->has_value() || **d < 0 || **d >= row)
        return std::unexpected(LoadErrorKind::BadValue);
      deps.push_back(static_cast<std::uint32_t>(**d));
      if (deps.size() > limit) return std::unexpected(LoadErrorKind::LimitExceeded);
    }
    c.deps_end = static_cast<std::uint32_t>(deps.size());
    if (changes.size() > limit) return std::unexpected(LoadErrorKind::LimitExceeded);
  }
  return DocChanges::plan(std::move(changes), std::move(deps), doc.actors.size(), limit, std::move(notes));
}

Decoded<void> Loader::reserve_ops(const std::vector<ColumnData>& op_cols) {
  // One cheap pass over the runs of the action column sizes the op table exactly.
  const std::size_t limit = op_limit();
  const std::size_t room = limit - std::min(limit, st_.ops.size() + fast_ops_ + pending_ops_);
  auto counted = UlebColumn(column(op_cols, kActionCol).bytes).count_rows(room);
  if (!counted) return std::unexpected(counted.error());
  if (*counted > room) return std::unexpected(LoadErrorKind::LimitExceeded);
  const auto rows = static_cast<std::size_t>(*counted);
  doc_rows_ = rows;
  st_.ops.reserve(st_.ops.size() + rows);
  st_.key_actors.reserve(st_.key_actors.size() + rows);
  st_.value_marks.reserve(st_.value_marks.size() + rows / kMarkStride + 1);
  return {};
}

namespace {

// The heads of a document's changes: those no other change depends on, in
// hash order, once each.
std::vector<Hash> derive_heads(const std::vector<Hash>& hashes, const DocChanges& changes,
                               std::span<const std::uint32_t> actors, std::size_t actor_count) {
  const std::vector<DocChange>& rows = changes.changes();
  // Dependencies name earlier rows only. Rows of distinct actors are distinct
  // changes (each actor's sequence numbers count up), so no hash repeats and
  // a row is a head when no row names it.
  std::vector<bool> seen(actor_count, false);
  bool distinct = true;
  for (std::uint32_t a : actors) {
    distinct &= !seen[a];
    seen[a] = true;
  }
  std::vector<Hash> heads;
  if (distinct) {
    // A byte per row: as bits, marking and testing them took longer than
    // the rest of the check.
    std::vector<std::uint8_t> depended_on(hashes.size(), 0);
    for (std::uint32_t k = 0; k < rows.back().deps_end; ++k) depended_on[changes.dep(k)] = 1;
    for (std::size_t i = 0; i < hashes.size(); ++i)
      if (!depended_on[i]) heads.push_back(hashes[i]);
    std::sort(heads.begin(), heads.end());
    return heads;
  }
  // One actor listed twice can write one change twice: a dependency then
  // drops its hash whichever row made it.
  std::set<Hash> derived;
  for (std::size_t i = 0; i < hashes.size(); ++i) {
    for (std::uint32_t k = rows[i].deps_begin; k < rows[i].deps_end; ++k)
      derived.erase(hashes[changes.dep(k)]);
    derived.insert(hashes[i]);
  }
  return {derived.begin(), derived.end()};
}

}  // namespace

Decoded<void> Loader::check_document_changes(const DocumentParts& doc, DocChanges& changes,
                                             bool first) {
  // Each change's hash, from the change chunk it was written as.
  std::vector<std::span<const std::uint8_t>> actor_bytes;
  actor_bytes.reserve(doc.actors.size());
  for (std::uint32_t a : doc.actors) actor_bytes.push_back(st_.actors[a]);
  ChangeHasher hasher(actor_bytes);
  auto hashes = changes.hash(hasher, op_bytes(doc.op_cols));
  if (!hashes) return std::unexpected(hashes.error());
  const std::vector<DocChange>& rows = changes.changes();
  if (first) {
    const std::vector<Hash> derived = derive_heads(*hashes, changes, doc.actors, st_.actors.size());
    if (!std::equal(doc.heads.begin(), doc.heads.end(), derived.begin(), derived.end()))
      return std::unexpected(LoadErrorKind::MismatchedHeads);
  }
  if (first) {
    // Most loads are this one document: its changes are recorded as known
    // only when another chunk or a change needs them (settle_known).
    // The table itself is kept for them, which spares a pass over it.
    deferred_rows_ = changes.take_changes();
    deferred_actors_ = doc.actors;
    deferred_hashes_ = std::move(*hashes);
    return {};
  }
  // A node per change either way, but no rehashing as they arrive.
  known_hashes_.reserve(known_hashes_.size() + hashes->size());
  by_seq_.reserve(by_seq_.size() + hashes->size());
  for (std::size_t i = 0; i < hashes->size(); ++i) {
    if (auto r = add_known(doc.actors[rows[i].actor], rows[i].seq, (*hashes)[i], true); !r)
      return r;
  }
  return {};
}

void Loader::settle_known() {
  if (deferred_hashes_.empty()) return;
  known_hashes_.reserve(known_hashes_.size() + deferred_hashes_.size());
  by_seq_.reserve(by_seq_.size() + deferred_hashes_.size());
  // The first document's changes were checked against each other when its
  // change table was read, so recording them cannot fail.
  for (std::size_t i = 0; i < deferred_hashes_.size(); ++i)
    (void)add_known(deferred_actors_[deferred_rows_[i].actor], deferred_rows_[i].seq, deferred_hashes_[i], false);
  deferred_rows_.clear();
  deferred_actors_.clear();
  deferred_hashes_.clear();
}

}  // namespace kova::automerge::detail
