#include "change_hash.hpp"

#include <algorithm>
#include <cstring>
#include <new>

#include "change_encoding.hpp"
#include "deletion_change.hpp"
#include "one_op_change.hpp"
#include "typing_change.hpp"
#include "kova/common/sha256.hpp"

namespace kova::automerge::detail {
namespace {

using Bytes = std::span<const std::uint8_t>;
using namespace encoding;

inline void put_uleb(ColumnBuffer& out, std::uint64_t v) {
  std::uint8_t* p = out.room(kMaxLeb);
  out.added(static_cast<std::size_t>(write_uleb(p, v) - p));
}

inline void put_sleb(ColumnBuffer& out, std::int64_t v) {
  std::uint8_t* p = out.room(kMaxLeb);
  out.added(static_cast<std::size_t>(write_sleb(p, v) - p));
}

void put_item(ColumnBuffer& out, std::uint64_t v) { put_uleb(out, v); }
void put_item(ColumnBuffer& out, std::int64_t v) { put_sleb(out, v); }
void put_item(ColumnBuffer& out, Bytes v) {
  put_uleb(out, v.size());
  if (v.empty()) return;
  std::memcpy(out.room(v.size()), v.data(), v.size());
  out.added(v.size());
}

bool same(std::uint64_t a, std::uint64_t b) { return a == b; }
bool same(std::int64_t a, std::int64_t b) { return a == b; }
bool same(Bytes a, Bytes b) { return std::equal(a.begin(), a.end(), b.begin(), b.end()); }

// Run-length encoding as writers produce it: a value repeated becomes a run,
// distinct values in a row a literal, nulls a null run.
template <class T>
class RleWriter {
 public:
  // lit holds a literal run while it grows; the hasher keeps it from one
  // change to the next, so a change costs no allocation per column.
  RleWriter(ColumnBuffer& out, std::vector<T>& lit) noexcept : out_(out), lit_(lit) { lit_.clear(); }

  // For the next change, after finish(), which leaves no run or literal
  // open; what was written is the caller's to clear.
  void reset() noexcept { any_value_ = false; }

  // Most values repeat the one before (a change's ops share object, action
  // and value kind), so that case stays inline.
  [[gnu::always_inline]] void append(T v) {
    if (state_ == State::Run && same(cur_, v)) {
      ++count_;
      return;
    }
    // A change's first value, which every column of a short change starts with.
    if (state_ == State::Empty) {
      any_value_ = true;
      state_ = State::Lone;
      cur_ = v;
      return;
    }
    append_slow(v);
  }

  [[gnu::always_inline]] void append_null() {
    if (state_ == State::Null) {
      ++count_;
      return;
    }
    flush();
    state_ = State::Null;
    count_ = 1;
  }

  // n >= 1 copies of v: a run of typed ops costs one call per column.
  void append_n(T v, std::uint64_t n) {
    append(v);
    if (n == 1) return;
    // A second copy leaves v running, whatever came before it.
    append(v);
    count_ += n - 2;
  }

  void append_null_n(std::uint64_t n) {
    append_null();
    count_ += n - 1;
  }

  void finish() { flush(); }
  // Instead of finish() when the column holds nulls only: those were never
  // written out, and the column is left out anyway.
  void drop() noexcept { state_ = State::Empty; }
  [[nodiscard]] bool any_value() const noexcept { return any_value_; }

 private:
  enum class State : std::uint8_t { Empty, Lone, Run, Lit, Null };

  [[gnu::noinline]] void append_slow(T v) {
    any_value_ = true;
    switch (state_) {
      case State::Empty: break;
      case State::Null: flush(); break;
      case State::Lone:
        if (same(cur_, v)) {
          state_ = State::Run;
          count_ = 2;
          return;
        }
        lit_.push_back(cur_);
        cur_ = v;
        state_ = State::Lit;
        return;
      case State::Run:
        if (same(cur_, v)) {
          ++count_;
          return;
        }
        flush();
        break;
      case State::Lit:
        if (same(cur_, v)) {
          // The literal ends before the value that now repeats.
          put_sleb(out_, -static_cast<std::int64_t>(lit_.size()));
          for (const T& x : lit_) put_item(out_, x);
          lit_.clear();
          state_ = State::Run;
          count_ = 2;
          return;
        }
        lit_.push_back(cur_);
        cur_ = v;
        return;
    }
    state_ = State::Lone;
    cur_ = v;
  }

  void flush() {
    switch (state_) {
      case State::Empty: return;
      case State::Null:
        put_uleb(out_, 0);
        put_uleb(out_, count_);
        break;
      case State::Lone:
        put_sleb(out_, -1);
        put_item(out_, cur_);
        break;
      case State::Run:
        put_sleb(out_, static_cast<std::int64_t>(count_));
        put_item(out_, cur_);
        break;
      case State::Lit:
        lit_.push_back(cur_);
        put_sleb(out_, -static_cast<std::int64_t>(lit_.size()));
        for (const T& x : lit_) put_item(out_, x);
        lit_.clear();
        break;
    }
    state_ = State::Empty;
  }

  ColumnBuffer& out_;
  State state_ = State::Empty;
  std::uint64_t count_ = 0;
  T cur_{};
  std::vector<T>& lit_;
  bool any_value_ = false;
};

// Differences from the previous value, run-length encoded; nulls keep the base.
class DeltaWriter {
 public:
  DeltaWriter(ColumnBuffer& out, std::vector<std::int64_t>& lit) noexcept : rle_(out, lit) {}
  [[gnu::always_inline]] void append(std::int64_t v) {
    rle_.append(static_cast<std::int64_t>(static_cast<std::uint64_t>(v) -
                                          static_cast<std::uint64_t>(last_)));
    last_ = v;
  }
  // n >= 1 values, each step above the one before.
  void append_steps(std::int64_t step, std::uint64_t n) {
    rle_.append_n(step, n);
    last_ = static_cast<std::int64_t>(static_cast<std::uint64_t>(last_) + static_cast<std::uint64_t>(step) * n);
  }
  void append_null() { rle_.append_null(); }
  void reset() noexcept {
    rle_.reset();
    last_ = 0;
  }
  void finish() { rle_.finish(); }
  void drop() noexcept { rle_.drop(); }
  [[nodiscard]] bool any_value() const noexcept { return rle_.any_value(); }

 private:
  RleWriter<std::int64_t> rle_;
  std::int64_t last_ = 0;
};

// Alternating run lengths, starting with false.
class BoolWriter {
 public:
  explicit BoolWriter(ColumnBuffer& out) noexcept : out_(out) {}
  [[gnu::always_inline]] void append(bool v) {
    any_true_ |= v;
    if (v == cur_) {
      ++count_;
      return;
    }
    put_uleb(out_, count_);
    cur_ = v;
    count_ = 1;
  }
  void append_n(bool v, std::uint64_t n) {
    append(v);
    count_ += n - 1;
  }
  void reset() noexcept {
    cur_ = false;
    any_true_ = false;
    count_ = 0;
  }
  void finish() {
    if (count_ > 0) put_uleb(out_, count_);
  }
  // Instead of finish() for a column of falses only, which is left out.
  void drop() noexcept {}
  [[nodiscard]] bool any_value() const noexcept { return any_true_; }

 private:
  ColumnBuffer& out_;
  bool cur_ = false;
  bool any_true_ = false;
  std::uint64_t count_ = 0;
};

constexpr std::uint32_t kNull = 0xffffffffu;  // an actor column's null, while actors wait
// While actors wait: the entry before repeats as many more times as the entry after says.
constexpr std::uint32_t kRepeat = 0xfffffffeu;

// The chunk: type and body length ahead of the body, which the length prefix
// needs first; the body goes after a gap that the head then fills. Room for
// the longest body a change's parts can make is taken at once, and the body
// written straight into it: an append per number cost more than hashing a
// typical change.
constexpr std::size_t kGap = 1 + kMaxLeb;

// The longest body of a change's fields, before its columns and other actors.
std::size_t fields_bound(const ChangeHeader& h, std::size_t actor_len) noexcept {
  return 10 * kMaxLeb + h.deps.size() * sizeof(Hash) + actor_len + h.message.size() + h.extra.size();
}

Bytes mark_name_of(const OpBytes& src, std::uint32_t index) noexcept {
  const auto m = std::lower_bound(src.marks.begin(), src.marks.end(), index,
                                  [](const MarkName& x, std::uint32_t i) { return x.op < i; });
  return {src.mark_names + m->offset, m->len};
}

// Most ops outside runs are a character deleted (one predecessor) or typed
// after another (none): in a row of such ops in one object, with one action
// and value kind, only keys, predecessors and values vary. Element keys
// only: the head's actor is null.
bool in_row(const ChangeOp& op) noexcept {
  return (op.flags & (kOpMapKey | kOpMarkName | kOpExpand)) == 0 && op.key != 0 &&
         ((op.flags & kOpOnePred) != 0 || op.pred_begin == op.pred_end);
}

}  // namespace

// The writers of one change's columns, over the hasher's buffers.
struct ChangeColumnWriters {
  ChangeColumnWriters(std::vector<ColumnBuffer>& c, std::vector<std::vector<std::uint64_t>>& u,
                      std::vector<std::vector<std::int64_t>>& s,
                      std::vector<std::vector<Bytes>>& b) noexcept
      : obj_actor(c[kObjActor], u[kObjActor]),
        obj_ctr(c[kObjCtr], u[kObjCtr]),
        key_actor(c[kKeyActor], u[kKeyActor]),
        action(c[kAction], u[kAction]),
        val_meta(c[kValMeta], u[kValMeta]),
        pred_count(c[kPredCount], u[kPredCount]),
        pred_actor(c[kPredActor], u[kPredActor]),
        key_ctr(c[kKeyCtr], s[kKeyCtr]),
        pred_ctr(c[kPredCtr], s[kPredCtr]),
        key_str(c[kKeyStrs], b[kKeyStrs]),
        mark_name(c[kMarkName], b[kMarkName]),
        insert(c[kInserts]),
        expand(c[kExpand]),
        values(c[kVal]) {}
  void reset() noexcept {
    obj_actor.reset();
    obj_ctr.reset();
    key_actor.reset();
    action.reset();
    val_meta.reset();
    pred_count.reset();
    pred_actor.reset();
    key_ctr.reset();
    pred_ctr.reset();
    key_str.reset();
    mark_name.reset();
    insert.reset();
    expand.reset();
  }
  RleWriter<std::uint64_t> obj_actor, obj_ctr, key_actor, action, val_meta, pred_count, pred_actor;
  DeltaWriter key_ctr, pred_ctr;
  RleWriter<Bytes> key_str, mark_name;
  BoolWriter insert, expand;
  ColumnBuffer& values;  // copied as they are
};

void ColumnBuffer::grow(std::size_t n) {
  // Growing keeps what was written; the room let go is wiped.
  buf_.resize_for_overwrite(std::max<std::size_t>(2 * buf_.size(), size_ + n + 256));
}

ChangeHasher::ChangeHasher(std::span<const std::span<const std::uint8_t>> actors)
    : actors_(actors),
      one_actor_(actors.size() == 1),
      seen_(actors.size(), 0),
      number_(actors.size(), 0),
      columns_(kColumnCount),
      uleb_lits_(kColumnCount),
      sleb_lits_(kColumnCount),
      bytes_lits_(kColumnCount),
      w_(std::make_unique<ChangeColumnWriters>(columns_, uleb_lits_, sleb_lits_, bytes_lits_)) {}

ChangeHasher::~ChangeHasher() = default;

// Runs for every op of every change, so it stays inline in hash().
[[gnu::always_inline]] inline void ChangeHasher::add_op(ChangeColumnWriters& w, const ChangeOp& op,
                                                        std::uint32_t index,
                                                        std::span<const PredRef> preds,
                                                        const OpBytes& src) {
  // With one actor in the table every actor named is the change's own,
  // numbered 0, so actor columns are written as the ops go by. Otherwise the
  // others are numbered from 1 in the order of the chunk's table, known once
  // every op has been seen: until then they are kept as table numbers.
  const auto actor = [&](RleWriter<std::uint64_t>& column, std::vector<std::uint32_t>& later,
                         std::uint32_t a) __attribute__((always_inline)) {
    if (one_actor_) return column.append(0);
    if (seen_[a] != stamp_) {
      seen_[a] = stamp_;
      if (a != own_actor_) others_.push_back(a);
    }
    later.push_back(a);
  };
  const auto no_actor = [&](RleWriter<std::uint64_t>& column, std::vector<std::uint32_t>& later)
                            __attribute__((always_inline)) {
    if (one_actor_) return column.append_null();
    later.push_back(kNull);
  };
  if (op.obj_ctr == 0) {
    no_actor(w.obj_actor, obj_actors_);
    w.obj_ctr.append_null();
  } else {
    actor(w.obj_actor, obj_actors_, op.obj_actor);
    w.obj_ctr.append(op.obj_ctr);
  }
  if ((op.flags & kOpMapKey) != 0) {
    no_actor(w.key_actor, key_actors_);
    w.key_ctr.append_null();
    w.key_str.append(Bytes(src.keys + op.key, op.key_more));
  } else {
    if (op.key == 0)
      no_actor(w.key_actor, key_actors_);
    else
      actor(w.key_actor, key_actors_, op.key_more);
    w.key_ctr.append(op.key);
    w.key_str.append_null();
  }
  w.insert.append((op.flags & kOpInsert) != 0);
  w.action.append(op.code & 0x07u);
  w.val_meta.append((std::uint64_t{op.value_len} << 4) | (op.code >> 3));
  if (op.value_len != 0) {
    // Text values are a character of a few bytes: no call for those.
    const std::uint8_t* from = src.values + op.value;
    std::uint8_t* to = w.values.room(op.value_len);
    if (op.value_len <= 4)
      for (std::uint32_t i = 0; i < op.value_len; ++i) to[i] = from[i];
    else
      std::memcpy(to, from, op.value_len);
    w.values.added(op.value_len);
  }
  const auto add_pred = [&](PredRef p) __attribute__((always_inline)) {
    actor(w.pred_actor, pred_actors_, p.actor);
    w.pred_ctr.append(p.ctr);
  };
  if ((op.flags & kOpOnePred) != 0) {
    w.pred_count.append(1);
    add_pred({op.pred_begin, op.pred_end});
  } else {
    w.pred_count.append(op.pred_end - op.pred_begin);
    for (std::uint32_t p = op.pred_begin; p < op.pred_end; ++p) add_pred(preds[p]);
  }
  w.expand.append((op.flags & kOpExpand) != 0);
  if ((op.flags & kOpMarkName) != 0) {
    w.mark_name.append(mark_name_of(src, index));
  } else {
    w.mark_name.append_null();
  }
}

void ChangeHasher::add_actor_columns(ChangeColumnWriters& w, std::uint32_t own) {
  std::sort(others_.begin(), others_.end());
  number_[own] = 0;
  for (std::uint32_t i = 0; i < others_.size(); ++i) number_[others_[i]] = i + 1;
  const auto put = [this](RleWriter<std::uint64_t>& column, const std::vector<std::uint32_t>& later) {
    std::uint32_t last = kNull;
    for (auto it = later.begin(); it != later.end(); ++it) {
      std::uint64_t n = 1;
      if (*it == kRepeat) {
        n = *++it;
      } else {
        last = *it;
      }
      if (last == kNull)
        column.append_null_n(n);
      else
        column.append_n(number_[last], n);
    }
  };
  put(w.obj_actor, obj_actors_);
  put(w.key_actor, key_actors_);
  put(w.pred_actor, pred_actors_);
}

void ChangeHasher::finish_columns(ChangeColumnWriters& w) {
  // Columns that hold only nulls (or only false) are left out, as are empty
  // ones: those are not written out at all.
  const auto close = [](auto& writer, ColumnBuffer& column) {
    if (writer.any_value()) {
      writer.finish();
    } else {
      writer.drop();
      column.clear();
    }
  };
  close(w.obj_actor, columns_[kObjActor]);
  close(w.obj_ctr, columns_[kObjCtr]);
  close(w.key_actor, columns_[kKeyActor]);
  close(w.key_ctr, columns_[kKeyCtr]);
  close(w.key_str, columns_[kKeyStrs]);
  close(w.expand, columns_[kExpand]);
  close(w.mark_name, columns_[kMarkName]);
  w.action.finish();
  w.val_meta.finish();
  w.pred_count.finish();
  w.pred_actor.finish();
  w.pred_ctr.finish();
  w.insert.finish();
  column_bytes_ = 0;
  for (const ColumnBuffer& c : columns_) column_bytes_ += c.bytes().size();
  // Flushed writers are empty: only what they noted of the change is reset.
  w.reset();
}

std::uint8_t* ChangeHasher::write_fields(const ChangeHeader& h, const std::uint32_t* others,
                                         std::size_t other_count, std::uint8_t* p) const {
  const auto bytes = [&p](Bytes b) { p = copy_bytes(p, b.data(), b.size()); };
  p = write_uleb(p, h.deps.size());
  for (const Hash& d : h.deps) {
    std::memcpy(p, d.data(), d.size());
    p += d.size();
  }
  p = write_uleb(p, actors_[h.actor].size());
  bytes(actors_[h.actor]);
  p = write_uleb(p, h.seq);
  p = write_uleb(p, h.start_op);
  p = write_sleb(p, h.time);
  p = write_uleb(p, h.message.size());
  bytes(h.message);
  p = write_uleb(p, other_count);
  for (std::size_t i = 0; i < other_count; ++i) {
    p = write_uleb(p, actors_[others[i]].size());
    bytes(actors_[others[i]]);
  }
  return p;
}

std::uint8_t* ChangeHasher::write_body(const ChangeHeader& h, std::uint8_t* p) const {
  p = write_fields(h, others_.data(), others_.size(), p);
  // The count of columns, fewer than 128, is one byte: filled in once known.
  static_assert(kColumnCount < 128);
  std::uint8_t* const count = p++;
  std::uint8_t n = 0;
  for (std::size_t i = 0; i < kColumnCount; ++i) {
    const std::size_t size = columns_[i].bytes().size();
    if (size == 0) continue;
    ++n;
    p = write_uleb(p, kSpecs[i]);
    p = write_uleb(p, size);
  }
  *count = n;
  for (const ColumnBuffer& c : columns_) p = copy_bytes(p, c.bytes().data(), c.bytes().size());
  return copy_bytes(p, h.extra.data(), h.extra.size());
}

std::uint8_t* ChangeHasher::body_room(std::size_t bound) {
  // Grown only: shrinking would wipe the tail on every change.
  if (body_.size() < kGap + bound) body_.resize_for_overwrite(kGap + bound);
  return body_.data() + kGap;
}

Hash ChangeHasher::hash_body(std::uint8_t* body, std::uint8_t* end) {
  const auto len = static_cast<std::size_t>(end - body);
  // The head ends where the body starts: its length's bytes are counted
  // first, so it is written in place rather than moved there.
  const std::size_t head_len = 1 + uleb_size(len);
  std::uint8_t* const start = body - head_len;
  *start = 1;  // a change chunk
  (void)write_uleb(start + 1, len);
  // The library fails only when it cannot allocate: that is this document's
  // running out of memory, as any allocation of the reader would be. A stand-in
  // hash would not do: in a bundle it becomes a known change, and a later one
  // that failed alike would be dropped as its duplicate.
  const auto digest = common::sha256({start, head_len + len});
  if (!digest) throw std::bad_alloc();
  return *digest;
}

Hash ChangeHasher::hash_chunk(const ChangeHeader& h) {
  std::size_t bound = fields_bound(h, actors_[h.actor].size()) + kColumnCount * 2 * kMaxLeb + column_bytes_;
  for (const std::uint32_t a : others_) bound += kMaxLeb + actors_[a].size();
  std::uint8_t* const body = body_room(bound);
  return hash_body(body, write_body(h, body));
}

void ChangeHasher::start(std::uint32_t actor) {
  ++stamp_;
  own_actor_ = actor;
  for (auto* later : {&others_, &obj_actors_, &key_actors_, &pred_actors_}) later->clear();
  for (ColumnBuffer& c : columns_) c.clear();
}

void ChangeHasher::add_ops(std::span<const std::uint32_t> order, std::span<const ChangeOp> all_ops,
                           std::span<const PredRef> preds, const OpBytes& src) {
  ChangeColumnWriters& w = *w_;
  // Ops arrive in the order their document stored them, so each is a
  // distant read: ask for the next ones early.
  constexpr std::size_t kAhead = 32;
  std::size_t ahead = 0;
  for (std::size_t k = 0; k < order.size();) {
    for (const std::size_t until = std::min(order.size(), k + kAhead); ahead < until; ++ahead)
      __builtin_prefetch(&all_ops[order[ahead]]);
    const std::size_t row = row_of(order.subspan(k), all_ops);
    if (row > 1) {
      add_row(w, order.subspan(k, row), all_ops, src);
      k += row;
    } else {
      add_op(w, all_ops[order[k]], order[k], preds, src);
      ++k;
    }
  }
}

std::size_t ChangeHasher::row_of(std::span<const std::uint32_t> order, std::span<const ChangeOp> ops) {
  const ChangeOp& first = ops[order[0]];
  if (!in_row(first)) return 1;
  std::size_t n = 1;
  while (n < order.size()) {
    const ChangeOp& op = ops[order[n]];
    if (op.obj_ctr != first.obj_ctr || op.obj_actor != first.obj_actor || op.code != first.code ||
        op.value_len != first.value_len || op.flags != first.flags || !in_row(op))
      break;
    ++n;
  }
  return n;
}

void ChangeHasher::add_row(ChangeColumnWriters& w, std::span<const std::uint32_t> order,
                           std::span<const ChangeOp> ops, const OpBytes& src) {
  const ChangeOp& first = ops[order[0]];
  const auto n = static_cast<std::uint32_t>(order.size());
  const bool one_pred = (first.flags & kOpOnePred) != 0;
  const std::uint32_t len = first.value_len;
  for (const std::uint32_t i : order) {
    const ChangeOp& op = ops[i];
    if (!one_actor_) wait_actors(key_actors_, op.key_more, 1);
    w.key_ctr.append(op.key);
    if (len != 0) {
      std::uint8_t* to = w.values.room(len);
      copy_bytes(to, src.values + op.value, len);
      w.values.added(len);
    }
    if (one_pred) {
      if (!one_actor_) wait_actors(pred_actors_, op.pred_end, 1);
      w.pred_ctr.append(op.pred_begin);
    }
  }
  // The columns whose value the row repeats: one call each.
  run_object(w, first, n);
  if (one_actor_) {
    w.key_actor.append_n(0, n);
    if (one_pred) w.pred_actor.append_n(0, n);
  }
  w.key_str.append_null_n(n);
  w.insert.append_n((first.flags & kOpInsert) != 0, n);
  w.action.append_n(first.code & 0x07u, n);
  w.val_meta.append_n((std::uint64_t{len} << 4) | (first.code >> 3), n);
  w.pred_count.append_n(one_pred ? 1 : 0, n);
  w.expand.append_n(false, n);
  w.mark_name.append_null_n(n);
}

void ChangeHasher::wait_actors(std::vector<std::uint32_t>& later, std::uint32_t a, std::uint32_t n) {
  if (a != kNull && seen_[a] != stamp_) {
    seen_[a] = stamp_;
    if (a != own_actor_) others_.push_back(a);
  }
  later.push_back(a);
  if (n > 1) {
    later.push_back(kRepeat);
    later.push_back(n - 1);
  }
}

template <class Column>
void ChangeHasher::actor_run(Column& column, std::vector<std::uint32_t>& later, std::uint32_t a,
                             std::uint32_t n) {
  if (one_actor_)
    column.append_n(0, n);
  else
    wait_actors(later, a, n);
}

void ChangeHasher::run_object(ChangeColumnWriters& w, const ChangeOp& first, std::uint32_t n) {
  if (first.obj_ctr == 0) {
    if (one_actor_)
      w.obj_actor.append_null_n(n);
    else
      wait_actors(obj_actors_, kNull, n);
    w.obj_ctr.append_null_n(n);
    return;
  }
  actor_run(w.obj_actor, obj_actors_, first.obj_actor, n);
  w.obj_ctr.append_n(first.obj_ctr, n);
}

void ChangeHasher::add_run(const ChangeOp& first, std::uint32_t skip, std::uint32_t n,
                           std::uint32_t key_step, const OpBytes& src) {
  // The writers' run appends take at least one value.
  if (n == 0) return;
  ChangeColumnWriters& w = *w_;
  run_object(w, first, n);
  // An element key that is never the head: its actor is always named.
  actor_run(w.key_actor, key_actors_, first.key_more, n);
  w.key_ctr.append(first.key + skip * key_step);
  if (n > 1) w.key_ctr.append_steps(key_step, n - 1);
  w.key_str.append_null_n(n);
  w.insert.append_n((first.flags & kOpInsert) != 0, n);
  w.action.append_n(first.code & 0x07u, n);
  w.val_meta.append_n((std::uint64_t{first.value_len} << 4) | (first.code >> 3), n);
  // The run's values lie end to end.
  const std::size_t len = std::size_t{n} * first.value_len;
  if (len != 0) {
    std::memcpy(w.values.room(len), src.values + first.value + std::size_t{skip} * first.value_len, len);
    w.values.added(len);
  }
  w.pred_count.append_n(0, n);
  w.expand.append_n((first.flags & kOpExpand) != 0, n);
  w.mark_name.append_null_n(n);
}

void ChangeHasher::add_deletions(const ChangeOp& first, std::uint32_t skip, std::uint32_t n,
                                 std::uint32_t key_step, std::uint32_t pred_step) {
  if (n == 0) return;
  ChangeColumnWriters& w = *w_;
  // Counters step modulo 2^32, as the stored ops' counters do; a step
  // down is a negative delta.
  const auto delta = [](std::uint32_t step) { return std::int64_t{static_cast<std::int32_t>(step)}; };
  run_object(w, first, n);
  actor_run(w.key_actor, key_actors_, first.key_more, n);
  w.key_ctr.append(std::uint32_t(first.key + skip * key_step));
  if (n > 1) w.key_ctr.append_steps(delta(key_step), n - 1);
  w.key_str.append_null_n(n);
  w.insert.append_n(false, n);
  w.action.append_n(first.code & 0x07u, n);
  w.val_meta.append_n(first.code >> 3, n);
  w.pred_count.append_n(1, n);
  actor_run(w.pred_actor, pred_actors_, first.pred_end, n);
  w.pred_ctr.append(std::uint32_t(first.pred_begin + skip * pred_step));
  if (n > 1) w.pred_ctr.append_steps(delta(pred_step), n - 1);
  w.expand.append_n(false, n);
  w.mark_name.append_null_n(n);
}

Hash ChangeHasher::finish(const ChangeHeader& h) {
  add_actor_columns(*w_, h.actor);
  finish_columns(*w_);
  return hash_chunk(h);
}

Hash ChangeHasher::hash_one(const ChangeHeader& h, const ChangeOp& op, std::uint32_t index,
                            std::span<const PredRef> preds, const OpBytes& src) {
  const bool flagged = (op.flags & kOpOnePred) != 0;
  const std::uint32_t pred_count = flagged ? 1 : op.pred_end - op.pred_begin;
  if (pred_count > 1) {
    // Several predecessors make columns of several values: the writers' work.
    start(h.actor);
    add_op(*w_, op, index, preds, src);
    return finish(h);
  }
  const PredRef pred = flagged ? PredRef{op.pred_begin, op.pred_end}
                               : (pred_count == 1 ? preds[op.pred_begin] : PredRef{0, 0});
  const bool map_key = (op.flags & kOpMapKey) != 0;
  FewActors actors{.own = h.actor};
  if (!one_actor_) {
    if (op.obj_ctr != 0) actors.name(op.obj_actor);
    if (!map_key && op.key != 0) actors.name(op.key_more);
    if (pred_count == 1) actors.name(pred.actor);
  }
  const OneOp one{.op = op,
                  .pred = pred,
                  .pred_count = pred_count,
                  .obj_actor = actors.number(op.obj_actor),
                  .key_actor = actors.number(op.key_more),
                  .pred_actor = actors.number(pred.actor),
                  .key = map_key ? Bytes(src.keys + op.key, op.key_more) : Bytes{},
                  .value = Bytes(src.values + op.value, op.value_len),
                  .mark = (op.flags & kOpMarkName) != 0 ? mark_name_of(src, index) : Bytes{}};
  const std::size_t bound = 1 + 4 * kColumnCount * kMaxLeb + one.key.size() + one.value.size() + one.mark.size();
  return hash_direct(h, actors, bound, [&](std::uint8_t* p) { return write_one_op_columns(p, one); });
}

Hash ChangeHasher::hash_typing(const ChangeHeader& h, const TypingChange& change) {
  if (change.n < 2) {
    // One op (or none) makes literals, not the runs written below: the
    // one-op path or the writers take it.
    static constexpr std::uint8_t kNoValue = 0;
    ChangeOp op = change.first;
    op.value = 0;
    const OpBytes bytes{.values = change.values.empty() ? &kNoValue : change.values[0].data()};
    const std::uint32_t index = 0;
    return hash(h, std::span(&index, change.n), std::span(&op, 1), {}, bytes);
  }
  const ChangeOp& first = change.first;
  FewActors actors{.own = h.actor};
  if (!one_actor_) {
    actors.name(first.obj_actor);
    if (first.key != 0) actors.name(first.key_more);
  }
  const TypingColumns columns{.change = change,
                              .start = h.start_op,
                              .obj_actor = actors.number(first.obj_actor),
                              .key_actor = actors.number(first.key_more)};
  return hash_direct(h, actors, typing_columns_bound(change),
                     [&](std::uint8_t* p) { return write_typing_columns(p, columns); });
}

Hash ChangeHasher::hash_deletions(const ChangeHeader& h, const DeletionChange& change) {
  return hash_direct(h, change.actors, deletion_columns_bound(change),
                     [&](std::uint8_t* p) { return write_deletion_columns(p, change); });
}

template <class WriteColumns>
Hash ChangeHasher::hash_direct(const ChangeHeader& h, const FewActors& actors, std::size_t columns_bound,
                               WriteColumns write_columns) {
  std::size_t bound = fields_bound(h, actors_[h.actor].size()) + columns_bound;
  for (std::uint32_t i = 0; i < actors.count; ++i) bound += kMaxLeb + actors_[actors.others[i]].size();
  std::uint8_t* const body = body_room(bound);
  std::uint8_t* const p = write_columns(write_fields(h, actors.others.data(), actors.count, body));
  return hash_body(body, copy_bytes(p, h.extra.data(), h.extra.size()));
}

Hash ChangeHasher::hash(const ChangeHeader& h, std::span<const std::uint32_t> order,
                        std::span<const ChangeOp> all_ops, std::span<const PredRef> preds,
                        const OpBytes& src) {
  if (order.size() == 1) return hash_one(h, all_ops[order[0]], order[0], preds, src);
  start(h.actor);
  add_ops(order, all_ops, preds, src);
  return finish(h);
}

}  // namespace kova::automerge::detail
