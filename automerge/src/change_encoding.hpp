#pragma once
// What the writers of a change chunk's bytes share: LEB128, short copies, and
// the op columns in the order of their column ids.

#include <array>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

#include "column_ids.hpp"

namespace kova::automerge::detail::encoding {

// LEB128 at p, at most 10 bytes; returns the end.
[[gnu::always_inline]] inline std::uint8_t* write_uleb(std::uint8_t* p, std::uint64_t v) noexcept {
  while (v >= 0x80) {
    *p++ = static_cast<std::uint8_t>(v | 0x80);
    v >>= 7;
  }
  *p++ = static_cast<std::uint8_t>(v);
  return p;
}

// The bytes of v's signed LEB128: its bits and a sign bit, seven a byte.
[[gnu::always_inline]] inline std::size_t sleb_len(std::int64_t v) noexcept {
  const auto magnitude = static_cast<std::uint64_t>(v ^ (v >> 63));
  return static_cast<std::size_t>(std::bit_width(magnitude)) / 7 + 1;
}

[[gnu::always_inline]] inline std::uint8_t* write_sleb(std::uint8_t* p, std::int64_t v) noexcept {
  // Counts and deltas mostly fit one byte; longer values take their length
  // first rather than a test of the value per byte.
  if (static_cast<std::uint64_t>(v) + 64 < 128) {
    *p++ = static_cast<std::uint8_t>(v & 0x7f);
    return p;
  }
  for (std::size_t more = sleb_len(v) - 1; more != 0; --more) {
    *p++ = static_cast<std::uint8_t>(v | 0x80);
    v >>= 7;  // arithmetic: keeps the sign
  }
  *p++ = static_cast<std::uint8_t>(v & 0x7f);
  return p;
}

constexpr std::size_t kMaxLeb = 10;  // bytes of the longest LEB128 of 64 bits

// Copies n bytes to p and returns the end. A change's columns, actors and
// values are mostly a few bytes each: overlapping fixed-size moves are
// cheaper than a call apiece.
[[gnu::always_inline]] inline std::uint8_t* copy_bytes(std::uint8_t* p, const std::uint8_t* s,
                                                       std::size_t n) noexcept {
  if (n > 16) {
    std::memcpy(p, s, n);
  } else if (n >= 8) {
    std::memcpy(p, s, 8);
    std::memcpy(p + n - 8, s + n - 8, 8);
  } else if (n >= 4) {
    std::memcpy(p, s, 4);
    std::memcpy(p + n - 4, s + n - 4, 4);
  } else if (n != 0) {
    p[0] = s[0];
    p[n / 2] = s[n / 2];
    p[n - 1] = s[n - 1];
  }
  return p + n;
}

// Moves n bytes, sizeof(Word) <= n <= 2 * sizeof(Word), as a first and a
// last word that may overlap, both loaded before either is stored.
template <class Word>
[[gnu::always_inline]] inline void move_ends(std::uint8_t* p, const std::uint8_t* s, std::size_t n) noexcept {
  Word a, b;
  std::memcpy(&a, s, sizeof a);
  std::memcpy(&b, s + n - sizeof b, sizeof b);
  std::memcpy(p, &a, sizeof a);
  std::memcpy(p + n - sizeof b, &b, sizeof b);
}

// Moves n bytes from s down to p <= s, the two possibly overlapping, and
// returns p + n. A short change's columns are a few dozen bytes, moved down
// once: 16 at a time, each loaded before it is stored (a store never reaches
// bytes not yet loaded), the last 16 loaded first and stored last.
[[gnu::always_inline]] inline std::uint8_t* move_down(std::uint8_t* p, const std::uint8_t* s,
                                                      std::size_t n) noexcept {
  constexpr std::size_t kInline = 256;
  struct Chunk {
    std::uint8_t b[16];
  };
  if (n > kInline) {
    std::memmove(p, s, n);
  } else if (n >= 16) {
    Chunk tail, c;
    std::memcpy(&tail, s + n - 16, 16);
    for (std::size_t i = 0; i + 16 <= n; i += 16) {
      std::memcpy(&c, s + i, 16);
      std::memcpy(p + i, &c, 16);
    }
    std::memcpy(p + n - 16, &tail, 16);
  } else if (n >= 8) {
    move_ends<std::uint64_t>(p, s, n);
  } else if (n >= 4) {
    move_ends<std::uint32_t>(p, s, n);
  } else if (n != 0) {
    const std::uint8_t a = s[0], b = s[n / 2], c = s[n - 1];
    p[0] = a;
    p[n / 2] = b;
    p[n - 1] = c;
  }
  return p + n;
}

// Columns in the order of their column ids, which is also the order of their data.
enum Column : std::size_t {
  kObjActor, kObjCtr, kKeyActor, kKeyCtr, kKeyStrs, kInserts, kAction, kValMeta, kVal,
  kPredCount, kPredActor, kPredCtr, kExpand, kMarkName, kColumnCount
};
constexpr std::array<std::uint32_t, kColumnCount> kSpecs = {
    op_col::kObjActor,  op_col::kObjCtr,    op_col::kKeyActor,  op_col::kKeyCtr,
    op_col::kKeyString, op_col::kInsertion, op_col::kAction,    op_col::kValueMeta,
    op_col::kValue,     op_col::kPredCount, op_col::kPredActor, op_col::kPredCtr,
    op_col::kExpand,    op_col::kMarkName};

// The columns of a short change, written straight into its chunk: their data
// goes after room for the longest column list, which grows as each column
// ends, and is moved down to follow the list once it is complete. Columns
// are written in their order, which is the list's.
class ColumnsAfterList {
 public:
  explicit ColumnsAfterList(std::uint8_t* p) noexcept : p_(p), list_(p + 1), from_(data()) {}
  // Where the first column's data goes.
  [[nodiscard]] std::uint8_t* data() const noexcept { return p_ + 1 + kColumnCount * 2 * kMaxLeb; }
  // Column c ends at end (the next one starts there).
  [[gnu::always_inline]] void done(Column c, std::uint8_t* end) noexcept {
    list_ = write_uleb(write_uleb(list_, kSpecs[c]), static_cast<std::uint64_t>(end - from_));
    ++count_;
    from_ = end;
  }
  // The column list, then the data that ends at end; returns the new end.
  [[nodiscard]] std::uint8_t* finish(std::uint8_t* end) const noexcept {
    *p_ = count_;
    return move_down(list_, data(), static_cast<std::size_t>(end - data()));
  }

 private:
  std::uint8_t* p_;
  std::uint8_t* list_;  // the end of the column list
  std::uint8_t* from_;
  std::uint8_t count_ = 0;  // of columns written
};

// A column given as pieces of one value each, run-length encoded as the
// column writers encode it: a piece of several values is a run, lone values
// in a row make a literal, nulls a null run. A literal's items go after a
// byte for its count, which is known only once it ends: a count of more
// than 64 takes more bytes, and only then are the items moved up. Inline
// throughout: the writers' encoders are a few pieces each, whose states
// mostly fold away.
template <bool Signed>
class PieceEncoder {
 public:
  explicit PieceEncoder(std::uint8_t* p) noexcept : p_(p) {}

  // n >= 1 copies of v (a signed value's bits when Signed).
  [[gnu::always_inline]] void add(std::uint64_t v, std::uint64_t n) noexcept {
    if (state_ == State::Value && cur_ == v) {
      count_ += n;
      return;
    }
    close_piece();
    state_ = State::Value;
    cur_ = v;
    count_ = n;
  }
  [[gnu::always_inline]] void add_null(std::uint64_t n) noexcept {
    close_piece();
    state_ = State::Null;
    count_ = n;
  }
  [[nodiscard, gnu::always_inline]] std::uint8_t* finish() noexcept {
    close_piece();
    close_literal();
    return p_;
  }

 private:
  enum class State : std::uint8_t { Empty, Value, Null };

  static std::uint8_t* item(std::uint8_t* q, std::uint64_t v) noexcept {
    return Signed ? write_sleb(q, static_cast<std::int64_t>(v)) : write_uleb(q, v);
  }
  [[gnu::always_inline]] void close_piece() noexcept {
    if (state_ == State::Value && count_ == 1) {
      if (lit_n_++ == 0) items_ = p_ + 1;
      items_ = item(items_, cur_);
    } else if (state_ != State::Empty) {
      close_literal();
      if (state_ == State::Null) {
        *p_++ = 0;
        p_ = write_uleb(p_, count_);
      } else {
        p_ = item(write_sleb(p_, static_cast<std::int64_t>(count_)), cur_);
      }
    }
    state_ = State::Empty;
  }
  [[gnu::always_inline]] void close_literal() noexcept {
    if (lit_n_ == 0) return;
    constexpr std::uint64_t kOneByteCount = 64;  // -64 is the last count of one byte
    if (lit_n_ <= kOneByteCount) {
      *p_ = static_cast<std::uint8_t>(-static_cast<std::int64_t>(lit_n_) & 0x7f);
      p_ = items_;
    } else {
      std::uint8_t count[kMaxLeb];
      const auto count_len = static_cast<std::size_t>(write_sleb(count, -static_cast<std::int64_t>(lit_n_)) - count);
      const auto len = static_cast<std::size_t>(items_ - (p_ + 1));
      std::memmove(p_ + count_len, p_ + 1, len);
      std::memcpy(p_, count, count_len);
      p_ += count_len + len;
    }
    lit_n_ = 0;
  }

  std::uint8_t* p_;
  std::uint8_t* items_ = nullptr;  // the end of the open literal's items
  std::uint64_t lit_n_ = 0;
  State state_ = State::Empty;
  std::uint64_t cur_ = 0;
  std::uint64_t count_ = 0;
};

// Room kept from one change to the next: more than any change of typing
// typed by hand needs, far less than a hostile change of 64Mi ops takes.
constexpr std::size_t kKeptBytes = std::size_t{1} << 20;

// The direct paths reserve room for the widest encoding of every piece, a
// few times what a hostile change of pieces that never repeat writes: one of
// more pieces than this goes to the column writers, whose room follows what
// they write.
constexpr std::size_t kMaxDirectPieces = std::size_t{1} << 20;

template <class T>
inline void clear_keeping_little(std::vector<T>& v) noexcept {
  if (v.capacity() * sizeof(T) > kKeptBytes)
    v = std::vector<T>();
  else
    v.clear();
}

}  // namespace kova::automerge::detail::encoding
