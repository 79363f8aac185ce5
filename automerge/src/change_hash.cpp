#include "change_hash.hpp"

#include <openssl/evp.h>

#include <algorithm>
#include <array>

namespace kova::automerge::detail {
namespace {

using Bytes = std::span<const std::uint8_t>;

void put_uleb(common::SecureBuffer& out, std::uint64_t v) {
  std::array<std::uint8_t, 10> b{};
  std::size_t n = 0;
  do {
    b[n] = v & 0x7f;
    v >>= 7;
    if (v != 0) b[n] |= 0x80;
    ++n;
  } while (v != 0);
  out.append(Bytes(b.data(), n));
}

void put_sleb(common::SecureBuffer& out, std::int64_t v) {
  std::array<std::uint8_t, 10> b{};
  std::size_t n = 0;
  for (;;) {
    const std::uint8_t byte = v & 0x7f;
    v >>= 7;  // arithmetic: keeps the sign
    const bool done = (v == 0 && (byte & 0x40) == 0) || (v == -1 && (byte & 0x40) != 0);
    b[n++] = done ? byte : static_cast<std::uint8_t>(byte | 0x80);
    if (done) break;
  }
  out.append(Bytes(b.data(), n));
}

void put_item(common::SecureBuffer& out, std::uint64_t v) { put_uleb(out, v); }
void put_item(common::SecureBuffer& out, std::int64_t v) { put_sleb(out, v); }
void put_item(common::SecureBuffer& out, Bytes v) {
  put_uleb(out, v.size());
  out.append(v);
}

bool same(std::uint64_t a, std::uint64_t b) { return a == b; }
bool same(std::int64_t a, std::int64_t b) { return a == b; }
bool same(Bytes a, Bytes b) { return std::equal(a.begin(), a.end(), b.begin(), b.end()); }

// Run-length encoding as writers produce it: a value repeated becomes a run,
// distinct values in a row a literal, nulls a null run.
template <class T>
class RleWriter {
 public:
  explicit RleWriter(common::SecureBuffer& out) noexcept : out_(out) {}

  void append(T v) {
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

  void append_null() {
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

  common::SecureBuffer& out_;
  State state_ = State::Empty;
  std::uint64_t count_ = 0;
  T cur_{};
  std::vector<T> lit_;
  bool any_value_ = false;
};

// Differences from the previous value, run-length encoded; nulls keep the base.
class DeltaWriter {
 public:
  explicit DeltaWriter(common::SecureBuffer& out) noexcept : rle_(out) {}
  void append(std::int64_t v) {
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
  explicit BoolWriter(common::SecureBuffer& out) noexcept : out_(out) {}
  void append(bool v) {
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
  common::SecureBuffer& out_;
  bool cur_ = false;
  bool any_true_ = false;
  std::uint64_t count_ = 0;
};

enum Column : std::size_t {
  kObjActor, kObjCtr, kKeyActor, kKeyCtr, kKeyStrs, kInserts, kAction, kValMeta, kVal,
  kPredCount, kPredActor, kPredCtr, kExpand, kMarkName, kColumnCount
};
constexpr std::array<std::uint32_t, kColumnCount> kSpecs = {
    0x01, 0x02, 0x11, 0x13, 0x15, 0x34, 0x42, 0x56, 0x57, 0x70, 0x71, 0x73, 0x94, 0xa5};

}  // namespace

ChangeHasher::ChangeHasher(std::span<const std::span<const std::uint8_t>> actors)
    : actors_(actors), seen_(actors.size(), 0), number_(actors.size(), 0), columns_(kColumnCount) {}

Hash ChangeHasher::hash(const ChangeHeader& h, std::span<const ChangeOp> ops,
                        std::span<const PredRef> preds) {
  // Other actors are numbered from 1 in the order of the chunk's table.
  ++stamp_;
  others_.clear();
  const auto see = [&](std::uint32_t a) {
    if (seen_[a] != stamp_) {
      seen_[a] = stamp_;
      if (a != h.actor) others_.push_back(a);
    }
  };
  for (const ChangeOp& op : ops) {
    if (op.obj_ctr != 0) see(op.obj_actor);
    if (op.key_str == nullptr && op.key_ctr != 0) see(op.key_actor);
    for (std::uint32_t p = op.pred_begin; p < op.pred_end; ++p) see(preds[p].actor);
  }
  std::sort(others_.begin(), others_.end());
  number_[h.actor] = 0;
  for (std::uint32_t i = 0; i < others_.size(); ++i) number_[others_[i]] = i + 1;

  for (auto& c : columns_) c.resize(0);
  RleWriter<std::uint64_t> obj_actor(columns_[kObjActor]), obj_ctr(columns_[kObjCtr]),
      key_actor(columns_[kKeyActor]), action(columns_[kAction]), val_meta(columns_[kValMeta]),
      pred_count(columns_[kPredCount]), pred_actor(columns_[kPredActor]);
  DeltaWriter key_ctr(columns_[kKeyCtr]), pred_ctr(columns_[kPredCtr]);
  RleWriter<Bytes> key_str(columns_[kKeyStrs]), mark_name(columns_[kMarkName]);
  BoolWriter insert(columns_[kInserts]), expand(columns_[kExpand]);
  for (const ChangeOp& op : ops) {
    if (op.obj_ctr == 0) {
      obj_actor.append_null();
      obj_ctr.append_null();
    } else {
      obj_actor.append(number_[op.obj_actor]);
      obj_ctr.append(op.obj_ctr);
    }
    if (op.key_str != nullptr) {
      key_actor.append_null();
      key_ctr.append_null();
      key_str.append(Bytes(op.key_str, op.key_len));
    } else {
      if (op.key_ctr == 0)
        key_actor.append_null();
      else
        key_actor.append(number_[op.key_actor]);
      key_ctr.append(op.key_ctr);
      key_str.append_null();
    }
    insert.append(op.insert);
    action.append(op.action);
    val_meta.append((std::uint64_t{op.value_len} << 4) | op.value_type);
    if (op.value_len != 0) columns_[kVal].append(Bytes(op.value, op.value_len));
    pred_count.append(op.pred_end - op.pred_begin);
    for (std::uint32_t p = op.pred_begin; p < op.pred_end; ++p) {
      pred_actor.append(number_[preds[p].actor]);
      pred_ctr.append(preds[p].ctr);
    }
    expand.append(op.expand);
    if (op.mark_name != nullptr)
      mark_name.append(Bytes(op.mark_name, op.mark_name_len));
    else
      mark_name.append_null();
  }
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
  if (!obj_actor.any_value()) columns_[kObjActor].resize(0);
  if (!obj_ctr.any_value()) columns_[kObjCtr].resize(0);
  if (!key_actor.any_value()) columns_[kKeyActor].resize(0);
  if (!key_ctr.any_value()) columns_[kKeyCtr].resize(0);
  if (!key_str.any_value()) columns_[kKeyStrs].resize(0);
  if (!expand.any_true()) columns_[kExpand].resize(0);
  if (!mark_name.any_value()) columns_[kMarkName].resize(0);

  // The chunk: type and body length ahead of the body, which the length
  // prefix needs first; the body goes after a gap that the header then fills.
  constexpr std::size_t kGap = 11;
  body_.resize(kGap);
  put_uleb(body_, h.deps.size());
  for (const Hash& d : h.deps) body_.append(d);
  put_uleb(body_, actors_[h.actor].size());
  body_.append(actors_[h.actor]);
  put_uleb(body_, h.seq);
  put_uleb(body_, h.start_op);
  put_sleb(body_, h.time);
  put_uleb(body_, h.message.size());
  body_.append(h.message);
  put_uleb(body_, others_.size());
  for (std::uint32_t a : others_) {
    put_uleb(body_, actors_[a].size());
    body_.append(actors_[a]);
  }
  std::size_t count = 0;
  for (const auto& c : columns_) count += c.empty() ? 0 : 1;
  put_uleb(body_, count);
  for (std::size_t i = 0; i < kColumnCount; ++i) {
    if (columns_[i].empty()) continue;
    put_uleb(body_, kSpecs[i]);
    put_uleb(body_, columns_[i].size());
  }
  for (const auto& c : columns_) body_.append(c.span());
  body_.append(h.extra);

  const std::size_t len = body_.size() - kGap;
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
  std::uint8_t* start = body_.data() + kGap - head_len;
  std::copy_n(head.data(), head_len, start);
  Hash out{};
  unsigned int out_len = 0;
  EVP_Digest(start, head_len + len, out.data(), &out_len, EVP_sha256(), nullptr);
  return out;
}

}  // namespace kova::automerge::detail
