/*
 * Implements the out-of-line parts of the column decoders, and the decoding of raw values into
 * scalars. The RleColumn members share one cursor and the current run's kind, row count and
 * repeated value. open_run fills these from run headers; next_slow and count_rows then consume
 * rows from them. open_ahead is open_run with its state restored on failure. decode_scalar checks
 * that each value type's bytes have the exact form that type needs.
 */
#include "columns.hpp"

#include <algorithm>
#include <bit>
#include <cstring>

#include "kova/common/text.hpp"

namespace kova::automerge::detail {

// Numbers are read as they stand; a byte item is a length then that many bytes, and a length
// beyond what remains is rejected before it is cast to size_t.
template <RleItem Kind>
Decoded<typename RleColumn<Kind>::Item> RleColumn<Kind>::read_item() noexcept {
  if constexpr (Kind == RleItem::Uleb) {
    auto v = cursor_.uleb128();
    if (!v) return std::unexpected(LoadErrorKind::BadColumn);
    return *v;
  } else if constexpr (Kind == RleItem::Sleb) {
    auto v = cursor_.sleb128();
    if (!v) return std::unexpected(LoadErrorKind::BadColumn);
    return *v;
  } else {
    auto len = cursor_.uleb128();
    if (!len || *len > cursor_.remaining()) return std::unexpected(LoadErrorKind::BadColumn);
    auto bytes = cursor_.bytes(static_cast<std::size_t>(*len));
    if (!bytes) return std::unexpected(LoadErrorKind::BadColumn);
    return *bytes;
  }
}

template <RleItem Kind>
[[gnu::always_inline]] inline Decoded<void> RleColumn<Kind>::open_run() noexcept {
  // A loop, since a null run may count zero rows: its header is passed over and the next one read.
  // At the cursor's end it returns with left_ still zero, which callers take as the column having
  // ended.
  while (left_ == 0) {
    if (cursor_.at_end()) return {};
    auto n = cursor_.sleb128();
    if (!n) return std::unexpected(LoadErrorKind::BadColumn);
    if (*n > 0) {
      auto v = read_item();
      if (!v) return std::unexpected(v.error());
      value_ = *v;
      run_ = Run::Repeat;
      left_ = static_cast<std::uint64_t>(*n);
    } else if (*n < 0) {
      // For example, a header of -3 sets left_ to 3, and each of those rows then reads its own
      // item.
      run_ = Run::Literal;
      // -INT64_MIN does not fit; its magnitude is still well defined as unsigned.
      left_ = std::uint64_t{0} - static_cast<std::uint64_t>(*n);
    } else {
      auto nulls = cursor_.uleb128();
      if (!nulls) return std::unexpected(LoadErrorKind::BadColumn);
      run_ = Run::Nulls;
      left_ = *nulls;
    }
  }
  return {};
}

template <RleItem Kind>
void RleColumn<Kind>::open_ahead() noexcept {
  // The whole state is copied so that a header that fails to read is left unread, and next() later
  // meets it again and reports the error.
  const RleColumn before = *this;
  if (!open_run()) *this = before;
}

template <RleItem Kind>
Decoded<std::optional<typename RleColumn<Kind>::Item>> RleColumn<Kind>::next_slow() noexcept {
  if (auto opened = open_run(); !opened) return std::unexpected(opened.error());
  // A column that ends early yields nulls, as writers leave trailing nulls out.
  if (left_ == 0) return std::optional<Item>{};  // the column ended
  --left_;
  switch (run_) {
    case Run::Repeat: return std::optional<Item>{value_};
    case Run::Nulls: return std::optional<Item>{};
    case Run::Literal: {
      auto v = read_item();
      if (!v) return std::unexpected(v.error());
      return std::optional<Item>{*v};
    }
  }
  return std::optional<Item>{};
}

template <RleItem Kind>
Decoded<std::uint64_t> RleColumn<Kind>::count_rows(std::uint64_t limit) const noexcept {
  // Counts on a copy, so the column itself does not move.
  RleColumn rest = *this;
  std::uint64_t rows = rest.left_;
  rest.left_ = 0;
  // The rest of a literal run is read, so that its items are checked as next() would.
  if (run_ == Run::Literal) {
    for (std::uint64_t i = 0; i < left_ && rows <= limit; ++i)
      if (auto v = rest.read_item(); !v) return std::unexpected(v.error());
  }
  // Stops once rows passes limit, so a long column is not walked to its end. Null and literal
  // counts are capped at limit + 1: with limit 10 and rows 4, a null run of 2^63 adds 11, giving
  // 15, and the loop ends.
  while (rows <= limit && !rest.cursor_.at_end()) {
    auto n = rest.cursor_.sleb128();
    if (!n) return std::unexpected(LoadErrorKind::BadColumn);
    if (*n > 0) {
      if (auto v = rest.read_item(); !v) return std::unexpected(v.error());
      rows += static_cast<std::uint64_t>(*n);
    } else if (*n < 0) {
      const std::uint64_t k = std::uint64_t{0} - static_cast<std::uint64_t>(*n);
      // Items are checked only for rows up to limit, matching the cap on the count.
      for (std::uint64_t i = 0; i < k && rows + i <= limit; ++i)
        if (auto v = rest.read_item(); !v) return std::unexpected(v.error());
      rows += std::min(k, limit + 1);
    } else {
      auto nulls = rest.cursor_.uleb128();
      if (!nulls) return std::unexpected(LoadErrorKind::BadColumn);
      rows += std::min(*nulls, limit + 1);
    }
  }
  return rows;
}

// The template's members are defined only in this file, so each of the three kinds is instantiated
// here.
template class RleColumn<RleItem::Uleb>;
template class RleColumn<RleItem::Sleb>;
template class RleColumn<RleItem::Bytes>;

// Each header flips value_, and value_ starts true, so the first run is of false. A zero-length
// run makes the loop read another header: the bytes 0, 3 yield three trues.
Decoded<bool> BoolColumn::next_slow() noexcept {
  while (left_ == 0) {
    if (cursor_.at_end()) return false;
    auto n = cursor_.uleb128();
    if (!n) return std::unexpected(LoadErrorKind::BadColumn);
    value_ = !value_;
    left_ = *n;
  }
  --left_;
  return value_;
}

namespace {

template <class T>
Decoded<T> exact_leb(std::span<const std::uint8_t> bytes) noexcept {
  common::ByteCursor c(bytes);
  T v{};
  if constexpr (std::is_same_v<T, std::uint64_t>) {
    auto r = c.uleb128();
    if (!r) return std::unexpected(LoadErrorKind::BadValue);
    v = *r;
  } else {
    auto r = c.sleb128();
    if (!r) return std::unexpected(LoadErrorKind::BadValue);
    v = *r;
  }
  if (!c.at_end()) return std::unexpected(LoadErrorKind::BadValue);
  return v;
}

}  // namespace

Decoded<Scalar> decode_scalar(const RawValue& raw) noexcept {
  Scalar s;
  // Null, false and true carry no bytes.
  const auto need_empty = [&]() { return raw.bytes.empty(); };
  switch (static_cast<ValueType>(raw.type)) {
    case ValueType::Null:
      if (!need_empty()) return std::unexpected(LoadErrorKind::BadValue);
      s.kind = ScalarKind::Null;
      return s;
    case ValueType::False:
    case ValueType::True:
      if (!need_empty()) return std::unexpected(LoadErrorKind::BadValue);
      s.kind = ScalarKind::Bool;
      s.boolean = raw.type == static_cast<std::uint8_t>(ValueType::True);
      return s;
    case ValueType::Uleb: {
      auto v = exact_leb<std::uint64_t>(raw.bytes);
      if (!v) return std::unexpected(v.error());
      s.kind = ScalarKind::Uint;
      s.uint = *v;
      return s;
    }
    case ValueType::Sleb:
    case ValueType::Counter:
    case ValueType::Timestamp: {
      auto v = exact_leb<std::int64_t>(raw.bytes);
      if (!v) return std::unexpected(v.error());
      // Type 4 is a signed integer and 8 a counter; the only other type reaching here is 9, a
      // timestamp.
      s.kind = raw.type == 4 ? ScalarKind::Int : raw.type == 8 ? ScalarKind::Counter
                                                               : ScalarKind::Timestamp;
      s.integer = *v;
      return s;
    }
    case ValueType::F64: {
      if (raw.bytes.size() != 8) return std::unexpected(LoadErrorKind::BadValue);
      std::uint64_t bits = 0;
      // Little-endian: byte 7 is shifted in first and ends up highest, so bytes 00 00 00 00 00 00
      // f0 3f give 0x3ff0000000000000, which is 1.0.
      for (int i = 7; i >= 0; --i) bits = (bits << 8) | raw.bytes[static_cast<std::size_t>(i)];
      s.kind = ScalarKind::F64;
      s.f64 = std::bit_cast<double>(bits);
      return s;
    }
    case ValueType::Str:
      // Only strings are checked as UTF-8; byte values are kept as they are.
      if (!common::is_valid_utf8(raw.bytes)) return std::unexpected(LoadErrorKind::BadValue);
      s.kind = ScalarKind::Str;
      s.bytes = raw.bytes;
      return s;
    case ValueType::Bytes:
      s.kind = ScalarKind::Bytes;
      s.bytes = raw.bytes;
      return s;
  }
  // Types from newer writers are kept as opaque bytes.
  s.kind = ScalarKind::Unknown;
  s.unknown_type = raw.type;
  s.bytes = raw.bytes;
  return s;
}

}  // namespace kova::automerge::detail
