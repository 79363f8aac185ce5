#pragma once
// Decoders for the column encodings of the op and change tables. Each decoder
// reads one column lazily; a column that runs out yields nulls (or false), as
// writers leave trailing nulls out.

#include <algorithm>
#include <bit>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <type_traits>

#include "kova/automerge/document.hpp"
#include "kova/common/byte_cursor.hpp"

namespace kova::automerge::detail {

template <class T>
using Decoded = std::expected<T, LoadErrorKind>;

// Bytes of v's LEB128 encoding: how far a length prefix reaches back.
[[nodiscard]] constexpr std::size_t uleb_size(std::uint64_t v) noexcept {
  return static_cast<std::size_t>(std::bit_width(v | 1) + 6) / 7;  // seven bits a byte
}

// A cursor over a column. Most LEB128 numbers in columns fit one or two
// bytes and are read inline; those of up to four bytes take a short loop,
// and longer ones and every malformed or truncated encoding the general
// reader and its checks.
class ColumnCursor {
 public:
  explicit ColumnCursor(std::span<const std::uint8_t> bytes) noexcept : bytes_(bytes) {}

  [[nodiscard]] bool at_end() const noexcept { return pos_ == bytes_.size(); }
  [[nodiscard]] std::size_t remaining() const noexcept { return bytes_.size() - pos_; }

  [[nodiscard]] common::CursorResult<std::uint64_t> uleb128() noexcept {
    if (pos_ < bytes_.size() && bytes_[pos_] < 0x80) return bytes_[pos_++];
    if (bytes_.size() - pos_ >= 2 && bytes_[pos_ + 1] < 0x80 && bytes_[pos_ + 1] != 0) {
      const std::uint64_t v = (bytes_[pos_] & 0x7fu) | (std::uint64_t{bytes_[pos_ + 1]} << 7);
      pos_ += 2;
      return v;
    }
    return uleb128_long();
  }
  [[nodiscard]] common::CursorResult<std::int64_t> sleb128() noexcept {
    if (pos_ < bytes_.size() && bytes_[pos_] < 0x80) {
      const std::int64_t b = bytes_[pos_++];
      return b < 0x40 ? b : b - 0x80;  // bit 6 is the sign
    }
    if (bytes_.size() - pos_ >= 2 && bytes_[pos_ + 1] < 0x80) {
      const std::uint8_t lo = bytes_[pos_], hi = bytes_[pos_ + 1];
      // Overlong when the second byte only repeats the sign of the first.
      if (hi != ((lo & 0x40) != 0 ? 0x7f : 0x00)) {
        const std::int64_t v = (lo & 0x7f) | (std::int64_t{hi} << 7);
        pos_ += 2;
        return hi < 0x40 ? v : v - 0x4000;  // bit 13 is the sign
      }
    }
    return sleb128_long();
  }
  // The next n bytes without passing over them; n at most remaining().
  [[nodiscard]] std::span<const std::uint8_t> peek(std::size_t n) const noexcept {
    return bytes_.subspan(pos_, n);
  }
  [[nodiscard]] common::CursorResult<std::span<const std::uint8_t>> bytes(std::size_t n) noexcept {
    if (n > remaining()) return general([n](common::ByteCursor& c) { return c.bytes(n); });
    const auto out = bytes_.subspan(pos_, n);
    pos_ += n;
    return out;
  }

 private:
  // For numbers whose first byte has its high bit set. Out of line: inlined
  // at every column read, they would cost more than they save.
  [[gnu::noinline]] common::CursorResult<std::uint64_t> uleb128_long() noexcept {
    const std::size_t n = std::min<std::size_t>(remaining(), kInlineBytes);
    std::uint64_t v = 0;
    for (std::size_t i = 0; i < n; ++i) {
      const std::uint8_t b = bytes_[pos_ + i];
      v |= std::uint64_t{b & 0x7fu} << (7 * i);
      if (b >= 0x80) continue;
      if (b == 0) break;  // a final zero byte adds nothing: overlong
      pos_ += i + 1;
      return v;
    }
    return general([](common::ByteCursor& c) { return c.uleb128(); });
  }
  [[gnu::noinline]] common::CursorResult<std::int64_t> sleb128_long() noexcept {
    const std::size_t n = std::min<std::size_t>(remaining(), kInlineBytes);
    std::uint64_t v = 0;
    for (std::size_t i = 0; i < n; ++i) {
      const std::uint8_t b = bytes_[pos_ + i];
      v |= std::uint64_t{b & 0x7fu} << (7 * i);
      if (b >= 0x80) continue;
      // Overlong when the last byte only repeats the sign of the one before it.
      const bool sign = (bytes_[pos_ + i - 1] & 0x40) != 0;
      if (b == (sign ? 0x7f : 0x00)) break;
      if ((b & 0x40) != 0) v |= ~std::uint64_t{0} << (7 * (i + 1));
      pos_ += i + 1;
      return static_cast<std::int64_t>(v);
    }
    return general([](common::ByteCursor& c) { return c.sleb128(); });
  }
  template <class Read>
  std::invoke_result_t<Read, common::ByteCursor&> general(Read read) noexcept {
    common::ByteCursor c(bytes_.subspan(pos_));
    auto r = read(c);
    if (r) pos_ += c.offset();
    return r;
  }

  static constexpr std::size_t kInlineBytes = 4;
  std::span<const std::uint8_t> bytes_;
  std::size_t pos_ = 0;
};

enum class RleItem : std::uint8_t { Uleb, Sleb, Bytes };

// Run-length encoded column of unsigned, signed or length-prefixed values.
// Runs: n > 0 repeats one value n times, n < 0 lists -n values, n == 0 is
// followed by a count of nulls.
template <RleItem Kind>
class RleColumn {
 public:
  using Item = std::conditional_t<Kind == RleItem::Uleb, std::uint64_t,
                                  std::conditional_t<Kind == RleItem::Sleb, std::int64_t,
                                                      std::span<const std::uint8_t>>>;

  RleColumn() noexcept : cursor_({}) {}
  explicit RleColumn(std::span<const std::uint8_t> data) noexcept : cursor_(data) {}

  // Most rows continue a run of one value or of nulls, which stays inline.
  // The readers of every column are forced inline: an op reads each of
  // them, and left to itself the compiler keeps them out of line.
  [[nodiscard, gnu::always_inline]] Decoded<std::optional<Item>> next() noexcept {
    if (left_ != 0 && run_ != Run::Literal) {
      --left_;
      return run_ == Run::Repeat ? std::optional<Item>{value_} : std::optional<Item>{};
    }
    if constexpr (Kind == RleItem::Sleb) {
      // Deltas of counters that do not ascend by one come as literals.
      if (left_ != 0) {
        --left_;
        auto v = cursor_.sleb128();
        if (!v) return std::unexpected(LoadErrorKind::BadColumn);
        return std::optional<Item>{*v};
      }
    }
    if (left_ == 0 && cursor_.at_end()) return std::optional<Item>{};  // an absent column
    return next_slow();
  }
  [[nodiscard]] bool exhausted() const noexcept { return left_ == 0 && cursor_.at_end(); }
  // How many of the rows after the one just read yield the same as it did
  // (yielded: whether that was a value rather than a null): the rest of a
  // run of one value or of nulls, or all rows once the column has run out.
  [[nodiscard]] std::uint64_t steady_rows(bool yielded) const noexcept {
    if (left_ != 0) return run_ == Run::Literal ? 0 : left_;
    return cursor_.at_end() && !yielded ? kEndless : 0;
  }
  // steady_rows() for a column of deltas, whose rows after a spent run step
  // by the next run's delta: that run is opened ahead of the rows that read
  // it. A run header that does not read is left for next() to report.
  [[nodiscard]] std::uint64_t steady_rows_ahead(bool yielded) noexcept {
    if (run_spent()) {
      open_ahead();
      if (left_ != 0 && run_ != Run::Literal && (run_ == Run::Repeat) != yielded) return 0;
    }
    return steady_rows(yielded);
  }
  // The value a run of one value repeats; valid while steady_rows(true) > 0.
  [[nodiscard]] const Item& repeated() const noexcept { return value_; }
  // Passes over n rows, n at most steady_rows().
  void skip_steady(std::uint64_t n) noexcept {
    if (left_ != 0) left_ -= n;
  }
  static constexpr std::uint64_t kEndless = ~std::uint64_t{0};
  // The rows left, counted run by run without yielding them; the count stops
  // growing once it passes limit.
  [[nodiscard]] Decoded<std::uint64_t> count_rows(std::uint64_t limit) const noexcept;

 private:
  enum class Run : std::uint8_t { Repeat, Literal, Nulls };
  [[nodiscard]] Decoded<Item> read_item() noexcept;
  [[nodiscard]] Decoded<std::optional<Item>> next_slow() noexcept;
  // Reads run headers until a run has rows left or the column ends.
  [[nodiscard]] Decoded<void> open_run() noexcept;
  void open_ahead() noexcept;
  // Whether the run of the row just read is spent and another follows.
  [[nodiscard]] bool run_spent() const noexcept { return left_ == 0 && !cursor_.at_end(); }

  ColumnCursor cursor_;
  Run run_ = Run::Nulls;
  std::uint64_t left_ = 0;
  Item value_{};
};

using UlebColumn = RleColumn<RleItem::Uleb>;
using StringColumn = RleColumn<RleItem::Bytes>;

// Signed deltas, run-length encoded, summed from zero; nulls leave the sum alone.
class DeltaColumn {
 public:
  DeltaColumn() = default;
  explicit DeltaColumn(std::span<const std::uint8_t> data) noexcept : deltas_(data) {}
  [[nodiscard, gnu::always_inline]] Decoded<std::optional<std::int64_t>> next() noexcept {
    auto d = deltas_.next();
    if (!d) return std::unexpected(d.error());
    if (!*d) return std::optional<std::int64_t>{};
    std::int64_t sum = 0;
    if (__builtin_add_overflow(sum_, **d, &sum)) return std::unexpected(LoadErrorKind::BadColumn);
    sum_ = sum;
    return std::optional<std::int64_t>{sum_};
  }
  // Steady rows repeat their delta (or their null), so the sum keeps moving
  // by the same step: the caller passes over them and then steps per row.
  [[nodiscard]] std::uint64_t steady_rows(bool yielded) const noexcept {
    return deltas_.steady_rows(yielded);
  }
  // Its run spent, the rows after the one just read step by the next run's
  // delta: steady_rows() once that run is opened.
  [[nodiscard]] std::uint64_t steady_rows_ahead(bool yielded) noexcept {
    return deltas_.steady_rows_ahead(yielded);
  }
  [[nodiscard]] std::int64_t repeated_delta() const noexcept { return deltas_.repeated(); }
  void skip_steady(std::uint64_t n) noexcept { deltas_.skip_steady(n); }
  // next() for a row of a steady run of delta d.
  [[nodiscard, gnu::always_inline]] Decoded<std::int64_t> step(std::int64_t d) noexcept {
    std::int64_t sum = 0;
    if (__builtin_add_overflow(sum_, d, &sum)) return std::unexpected(LoadErrorKind::BadColumn);
    sum_ = sum;
    return sum_;
  }
  // The sum so far; jump() sets it past several steady rows at once, which
  // the caller has checked.
  [[nodiscard]] std::int64_t sum() const noexcept { return sum_; }
  void jump(std::int64_t sum) noexcept { sum_ = sum; }

 private:
  RleColumn<RleItem::Sleb> deltas_;
  std::int64_t sum_ = 0;
};

// Alternating run lengths of false and true, starting with false.
class BoolColumn {
 public:
  BoolColumn() noexcept : cursor_({}) {}
  explicit BoolColumn(std::span<const std::uint8_t> data) noexcept : cursor_(data) {}
  [[nodiscard, gnu::always_inline]] Decoded<bool> next() noexcept {
    if (left_ != 0) {
      --left_;
      return value_;
    }
    if (cursor_.at_end()) return false;
    return next_slow();
  }
  // As RleColumn's: the rest of a run, or all rows once a column of false has run out.
  [[nodiscard]] std::uint64_t steady_rows(bool yielded) const noexcept {
    if (left_ != 0) return left_;
    return cursor_.at_end() && !yielded ? UlebColumn::kEndless : 0;
  }
  void skip_steady(std::uint64_t n) noexcept {
    if (left_ != 0) left_ -= n;
  }

 private:
  [[nodiscard]] Decoded<bool> next_slow() noexcept;

  ColumnCursor cursor_;
  bool value_ = true;  // flipped before the first run
  std::uint64_t left_ = 0;
};

// A value: type and length from the metadata column, bytes from the raw column.
struct RawValue {
  std::uint8_t type = 0;  // low four bits of the metadata
  std::span<const std::uint8_t> bytes;
};

class ValueColumn {
 public:
  ValueColumn() noexcept : raw_({}) {}
  ValueColumn(std::span<const std::uint8_t> meta, std::span<const std::uint8_t> raw) noexcept
      : meta_(meta), raw_(raw) {}
  [[nodiscard, gnu::always_inline]] Decoded<RawValue> next() noexcept {
    auto meta = meta_.next();
    if (!meta) return std::unexpected(meta.error());
    if (!*meta) return RawValue{};  // a missing value is null
    const std::uint64_t len = **meta >> 4;
    if (len > raw_.remaining()) return std::unexpected(LoadErrorKind::BadColumn);
    const auto bytes = raw_.bytes(static_cast<std::size_t>(len));
    if (!bytes) return std::unexpected(LoadErrorKind::BadColumn);
    return RawValue{static_cast<std::uint8_t>(**meta & 0x0f), *bytes};
  }
  // Steady rows share their metadata; a null is the same as an empty value
  // of type zero. Their bytes are read per row with next_bytes().
  [[nodiscard]] std::uint64_t steady_rows(const RawValue& yielded) const noexcept {
    return meta_.steady_rows(yielded.type != 0 || !yielded.bytes.empty());
  }
  void skip_steady(std::uint64_t n) noexcept { meta_.skip_steady(n); }
  [[nodiscard, gnu::always_inline]] Decoded<std::span<const std::uint8_t>> next_bytes(
      std::size_t len) noexcept {
    if (len > raw_.remaining()) return std::unexpected(LoadErrorKind::BadColumn);
    const auto bytes = raw_.bytes(len);
    if (!bytes) return std::unexpected(LoadErrorKind::BadColumn);
    return *bytes;
  }
  // The bytes of the values of several steady rows, which lie back to back;
  // empty when fewer remain. take_bytes() then passes over them.
  [[nodiscard]] std::optional<std::span<const std::uint8_t>> peek_bytes(std::size_t len) const noexcept {
    if (len > raw_.remaining()) return std::nullopt;
    return raw_.peek(len);
  }
  void take_bytes(std::size_t len) noexcept { (void)raw_.bytes(len); }

 private:
  UlebColumn meta_;
  ColumnCursor raw_;
};

enum class ValueType : std::uint8_t {
  Null = 0, False = 1, True = 2, Uleb = 3, Sleb = 4, F64 = 5, Str = 6, Bytes = 7,
  Counter = 8, Timestamp = 9,
};

// Decodes the raw bytes of a value into a Scalar, checking that integers fill
// their bytes exactly and that strings are UTF-8.
[[nodiscard]] Decoded<Scalar> decode_scalar(const RawValue& raw) noexcept;

// The checks of decode_scalar without building the Scalar. Most values are
// text elements, a short ASCII string, which is passed inline.
[[nodiscard]] inline Decoded<void> check_value(const RawValue& raw) noexcept {
  if (raw.type == static_cast<std::uint8_t>(ValueType::Str) && raw.bytes.size() <= 8) {
    std::uint8_t high = 0;
    for (const std::uint8_t b : raw.bytes) high |= b;
    if (high < 0x80) return {};
  }
  if (auto s = decode_scalar(raw); !s) return std::unexpected(s.error());
  return {};
}

}  // namespace kova::automerge::detail
