#include "change_hash.hpp"

#include <algorithm>
#include <array>
#include <cstring>

#include "kova/common/sha256.hpp"

namespace kova::automerge::detail {
namespace {

using Bytes = std::span<const std::uint8_t>;

using Plain = NumberColumn;

void append(common::SecureBuffer& out, Bytes b) { out.append(b); }

inline void put_uleb(Plain& out, std::uint64_t v) {
  std::uint8_t* p = out.room(10);
  std::size_t n = 0;
  while (v >= 0x80) {
    p[n++] = static_cast<std::uint8_t>(v | 0x80);
    v >>= 7;
  }
  p[n++] = static_cast<std::uint8_t>(v);
  out.added(n);
}

inline void put_sleb(Plain& out, std::int64_t v) {
  std::uint8_t* p = out.room(10);
  std::size_t n = 0;
  for (;;) {
    const std::uint8_t byte = v & 0x7f;
    v >>= 7;  // arithmetic: keeps the sign
    if ((v == 0 && (byte & 0x40) == 0) || (v == -1 && (byte & 0x40) != 0)) {
      p[n++] = byte;
      break;
    }
    p[n++] = byte | 0x80;
  }
  out.added(n);
}

template <class Out>
void put_uleb(Out& out, std::uint64_t v) {
  std::array<std::uint8_t, 10> b{};
  std::size_t n = 0;
  do {
    b[n] = v & 0x7f;
    v >>= 7;
    if (v != 0) b[n] |= 0x80;
    ++n;
  } while (v != 0);
  append(out, Bytes(b.data(), n));
}

template <class Out>
void put_sleb(Out& out, std::int64_t v) {
  std::array<std::uint8_t, 10> b{};
  std::size_t n = 0;
  for (;;) {
    const std::uint8_t byte = v & 0x7f;
    v >>= 7;  // arithmetic: keeps the sign
    const bool done = (v == 0 && (byte & 0x40) == 0) || (v == -1 && (byte & 0x40) != 0);
    b[n++] = done ? byte : static_cast<std::uint8_t>(byte | 0x80);
    if (done) break;
  }
  append(out, Bytes(b.data(), n));
}

template <class Out>
void put_item(Out& out, std::uint64_t v) { put_uleb(out, v); }
template <class Out>
void put_item(Out& out, std::int64_t v) { put_sleb(out, v); }
template <class Out>
void put_item(Out& out, Bytes v) {
  put_uleb(out, v.size());
  append(out, v);
}

bool same(std::uint64_t a, std::uint64_t b) { return a == b; }
bool same(std::int64_t a, std::int64_t b) { return a == b; }
bool same(Bytes a, Bytes b) { return std::equal(a.begin(), a.end(), b.begin(), b.end()); }

// Run-length encoding as writers produce it: a value repeated becomes a run,
// distinct values in a row a literal, nulls a null run.
template <class T, class Out = Plain>
class RleWriter {
 public:
  // lit holds a literal run while it grows; the hasher keeps it from one
  // change to the next, so a change costs no allocation per column.
  RleWriter(Out& out, std::vector<T>& lit) noexcept : out_(out), lit_(lit) { lit_.clear(); }

  // Most values repeat the one before (a change's ops share object, action
  // and value kind), so that case stays inline.
  [[gnu::always_inline]] void append(T v) {
    if (state_ == State::Run && same(cur_, v)) {
      ++count_;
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

  void finish() { flush(); }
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

  Out& out_;
  State state_ = State::Empty;
  std::uint64_t count_ = 0;
  T cur_{};
  std::vector<T>& lit_;
  bool any_value_ = false;
};

// Differences from the previous value, run-length encoded; nulls keep the base.
class DeltaWriter {
 public:
  DeltaWriter(Plain& out, std::vector<std::int64_t>& lit) noexcept : rle_(out, lit) {}
  [[gnu::always_inline]] void append(std::int64_t v) {
    rle_.append(static_cast<std::int64_t>(static_cast<std::uint64_t>(v) -
                                          static_cast<std::uint64_t>(last_)));
    last_ = v;
  }
  void append_null() { rle_.append_null(); }
  void finish() { rle_.finish(); }
  [[nodiscard]] bool any_value() const noexcept { return rle_.any_value(); }

 private:
  RleWriter<std::int64_t> rle_;
  std::int64_t last_ = 0;
};

// Alternating run lengths, starting with false.
class BoolWriter {
 public:
  explicit BoolWriter(Plain& out) noexcept : out_(out) {}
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
  void finish() {
    if (count_ > 0) put_uleb(out_, count_);
  }
  [[nodiscard]] bool any_true() const noexcept { return any_true_; }

 private:
  Plain& out_;
  bool cur_ = false;
  bool any_true_ = false;
  std::uint64_t count_ = 0;
};

// Columns in the order of their specifications, which is also the order of their data.
enum Column : std::size_t {
  kObjActor, kObjCtr, kKeyActor, kKeyCtr, kKeyStrs, kInserts, kAction, kValMeta, kVal,
  kPredCount, kPredActor, kPredCtr, kExpand, kMarkName, kColumnCount
};
constexpr std::array<std::uint32_t, kColumnCount> kSpecs = {
    0x01, 0x02, 0x11, 0x13, 0x15, 0x34, 0x42, 0x56, 0x57, 0x70, 0x71, 0x73, 0x94, 0xa5};
bool is_content(std::size_t c) noexcept { return c == kKeyStrs || c == kVal || c == kMarkName; }

}  // namespace

void NumberColumn::grow(std::size_t n) {
  const std::size_t cap = std::max<std::size_t>(2 * cap_, size_ + n + 256);
  auto data = std::make_unique_for_overwrite<std::uint8_t[]>(cap);
  std::copy_n(data_.get(), size_, data.get());
  data_ = std::move(data);
  cap_ = cap;
}

ChangeHasher::ChangeHasher(std::span<const std::span<const std::uint8_t>> actors)
    : actors_(actors),
      seen_(actors.size(), 0),
      number_(actors.size(), 0),
      numbers_(kColumnCount),
      content_(kColumnCount),
      uleb_lits_(kColumnCount),
      sleb_lits_(kColumnCount),
      bytes_lits_(kColumnCount) {}

Hash ChangeHasher::hash(const ChangeHeader& h, std::span<const std::uint32_t> order,
                        std::span<const ChangeOp> all_ops, std::span<const PredRef> preds,
                        const OpBytes& src) {
  // Actor columns are written last: other actors are numbered from 1 in the
  // order of the chunk's table, known once every op has been seen. Until
  // then they are kept as table numbers.
  constexpr std::uint32_t kNull = 0xffffffffu;
  ++stamp_;
  others_.clear();
  obj_actors_.clear();
  key_actors_.clear();
  pred_actors_.clear();
  const auto see = [&](std::uint32_t a) __attribute__((always_inline)) {
    if (seen_[a] != stamp_) {
      seen_[a] = stamp_;
      if (a != h.actor) others_.push_back(a);
    }
  };

  for (auto& c : numbers_) c.clear();
  // Only the content columns are used; each wipes what it held.
  for (const std::size_t c : {kKeyStrs, kVal, kMarkName}) content_[c].resize(0);
  RleWriter<std::uint64_t> obj_actor(numbers_[kObjActor], uleb_lits_[kObjActor]),
      obj_ctr(numbers_[kObjCtr], uleb_lits_[kObjCtr]),
      key_actor(numbers_[kKeyActor], uleb_lits_[kKeyActor]),
      action(numbers_[kAction], uleb_lits_[kAction]),
      val_meta(numbers_[kValMeta], uleb_lits_[kValMeta]),
      pred_count(numbers_[kPredCount], uleb_lits_[kPredCount]),
      pred_actor(numbers_[kPredActor], uleb_lits_[kPredActor]);
  DeltaWriter key_ctr(numbers_[kKeyCtr], sleb_lits_[kKeyCtr]),
      pred_ctr(numbers_[kPredCtr], sleb_lits_[kPredCtr]);
  RleWriter<Bytes, common::SecureBuffer> key_str(content_[kKeyStrs], bytes_lits_[kKeyStrs]),
      mark_name(content_[kMarkName], bytes_lits_[kMarkName]);
  BoolWriter insert(numbers_[kInserts]), expand(numbers_[kExpand]);
  // Values are copied in place, one short copy per op, into room that grows
  // by doubling.
  common::SecureBuffer& values = content_[kVal];
  std::size_t value_size = 0;
  // Ops arrive in the order their document stored them, so each is a
  // distant read: ask for the next ones early.
  constexpr std::size_t kAhead = 32;
  // With one actor in the table every actor named is the change's own,
  // numbered 0, so actor columns are written as the ops go by.
  const bool one_actor = actors_.size() == 1;
  const auto actor = [&](RleWriter<std::uint64_t>& column, std::vector<std::uint32_t>& later,
                         std::uint32_t a) __attribute__((always_inline)) {
    if (one_actor) {
      column.append(0);
    } else {
      see(a);
      later.push_back(a);
    }
  };
  const auto no_actor = [&](RleWriter<std::uint64_t>& column, std::vector<std::uint32_t>& later)
                            __attribute__((always_inline)) {
    if (one_actor)
      column.append_null();
    else
      later.push_back(kNull);
  };
  for (std::size_t k = 0; k < order.size(); ++k) {
    if (k + kAhead < order.size()) __builtin_prefetch(&all_ops[order[k + kAhead]]);
    const std::uint32_t o = order[k];
    const ChangeOp& op = all_ops[o];
    if (op.obj_ctr == 0) {
      no_actor(obj_actor, obj_actors_);
      obj_ctr.append_null();
    } else {
      actor(obj_actor, obj_actors_, op.obj_actor);
      obj_ctr.append(op.obj_ctr);
    }
    if ((op.flags & kOpMapKey) != 0) {
      no_actor(key_actor, key_actors_);
      key_ctr.append_null();
      key_str.append(Bytes(src.keys + op.key, op.key_more));
    } else {
      if (op.key == 0)
        no_actor(key_actor, key_actors_);
      else
        actor(key_actor, key_actors_, op.key_more);
      key_ctr.append(op.key);
      key_str.append_null();
    }
    insert.append((op.flags & kOpInsert) != 0);
    action.append(op.code & 0x07u);
    val_meta.append((std::uint64_t{op.value_len} << 4) | (op.code >> 3));
    if (op.value_len != 0) {
      if (value_size + op.value_len > values.size())
        values.resize_for_overwrite(std::max<std::size_t>(2 * values.size(), value_size + op.value_len + 64));
      // Text values are a character of a few bytes: no call for those.
      const std::uint8_t* from = src.values + op.value;
      std::uint8_t* to = values.data() + value_size;
      if (op.value_len <= 4)
        for (std::uint32_t i = 0; i < op.value_len; ++i) to[i] = from[i];
      else
        std::copy_n(from, op.value_len, to);
      value_size += op.value_len;
    }
    const auto add_pred = [&](PredRef p) __attribute__((always_inline)) {
      actor(pred_actor, pred_actors_, p.actor);
      pred_ctr.append(p.ctr);
    };
    if ((op.flags & kOpOnePred) != 0) {
      pred_count.append(1);
      add_pred({op.pred_begin, op.pred_end});
    } else {
      pred_count.append(op.pred_end - op.pred_begin);
      for (std::uint32_t p = op.pred_begin; p < op.pred_end; ++p) add_pred(preds[p]);
    }
    expand.append((op.flags & kOpExpand) != 0);
    if ((op.flags & kOpMarkName) != 0) {
      const auto m = std::lower_bound(src.marks.begin(), src.marks.end(), o,
                                      [](const MarkName& x, std::uint32_t i) { return x.op < i; });
      mark_name.append(Bytes(src.mark_names + m->offset, m->len));
    } else {
      mark_name.append_null();
    }
  }
  values.resize(value_size);
  std::sort(others_.begin(), others_.end());
  number_[h.actor] = 0;
  for (std::uint32_t i = 0; i < others_.size(); ++i) number_[others_[i]] = i + 1;
  for (std::uint32_t a : obj_actors_) {
    if (a == kNull)
      obj_actor.append_null();
    else
      obj_actor.append(number_[a]);
  }
  for (std::uint32_t a : key_actors_) {
    if (a == kNull)
      key_actor.append_null();
    else
      key_actor.append(number_[a]);
  }
  for (std::uint32_t a : pred_actors_) pred_actor.append(number_[a]);
  obj_actor.finish();
  obj_ctr.finish();
  key_actor.finish();
  key_ctr.finish();
  key_str.finish();
  insert.finish();
  action.finish();
  val_meta.finish();
  pred_count.finish();
  pred_actor.finish();
  pred_ctr.finish();
  expand.finish();
  mark_name.finish();
  // Columns that hold only nulls (or only false) are left out, as are empty ones.
  if (!obj_actor.any_value()) numbers_[kObjActor].clear();
  if (!obj_ctr.any_value()) numbers_[kObjCtr].clear();
  if (!key_actor.any_value()) numbers_[kKeyActor].clear();
  if (!key_ctr.any_value()) numbers_[kKeyCtr].clear();
  if (!key_str.any_value()) content_[kKeyStrs].resize(0);
  if (!expand.any_true()) numbers_[kExpand].clear();
  if (!mark_name.any_value()) content_[kMarkName].resize(0);
  std::array<Bytes, kColumnCount> columns;
  for (std::size_t c = 0; c < kColumnCount; ++c)
    columns[c] = is_content(c) ? content_[c].span() : numbers_[c].bytes();
  const auto data = [&columns](std::size_t c) { return columns[c]; };

  // The chunk: type and body length ahead of the body, which the length
  // prefix needs first; the body goes after a gap that the header then fills.
  // Room for the longest body these parts can make is taken at once, and the
  // body written straight into it: an append per number cost more than
  // hashing a typical change.
  constexpr std::size_t kGap = 11;
  constexpr std::size_t kNumber = 10;  // the longest LEB128 of 64 bits
  std::size_t bound = kGap + kNumber + h.deps.size() * sizeof(Hash) + 2 * kNumber +
                      actors_[h.actor].size() + 4 * kNumber + h.message.size() + kNumber +
                      kNumber + kColumnCount * 2 * kNumber + h.extra.size();
  for (std::uint32_t a : others_) bound += kNumber + actors_[a].size();
  for (std::size_t i = 0; i < kColumnCount; ++i) bound += data(i).size();
  // Grown only: shrinking would wipe the tail on every change.
  if (body_.size() < bound) body_.resize_for_overwrite(bound);
  std::uint8_t* const body = body_.data();
  std::uint8_t* p = body + kGap;
  const auto uleb = [&p](std::uint64_t v) {
    while (v >= 0x80) {
      *p++ = static_cast<std::uint8_t>(v | 0x80);
      v >>= 7;
    }
    *p++ = static_cast<std::uint8_t>(v);
  };
  const auto sleb = [&p](std::int64_t v) {
    for (;;) {
      const std::uint8_t byte = v & 0x7f;
      v >>= 7;  // arithmetic: keeps the sign
      if ((v == 0 && (byte & 0x40) == 0) || (v == -1 && (byte & 0x40) != 0)) {
        *p++ = byte;
        return;
      }
      *p++ = byte | 0x80;
    }
  };
  const auto bytes = [&p](Bytes b) {
    if (!b.empty()) std::memcpy(p, b.data(), b.size());
    p += b.size();
  };
  uleb(h.deps.size());
  for (const Hash& d : h.deps) bytes(Bytes(d));
  uleb(actors_[h.actor].size());
  bytes(actors_[h.actor]);
  uleb(h.seq);
  uleb(h.start_op);
  sleb(h.time);
  uleb(h.message.size());
  bytes(h.message);
  uleb(others_.size());
  for (std::uint32_t a : others_) {
    uleb(actors_[a].size());
    bytes(actors_[a]);
  }
  std::size_t count = 0;
  for (std::size_t i = 0; i < kColumnCount; ++i) count += data(i).empty() ? 0 : 1;
  uleb(count);
  for (std::size_t i = 0; i < kColumnCount; ++i) {
    if (data(i).empty()) continue;
    uleb(kSpecs[i]);
    uleb(data(i).size());
  }
  for (std::size_t i = 0; i < kColumnCount; ++i) bytes(data(i));
  bytes(h.extra);

  const std::size_t len = static_cast<std::size_t>(p - body) - kGap;
  std::array<std::uint8_t, kGap> head{};
  std::size_t head_len = 1;
  head[0] = 1;  // a change chunk
  for (std::uint64_t v = len;;) {
    head[head_len] = v & 0x7f;
    v >>= 7;
    if (v == 0) {
      ++head_len;
      break;
    }
    head[head_len++] |= 0x80;
  }
  std::uint8_t* start = body + kGap - head_len;
  std::copy_n(head.data(), head_len, start);
  // The library fails only when it cannot allocate; an all-zero hash then
  // matches no head, so the document is refused rather than misread.
  return common::sha256({start, head_len + len}).value_or(Hash{});
}

}  // namespace kova::automerge::detail
