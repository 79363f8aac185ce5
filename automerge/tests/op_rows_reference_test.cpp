// OpRows against a slow reader written from the column encodings alone, on
// generated document op tables and on copies with one column damaged. The
// fast paths (rows of a steady run, rows of a frame, runs taken whole) must
// yield what a plain row-by-row reading yields, and fail where it fails.
//
// The reference decodes each column in full up front with its own LEB128 and
// run-length code, then reads the rows with the checks OpRows::next makes, in
// its order. It shares nothing with columns.hpp but the error kinds.

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <limits>
#include <optional>
#include <random>
#include <span>
#include <sstream>
#include <string>
#include <vector>

#include "column_ids.hpp"
#include "op_rows.hpp"

namespace kova::automerge::detail {
namespace {

using Bytes = std::vector<std::uint8_t>;
using Span = std::span<const std::uint8_t>;
__extension__ typedef __int128 Wide;
__extension__ typedef unsigned __int128 UWide;

constexpr std::size_t kNoOffset = ~std::size_t{0};
constexpr std::uint64_t kMax32 = 0xffffffffu;

// ---------------------------------------------------------------------------
// The columns of a document's op table, in the order of their ids.

// Named apart from the op flags (kKeyStr, kInsert).
enum Col : std::size_t {
  cObjActor, cObjCtr, cKeyActor, cKeyCtr, cKeyStr, cIdActor, cIdCtr, cInsert, cAction,
  cMeta, cRaw, cSuccCount, cSuccActor, cSuccCtr, cExpand, cMarkName, cColumns
};
constexpr std::array<std::uint32_t, cColumns> kColumnIds = {
    op_col::kObjActor,  op_col::kObjCtr,    op_col::kKeyActor,  op_col::kKeyCtr,
    op_col::kKeyString, op_col::kIdActor,   op_col::kIdCtr,     op_col::kInsertion,
    op_col::kAction,    op_col::kValueMeta, op_col::kValue,     op_col::kSuccCount,
    op_col::kSuccActor, op_col::kSuccCtr,   op_col::kExpand,    op_col::kMarkName};
constexpr std::array<const char*, cColumns> kColumnNames = {
    "obj actor", "obj ctr",  "key actor",  "key ctr",    "key string", "id actor",
    "id ctr",    "insert",   "action",     "value meta", "value",      "succ count",
    "succ actor", "succ ctr", "expand",    "mark name"};

using Table = std::array<Bytes, cColumns>;

// ---------------------------------------------------------------------------
// LEB128 as the format defines it: seven bits a byte, low bits first, the high
// bit set on every byte but the last; at most 64 bits, in as few bytes as the
// value needs. The signed form sign-extends from bit 6 of the last byte.

std::size_t uleb_bytes(std::uint64_t v) {
  std::size_t n = 1;
  while ((v >>= 7) != 0) ++n;
  return n;
}

std::size_t sleb_bytes(std::int64_t v) {
  std::size_t n = 1;
  while (!(Wide{v} >= -(Wide{1} << (7 * n - 1)) && Wide{v} < (Wide{1} << (7 * n - 1)))) ++n;
  return n;
}

std::optional<std::uint64_t> get_uleb(Span in, std::size_t& pos) {
  UWide v = 0;
  for (std::size_t i = 0; i < 10 && pos + i < in.size(); ++i) {
    const std::uint8_t b = in[pos + i];
    v |= UWide{static_cast<std::uint8_t>(b & 0x7f)} << (7 * i);
    if ((b & 0x80) != 0) continue;
    if (v > std::numeric_limits<std::uint64_t>::max()) return std::nullopt;
    const auto value = static_cast<std::uint64_t>(v);
    if (uleb_bytes(value) != i + 1) return std::nullopt;
    pos += i + 1;
    return value;
  }
  return std::nullopt;
}

std::optional<std::int64_t> get_sleb(Span in, std::size_t& pos) {
  UWide bits = 0;
  for (std::size_t i = 0; i < 10 && pos + i < in.size(); ++i) {
    const std::uint8_t b = in[pos + i];
    bits |= UWide{static_cast<std::uint8_t>(b & 0x7f)} << (7 * i);
    if ((b & 0x80) != 0) continue;
    if ((b & 0x40) != 0) bits |= ~UWide{0} << (7 * (i + 1));
    const auto v = static_cast<Wide>(bits);
    if (v < std::numeric_limits<std::int64_t>::min() || v > std::numeric_limits<std::int64_t>::max())
      return std::nullopt;
    const auto value = static_cast<std::int64_t>(v);
    if (sleb_bytes(value) != i + 1) return std::nullopt;
    pos += i + 1;
    return value;
  }
  return std::nullopt;
}

void put_uleb(Bytes& out, std::uint64_t v) {
  do {
    const auto b = static_cast<std::uint8_t>(v & 0x7f);
    v >>= 7;
    out.push_back(v != 0 ? static_cast<std::uint8_t>(b | 0x80) : b);
  } while (v != 0);
}

void put_sleb(Bytes& out, std::int64_t v) {
  const std::size_t n = sleb_bytes(v);
  for (std::size_t i = 0; i < n; ++i) {
    const auto b = static_cast<std::uint8_t>(static_cast<std::uint64_t>(v >> (7 * std::min<std::size_t>(i, 9))) & 0x7f);
    out.push_back(i + 1 < n ? static_cast<std::uint8_t>(b | 0x80) : b);
  }
}

bool valid_utf8(Span s) {
  for (std::size_t i = 0; i < s.size();) {
    const std::uint8_t c = s[i];
    if (c < 0x80) {
      ++i;
      continue;
    }
    std::size_t len = 0;
    std::uint32_t cp = 0, least = 0;
    if ((c & 0xe0) == 0xc0) { len = 2; cp = c & 0x1fu; least = 0x80; }
    else if ((c & 0xf0) == 0xe0) { len = 3; cp = c & 0x0fu; least = 0x800; }
    else if ((c & 0xf8) == 0xf0) { len = 4; cp = c & 0x07u; least = 0x10000; }
    else return false;
    if (s.size() - i < len) return false;
    for (std::size_t k = 1; k < len; ++k) {
      if ((s[i + k] & 0xc0) != 0x80) return false;
      cp = (cp << 6) | (s[i + k] & 0x3fu);
    }
    if (cp < least || cp > 0x10ffff || (cp >= 0xd800 && cp <= 0xdfff)) return false;
    i += len;
  }
  return true;
}

// ---------------------------------------------------------------------------
// Columns decoded whole: the item of each row, up to cap rows, and whether
// the row after them fails to read. A column that ends yields nulls (false).

template <class T>
struct ColumnRows {
  std::vector<std::optional<T>> rows;
  bool failed = false;
  // Whether the bytes end with the last run that has rows: a run of no rows
  // at the end leaves the column open, and one more row is read.
  bool ends_clean = true;

  [[nodiscard]] Decoded<std::optional<T>> at(std::size_t r) const {
    if (r < rows.size()) return rows[r];
    if (failed) {
      EXPECT_EQ(r, rows.size()) << "a row past a column's failure was read";
      return std::unexpected(LoadErrorKind::BadColumn);
    }
    return std::optional<T>{};
  }
};

struct Str {
  std::size_t prefix_at;  // where its length prefix starts
  Span bytes;
};

// Runs: n > 0 repeats one item n times, n < 0 lists -n items, 0 is followed
// by a count of nulls.
template <class T, class Item>
ColumnRows<T> decode_rle(Span in, std::size_t cap, Item read_item) {
  ColumnRows<T> c;
  std::size_t pos = 0;
  const auto fail = [&c] {
    c.failed = true;
    return c;
  };
  while (c.rows.size() < cap && pos < in.size()) {
    const auto n = get_sleb(in, pos);
    if (!n) return fail();
    std::uint64_t rows = 0;
    if (*n > 0) {
      const std::optional<T> item = read_item(in, pos);
      if (!item) return fail();
      rows = static_cast<std::uint64_t>(*n);
      for (std::uint64_t i = 0; i < rows && c.rows.size() < cap; ++i) c.rows.push_back(item);
    } else if (*n < 0) {
      rows = std::uint64_t{0} - static_cast<std::uint64_t>(*n);
      for (std::uint64_t i = 0; i < rows && c.rows.size() < cap; ++i) {
        const std::optional<T> item = read_item(in, pos);
        if (!item) return fail();
        c.rows.push_back(item);
      }
    } else {
      const auto nulls = get_uleb(in, pos);
      if (!nulls) return fail();
      rows = *nulls;
      for (std::uint64_t i = 0; i < rows && c.rows.size() < cap; ++i) c.rows.emplace_back();
    }
    c.ends_clean = rows != 0 && pos == in.size();
  }
  return c;
}

ColumnRows<std::uint64_t> decode_uleb_column(Span in, std::size_t cap) {
  return decode_rle<std::uint64_t>(in, cap, get_uleb);
}

// Deltas summed from zero; nulls leave the sum alone; a sum past 64 bits fails.
ColumnRows<std::int64_t> decode_delta_column(Span in, std::size_t cap) {
  ColumnRows<std::int64_t> c = decode_rle<std::int64_t>(in, cap, get_sleb);
  std::int64_t sum = 0;
  for (std::size_t r = 0; r < c.rows.size(); ++r) {
    if (!c.rows[r]) continue;
    if (__builtin_add_overflow(sum, *c.rows[r], &sum)) {
      c.rows.resize(r);
      c.failed = true;
      break;
    }
    c.rows[r] = sum;
  }
  return c;
}

ColumnRows<Str> decode_string_column(Span in, std::size_t cap) {
  return decode_rle<Str>(in, cap, [](Span s, std::size_t& pos) -> std::optional<Str> {
    const std::size_t at = pos;
    const auto len = get_uleb(s, pos);
    if (!len || *len > s.size() - pos) return std::nullopt;
    const Str out{at, s.subspan(pos, static_cast<std::size_t>(*len))};
    pos += static_cast<std::size_t>(*len);
    return out;
  });
}

// Run lengths of false and true by turns, false first.
ColumnRows<bool> decode_bool_column(Span in, std::size_t cap) {
  ColumnRows<bool> c;
  std::size_t pos = 0;
  bool value = false;
  while (c.rows.size() < cap && pos < in.size()) {
    const auto n = get_uleb(in, pos);
    if (!n) {
      c.failed = true;
      return c;
    }
    for (std::uint64_t i = 0; i < *n && c.rows.size() < cap; ++i) c.rows.emplace_back(value);
    value = !value;
  }
  return c;
}

// A value's bytes as its type wants them: none for null and booleans, one
// exact LEB128 for integers, eight for a float, UTF-8 for a string; types
// this reader does not know are opaque.
bool value_reads(std::uint8_t type, Span bytes) {
  std::size_t pos = 0;
  switch (type) {
    case 0: case 1: case 2: return bytes.empty();
    case 3: return get_uleb(bytes, pos) && pos == bytes.size();
    case 4: case 8: case 9: return get_sleb(bytes, pos) && pos == bytes.size();
    case 5: return bytes.size() == 8;
    case 6: return valid_utf8(bytes);
    default: return true;
  }
}

// ---------------------------------------------------------------------------
// What a row yields, as OpRows reports it: its op, references and extra, the
// extra's bytes as offsets in their columns.

struct Seen {
  RawOp op;
  std::vector<std::pair<std::uint32_t, std::uint32_t>> refs;  // counter, actor
  std::size_t key_at = kNoOffset, key_len = 0;
  std::size_t value_at = kNoOffset;  // for a value of any bytes
  bool has_mark = false;
  std::size_t mark_at = kNoOffset, mark_len = 0;
  bool expand = false;

  friend bool operator==(const Seen& a, const Seen& b) {
    const auto fields = [](const RawOp& o) {
      return std::tuple(o.id_ctr, o.id_actor, o.obj_ctr, o.obj_actor, o.key_a, o.key_b,
                        o.value_len, o.action, o.value_type, o.flags);
    };
    return fields(a.op) == fields(b.op) && a.refs == b.refs && a.key_at == b.key_at &&
           a.key_len == b.key_len && a.value_at == b.value_at && a.has_mark == b.has_mark &&
           a.mark_at == b.mark_at && a.mark_len == b.mark_len && a.expand == b.expand;
  }
};

std::ostream& operator<<(std::ostream& os, const Seen& s) {
  os << "{id " << s.op.id_ctr << "@" << s.op.id_actor << " obj " << s.op.obj_ctr << "@"
     << s.op.obj_actor << " key " << s.op.key_a << "/" << s.op.key_b << " action "
     << int{s.op.action} << " type " << int{s.op.value_type} << " len " << s.op.value_len
     << " flags " << int{s.op.flags} << " refs";
  for (const auto& [c, a] : s.refs) os << " " << c << "@" << a;
  return os << " key at " << s.key_at << "+" << s.key_len << " value at " << s.value_at
            << " mark " << s.has_mark << " at " << s.mark_at << "+" << s.mark_len << " expand "
            << s.expand << "}";
}

struct Reading {
  std::vector<Seen> rows;
  std::optional<LoadErrorKind> error;
};

// ---------------------------------------------------------------------------
// The reference reader.

class Reference {
 public:
  Reference(const Table& t, std::span<const std::uint32_t> actors, std::size_t ref_limit,
            std::size_t cap)
      : t_(t), actors_(actors), limit_(ref_limit),
        obj_actor_(decode_uleb_column(t[cObjActor], cap)),
        obj_ctr_(decode_uleb_column(t[cObjCtr], cap)),
        key_actor_(decode_uleb_column(t[cKeyActor], cap)),
        key_ctr_(decode_delta_column(t[cKeyCtr], cap)),
        key_str_(decode_string_column(t[cKeyStr], cap)),
        id_actor_(decode_uleb_column(t[cIdActor], cap)),
        id_ctr_(decode_delta_column(t[cIdCtr], cap)),
        insert_(decode_bool_column(t[cInsert], cap)),
        action_(decode_uleb_column(t[cAction], cap)),
        meta_(decode_uleb_column(t[cMeta], cap)),
        count_(decode_uleb_column(t[cSuccCount], cap)),
        // Past the limit a row fails, so no reading passes limit + 1 references.
        ref_actor_(decode_uleb_column(t[cSuccActor], ref_limit + 2)),
        ref_ctr_(decode_delta_column(t[cSuccCtr], ref_limit + 2)),
        expand_(decode_bool_column(t[cExpand], cap)),
        mark_(decode_string_column(t[cMarkName], cap)) {
    // The table's rows are those of its action column; one that does not end
    // cleanly has one more row, which fails.
    rows_ = action_.rows.size() + (action_.failed || !action_.ends_clean ? 1 : 0);
    rows_ = std::min(rows_, cap);
  }

  [[nodiscard]] Reading read() {
    Reading out;
    for (std::size_t r = 0; r < rows_; ++r) {
      auto row = read_row(r);
      if (!row) {
        out.error = row.error();
        break;
      }
      refs_seen_ += row->refs.size();
      out.rows.push_back(*row);
    }
    return out;
  }

 private:
  [[nodiscard]] Decoded<std::uint32_t> actor(std::uint64_t local) const {
    if (local >= actors_.size()) return std::unexpected(LoadErrorKind::DanglingReference);
    return actors_[static_cast<std::size_t>(local)];
  }

  [[nodiscard]] Decoded<Seen> read_row(std::size_t r) {
    Seen s;
    RawOp& op = s.op;
    // The object: both columns null for the root map.
    const auto oa = obj_actor_.at(r), oc = obj_ctr_.at(r);
    if (!oa || !oc) return std::unexpected(LoadErrorKind::BadColumn);
    if (oa->has_value() != oc->has_value()) return std::unexpected(LoadErrorKind::BadValue);
    if (oc->has_value()) {
      if (**oc == 0) return std::unexpected(LoadErrorKind::BadValue);
      if (**oc > kMax32) return std::unexpected(LoadErrorKind::LimitExceeded);
      const auto a = actor(**oa);
      if (!a) return std::unexpected(a.error());
      op.obj_ctr = static_cast<std::uint32_t>(**oc);
      op.obj_actor = *a;
    }
    if (auto k = read_key(r, s); !k) return std::unexpected(k.error());
    // The id.
    const auto ia = id_actor_.at(r);
    const auto ic = id_ctr_.at(r);
    if (!ia || !ic) return std::unexpected(LoadErrorKind::BadColumn);
    if (!ia->has_value() || !ic->has_value() || **ic <= 0)
      return std::unexpected(LoadErrorKind::BadValue);
    if (static_cast<std::uint64_t>(**ic) > kMax32) return std::unexpected(LoadErrorKind::LimitExceeded);
    const auto id_actor = actor(**ia);
    if (!id_actor) return std::unexpected(id_actor.error());
    op.id_ctr = static_cast<std::uint32_t>(**ic);
    op.id_actor = *id_actor;
    if (auto v = read_action_and_value(r, s); !v) return std::unexpected(v.error());
    if (auto e = read_refs(r, s); !e) return std::unexpected(e.error());
    return s;
  }

  [[nodiscard]] Decoded<void> read_key(std::size_t r, Seen& s) {
    RawOp& op = s.op;
    const auto ka = key_actor_.at(r);
    const auto kc = key_ctr_.at(r);
    const auto ks = key_str_.at(r);
    if (!ka || !kc || !ks) return std::unexpected(LoadErrorKind::BadColumn);
    if (ks->has_value()) {
      if (kc->has_value() || ka->has_value() || !valid_utf8((*ks)->bytes))
        return std::unexpected(LoadErrorKind::BadValue);
      op.flags |= kKeyStr;
      op.key_a = static_cast<std::uint32_t>((*ks)->prefix_at);
      s.key_len = (*ks)->bytes.size();
      s.key_at = s.key_len == 0 ? kNoOffset
                                : static_cast<std::size_t>((*ks)->bytes.data() - t_[cKeyStr].data());
    } else if (kc->has_value() && **kc == 0 && !ka->has_value()) {
      // The head of the sequence.
    } else if (kc->has_value() && **kc > 0 && ka->has_value()) {
      if (static_cast<std::uint64_t>(**kc) > kMax32) return std::unexpected(LoadErrorKind::LimitExceeded);
      const auto a = actor(**ka);
      if (!a) return std::unexpected(a.error());
      op.key_a = static_cast<std::uint32_t>(**kc);
      op.key_b = *a;
    } else {
      return std::unexpected(LoadErrorKind::BadValue);
    }
    return {};
  }

  [[nodiscard]] Decoded<void> read_action_and_value(std::size_t r, Seen& s) {
    RawOp& op = s.op;
    const auto ins = insert_.at(r);
    const auto act = action_.at(r);
    const auto meta = meta_.at(r);
    // The value's bytes follow those of the rows before it.
    std::uint8_t type = 0;
    Span bytes;
    bool raw_ok = true;
    if (meta && meta->has_value()) {
      const std::uint64_t len = **meta >> 4;
      type = static_cast<std::uint8_t>(**meta & 0x0f);
      if (len > t_[cRaw].size() - raw_at_) {
        raw_ok = false;
      } else {
        bytes = Span(t_[cRaw]).subspan(raw_at_, static_cast<std::size_t>(len));
        raw_at_ += static_cast<std::size_t>(len);
      }
    }
    if (!ins || !act || !meta || !raw_ok) return std::unexpected(LoadErrorKind::BadColumn);
    if (!act->has_value()) return std::unexpected(LoadErrorKind::BadValue);
    if (**act > 7) return std::unexpected(LoadErrorKind::UnknownAction);
    if (!value_reads(type, bytes)) return std::unexpected(LoadErrorKind::BadValue);
    if (ins->value_or(false)) op.flags |= kInsert;
    op.action = static_cast<std::uint8_t>(**act);
    op.value_type = type;
    op.value_len = static_cast<std::uint32_t>(bytes.size());
    if (!bytes.empty()) s.value_at = static_cast<std::size_t>(bytes.data() - t_[cRaw].data());
    const auto expand = expand_.at(r);
    const auto mark = mark_.at(r);
    if (!expand || !mark) return std::unexpected(LoadErrorKind::BadColumn);
    s.expand = expand->value_or(false);
    if (mark->has_value()) {
      s.has_mark = true;
      s.mark_len = (*mark)->bytes.size();
      if (s.mark_len != 0)
        s.mark_at = static_cast<std::size_t>((*mark)->bytes.data() - t_[cMarkName].data());
    }
    return {};
  }

  [[nodiscard]] Decoded<void> read_refs(std::size_t r, Seen& s) {
    const auto count = count_.at(r);
    if (!count) return std::unexpected(LoadErrorKind::BadColumn);
    const std::uint64_t n = count->value_or(0);
    for (std::uint64_t i = 0; i < n; ++i) {
      const auto ra = ref_actor_.at(ref_at_);
      const auto rc = ref_ctr_.at(ref_at_);
      ++ref_at_;
      if (!ra || !rc) return std::unexpected(LoadErrorKind::BadColumn);
      if (!ra->has_value() || !rc->has_value() || **rc <= 0)
        return std::unexpected(LoadErrorKind::BadValue);
      if (static_cast<std::uint64_t>(**rc) > kMax32) return std::unexpected(LoadErrorKind::LimitExceeded);
      const auto a = actor(**ra);
      if (!a) return std::unexpected(a.error());
      s.refs.emplace_back(static_cast<std::uint32_t>(**rc), *a);
      if (refs_seen_ + s.refs.size() > limit_) return std::unexpected(LoadErrorKind::LimitExceeded);
    }
    return {};
  }

  const Table& t_;
  std::span<const std::uint32_t> actors_;
  std::size_t limit_;
  ColumnRows<std::uint64_t> obj_actor_, obj_ctr_, key_actor_;
  ColumnRows<std::int64_t> key_ctr_;
  ColumnRows<Str> key_str_;
  ColumnRows<std::uint64_t> id_actor_;
  ColumnRows<std::int64_t> id_ctr_;
  ColumnRows<bool> insert_;
  ColumnRows<std::uint64_t> action_, meta_, count_, ref_actor_;
  ColumnRows<std::int64_t> ref_ctr_;
  ColumnRows<bool> expand_;
  ColumnRows<Str> mark_;
  std::size_t rows_ = 0, raw_at_ = 0, ref_at_ = 0, refs_seen_ = 0;
};

// ---------------------------------------------------------------------------
// OpRows, read as the loader reads a document: next() row by row, and where a
// steady run lies ahead, rows taken at once with take_steady().

enum class Pass : std::uint8_t {
  NextOnly,    // next() for every row
  Loader,      // a run taken whole once, where no row of it was read yet
  Piecemeal,   // parts of runs taken, with rows read between them
};

Seen seen_of(const RawOp& op, const OpRows::Extra& e, std::span<const OpIdRef> refs,
             const Table& t) {
  Seen s{.op = op};
  for (const OpIdRef& r : refs) s.refs.emplace_back(r.ctr, r.actor);
  if ((op.flags & kKeyStr) != 0) {
    s.key_len = e.key.size();
    if (!e.key.empty()) s.key_at = static_cast<std::size_t>(e.key.data() - t[cKeyStr].data());
  }
  if (!e.value.empty()) s.value_at = static_cast<std::size_t>(e.value.data() - t[cRaw].data());
  if (e.mark_name) {
    s.has_mark = true;
    s.mark_len = e.mark_name->size();
    if (!e.mark_name->empty())
      s.mark_at = static_cast<std::size_t>(e.mark_name->data() - t[cMarkName].data());
  }
  s.expand = e.expand;
  return s;
}

Reading read_op_rows(const Table& t, std::span<const std::uint32_t> actors, std::size_t limit,
                     std::size_t cap, Pass pass, std::mt19937_64& rng, bool& taken_any) {
  std::vector<ColumnData> columns;
  for (std::size_t c = 0; c < cColumns; ++c) columns.push_back({kColumnIds[c], ArenaSpan{t[c], 0}});
  OpRows rows(columns, OpTable::Document);
  Reading out;
  std::vector<OpIdRef> refs;
  std::size_t refs_seen = 0;
  while (!rows.done() && out.rows.size() < cap) {
    refs.clear();
    const auto op = rows.next(actors, refs, limit - std::min(limit, refs_seen));
    if (!op) {
      out.error = op.error();
      break;
    }
    refs_seen += refs.size();
    out.rows.push_back(seen_of(*op, rows.extra(), refs, t));
    if (pass == Pass::NextOnly || !rows.steady_ahead()) continue;
    const OpRows::SteadyRun run = rows.steady_run();
    if (run.rows == 0 || (pass == Pass::Loader && !run.untouched)) continue;
    std::uint64_t n = pass == Pass::Loader ? std::min<std::uint64_t>(run.rows, 1u << 16)
                                           : 1 + rng() % run.rows;
    n = std::min<std::uint64_t>(n, cap - out.rows.size());
    // The caller keeps the limit on references for a deleted run.
    if (n == 0 || (run.deleted && refs_seen + n > limit)) continue;
    const auto bytes = rows.take_steady(n);
    if (!bytes) continue;
    taken_any = true;
    EXPECT_EQ(bytes->size(), n * op->value_len);
    // The rows taken, as next() would have yielded them one by one.
    OpRows::Extra e = rows.extra();
    for (std::uint64_t i = 1; i <= n; ++i) {
      RawOp row = *op;
      row.key_a = static_cast<std::uint32_t>(op->key_a + static_cast<std::int64_t>(i) * run.key_delta);
      row.id_ctr = static_cast<std::uint32_t>(op->id_ctr + static_cast<std::int64_t>(i) * run.id_delta);
      e.value = bytes->subspan((i - 1) * op->value_len, op->value_len);
      OpIdRef ref{0, 0};
      if (run.deleted)
        ref = {static_cast<std::uint32_t>(run.ref.ctr + static_cast<std::int64_t>(i) * run.ref_delta),
               run.ref.actor};
      out.rows.push_back(seen_of(row, e, {&ref, run.deleted ? 1u : 0u}, t));
    }
    if (run.deleted) refs_seen += n;
  }
  if (out.rows.size() > cap) out.rows.resize(cap);
  return out;
}

// ---------------------------------------------------------------------------
// A plain encoder. Runs of one value are written as runs, lone values as
// literals, nulls as runs of nulls, trailing nulls left out, as writers do.
// An odd encoder also splits runs, writes lone values as runs of one and puts
// empty runs of nulls between runs, which the format allows.

template <class T, class Write>
Bytes encode_rle(const std::vector<std::optional<T>>& items, bool odd, std::mt19937_64& rng,
                 Write write) {
  Bytes out;
  std::size_t end = items.size();
  while (end > 0 && !items[end - 1]) --end;
  const auto coin = [&](unsigned in) { return odd && rng() % in == 0; };
  for (std::size_t i = 0; i < end;) {
    if (coin(5)) {
      put_sleb(out, 0);
      put_uleb(out, 0);
    }
    std::size_t j = i + 1;
    if (!items[i]) {
      while (j < end && !items[j]) ++j;
      put_sleb(out, 0);
      put_uleb(out, j - i);
    } else {
      while (j < end && items[j] == items[i]) ++j;
      if (j - i >= 2 || coin(3)) {
        if (j - i > 2 && coin(2)) j = i + 1 + rng() % (j - i - 1);  // the rest in another run
        put_sleb(out, static_cast<std::int64_t>(j - i));
        write(out, *items[i]);
      } else {
        // Lone values up to the next run of one value or null.
        j = i;
        while (j < end && items[j] && !(j + 1 < end && items[j + 1] == items[j])) ++j;
        if (j - i > 1 && coin(2)) j = i + 1 + rng() % (j - i - 1);
        put_sleb(out, -static_cast<std::int64_t>(j - i));
        for (std::size_t k = i; k < j; ++k) write(out, *items[k]);
      }
    }
    i = j;
  }
  return out;
}

Bytes encode_uleb(const std::vector<std::optional<std::uint64_t>>& v, bool odd, std::mt19937_64& rng) {
  return encode_rle(v, odd, rng, put_uleb);
}

Bytes encode_delta(const std::vector<std::optional<std::int64_t>>& v, bool odd, std::mt19937_64& rng) {
  std::vector<std::optional<std::int64_t>> deltas;
  std::int64_t prev = 0;
  for (const auto& x : v) {
    if (!x) {
      deltas.emplace_back();
      continue;
    }
    deltas.emplace_back(*x - prev);
    prev = *x;
  }
  return encode_rle(deltas, odd, rng, put_sleb);
}

Bytes encode_strings(const std::vector<std::optional<Bytes>>& v, bool odd, std::mt19937_64& rng) {
  return encode_rle(v, odd, rng, [](Bytes& out, const Bytes& s) {
    put_uleb(out, s.size());
    out.insert(out.end(), s.begin(), s.end());
  });
}

Bytes encode_bools(const std::vector<bool>& v, bool odd, std::mt19937_64& rng) {
  Bytes out;
  std::size_t end = v.size();
  while (end > 0 && !v[end - 1]) --end;
  bool value = false;
  for (std::size_t i = 0; i < end;) {
    std::size_t j = i;
    while (j < end && v[j] == value) ++j;
    if (odd && j - i > 1 && rng() % 3 == 0) {
      // The run in two, with an empty run of the other value between.
      const std::size_t part = 1 + rng() % (j - i - 1);
      put_uleb(out, part);
      put_uleb(out, 0);
      put_uleb(out, j - i - part);
    } else {
      put_uleb(out, j - i);
    }
    value = !value;
    i = j;
  }
  return out;
}

// ---------------------------------------------------------------------------
// Generated documents: a root map of scalars and text objects, and text typed
// in runs by a few actors, some of it deleted again, as an editor writes it.

struct OpId {
  std::int64_t ctr = 0;
  std::uint64_t actor = 0;
};

struct Op {  // one row of the table, before encoding
  std::optional<OpId> obj;
  std::optional<Bytes> key_str;
  std::optional<OpId> key;  // ctr 0: the head
  OpId id;
  bool insert = false;
  std::uint64_t action = 1;
  std::uint8_t type = 0;
  Bytes value;
  std::vector<OpId> succ;
  bool expand = false;
  std::optional<Bytes> mark;
};

struct Shape {
  const char* name;
  std::uint64_t seed;
  int tables;
  std::uint64_t actors;   // who edit
  int sessions;           // of typing in the text
  int longest_run;        // typed at once
  int multibyte_pct;      // characters of two to four bytes
  int delete_pct;         // sessions that delete some of what they typed
  int head_pct;           // sessions that type at the start of the text
  int map_keys;
  int mark_pct;
  std::int64_t first_ctr;  // high: counters pass 32 bits partway
  bool odd;                // odd run encodings
};

Bytes utf8_char(std::mt19937_64& rng, int multibyte_pct) {
  Bytes out;
  if (static_cast<int>(rng() % 100) >= multibyte_pct) {
    out.push_back(static_cast<std::uint8_t>(rng() % 8 == 0 ? ' ' : 'a' + rng() % 26));
    return out;
  }
  std::uint32_t cp = 0;
  switch (rng() % 3) {
    case 0: cp = 0x80 + static_cast<std::uint32_t>(rng() % (0x800 - 0x80)); break;
    case 1:
      do cp = 0x800 + static_cast<std::uint32_t>(rng() % (0x10000 - 0x800));
      while (cp >= 0xd800 && cp <= 0xdfff);
      break;
    default: cp = 0x10000 + static_cast<std::uint32_t>(rng() % (0x110000 - 0x10000)); break;
  }
  if (cp < 0x800) {
    out = {static_cast<std::uint8_t>(0xc0 | (cp >> 6)), static_cast<std::uint8_t>(0x80 | (cp & 0x3f))};
  } else if (cp < 0x10000) {
    out = {static_cast<std::uint8_t>(0xe0 | (cp >> 12)),
           static_cast<std::uint8_t>(0x80 | ((cp >> 6) & 0x3f)),
           static_cast<std::uint8_t>(0x80 | (cp & 0x3f))};
  } else {
    out = {static_cast<std::uint8_t>(0xf0 | (cp >> 18)),
           static_cast<std::uint8_t>(0x80 | ((cp >> 12) & 0x3f)),
           static_cast<std::uint8_t>(0x80 | ((cp >> 6) & 0x3f)),
           static_cast<std::uint8_t>(0x80 | (cp & 0x3f))};
  }
  return out;
}

Bytes as_bytes(const std::string& s) { return Bytes(s.begin(), s.end()); }

class Generator {
 public:
  Generator(const Shape& shape, std::mt19937_64& rng) : s_(shape), rng_(rng), ctr_(shape.first_ctr) {}

  std::vector<Op> document() {
    std::vector<Op> root;
    const OpId text = make_root(root, "text", 4);
    const OpId title = make_root(root, "title", 4);
    const OpId list = make_root(root, "list", 2);
    for (int k = 0; k < s_.map_keys; ++k) add_scalar(root, k);
    std::vector<Op> body, heading, items;
    for (int i = 0; i < s_.sessions; ++i) session(body, text, 6);
    for (int i = 0; i < 2; ++i) session(heading, title, 6);
    // A list of scalars, each session's of one type.
    static constexpr std::array<std::uint8_t, 7> kTypes = {0, 1, 2, 3, 4, 5, 8};
    for (int i = 0; i < s_.sessions / 4; ++i) session(items, list, kTypes[rng_() % kTypes.size()]);
    // The root's ops by key; objects in the order they were made.
    std::vector<std::size_t> order(root.size());
    for (std::size_t i = 0; i < order.size(); ++i) order[i] = i;
    std::stable_sort(order.begin(), order.end(), [&root](std::size_t a, std::size_t b) {
      return *root[a].key_str < *root[b].key_str;
    });
    std::vector<Op> all;
    for (const std::size_t i : order) all.push_back(root[i]);
    for (const std::vector<Op>* seq : {&body, &heading, &items}) all.insert(all.end(), seq->begin(), seq->end());
    return all;
  }

 private:
  OpId next_id(std::uint64_t actor) { return {ctr_++, actor}; }
  std::uint64_t some_actor() {
    return s_.actors == 1 || rng_() % 10 < 7 ? 0 : 1 + rng_() % (s_.actors - 1);
  }

  OpId make_root(std::vector<Op>& root, const char* key, std::uint64_t action) {
    Op op{.key_str = as_bytes(key), .id = next_id(0), .action = action};
    root.push_back(op);
    return op.id;
  }

  void add_scalar(std::vector<Op>& root, int k) {
    Op op{.key_str = as_bytes("k" + std::to_string(k % 7) + std::string(k / 7, 'x')),
          .id = next_id(some_actor())};
    switch (rng_() % 8) {
      case 0: op.type = static_cast<std::uint8_t>(rng_() % 3); break;  // null, false, true
      case 1: op.type = 3; put_uleb(op.value, rng_() >> (rng_() % 64)); break;
      case 2: op.type = 4; put_sleb(op.value, static_cast<std::int64_t>(rng_()) >> (rng_() % 64)); break;
      case 3: op.type = 5; op.value.assign(8, static_cast<std::uint8_t>(rng_())); break;
      case 4: op.type = 7; op.value.assign(rng_() % 5, 0xfe); break;
      case 5: op.type = 9; put_sleb(op.value, 1700000000000); break;
      case 6: op.type = 8; put_sleb(op.value, 3); break;
      default:
        op.type = 6;
        for (int i = static_cast<int>(rng_() % 4); i > 0; --i) {
          const Bytes c = utf8_char(rng_, s_.multibyte_pct);
          op.value.insert(op.value.end(), c.begin(), c.end());
        }
    }
    root.push_back(op);
    // Overwritten later, or a counter incremented, by another op on the key.
    if (rng_() % 4 == 0) {
      Op later = op;
      later.id = next_id(some_actor());
      if (op.type == 8) {
        later.action = 5;
        later.type = 4;
      }
      root.back().succ.push_back(later.id);
      root.push_back(later);
    }
  }

  // A character, or a scalar of the element's type whose length the type fixes.
  void element_value(Op& op) {
    switch (op.type) {
      case 6: op.value = utf8_char(rng_, s_.multibyte_pct); break;
      case 3: put_uleb(op.value, rng_() % 64); break;
      case 4: case 8: put_sleb(op.value, static_cast<std::int64_t>(rng_() % 64) - 32); break;
      case 5: op.value.assign(8, static_cast<std::uint8_t>(rng_())); break;
      default: break;
    }
  }

  // One editing session in a text or list: a run typed somewhere, perhaps partly
  // taken back (backspace) or followed by text deleted ahead of the cursor,
  // perhaps marked.
  void session(std::vector<Op>& seq, OpId text, std::uint8_t type) {
    const std::uint64_t actor = some_actor();
    const std::size_t at = static_cast<int>(rng_() % 100) < s_.head_pct ? 0
                           : rng_() % 2 == 0                            ? seq.size()
                                                                        : rng_() % (seq.size() + 1);
    const std::size_t n = 1 + rng_() % static_cast<std::size_t>(s_.longest_run);
    OpId parent = at == 0 ? OpId{0, 0} : seq[at - 1].id;
    for (std::size_t i = 0; i < n; ++i) {
      Op op{.obj = text, .key = parent, .id = next_id(actor), .insert = true, .type = type};
      element_value(op);
      seq.insert(seq.begin() + static_cast<std::ptrdiff_t>(at + i), op);
      parent = op.id;
    }
    if (static_cast<int>(rng_() % 100) < s_.delete_pct) {
      const std::size_t back = 1 + rng_() % n;
      for (std::size_t i = at + n; i-- > at + n - back;) seq[i].succ.push_back(next_id(actor));
    }
    if (static_cast<int>(rng_() % 100) < s_.delete_pct / 2) {
      const std::size_t from = rng_() % seq.size();
      const std::size_t to = std::min(seq.size(), from + 1 + rng_() % 12);
      const std::uint64_t by = some_actor();
      for (std::size_t i = from; i < to; ++i) seq[i].succ.push_back(next_id(by));
    }
    if (static_cast<int>(rng_() % 100) < s_.mark_pct) mark(seq, text, actor);
    if (rng_() % 30 == 0) {
      // An element set again in place.
      const std::size_t i = rng_() % seq.size();
      Op again{.obj = text, .key = seq[i].id, .id = next_id(actor), .type = type};
      element_value(again);
      seq[i].succ.push_back(again.id);
      seq.insert(seq.begin() + static_cast<std::ptrdiff_t>(i + 1), again);
    }
  }

  void mark(std::vector<Op>& seq, OpId text, std::uint64_t actor) {
    static const std::array<const char*, 3> kNames = {"bold", "link", "comment"};
    const std::size_t from = rng_() % (seq.size() + 1);
    const std::size_t to = from + rng_() % (seq.size() + 1 - from);
    const bool expand = rng_() % 2 == 0;
    Op begin{.obj = text, .key = from == 0 ? OpId{} : seq[from - 1].id, .id = next_id(actor),
             .insert = true, .action = 7, .type = 2, .expand = expand,
             .mark = as_bytes(kNames[rng_() % kNames.size()])};
    Op end{.obj = text, .key = to == 0 ? OpId{} : seq[to - 1].id, .id = next_id(actor),
           .insert = true, .action = 7, .expand = expand};
    seq.insert(seq.begin() + static_cast<std::ptrdiff_t>(to), end);
    seq.insert(seq.begin() + static_cast<std::ptrdiff_t>(from), begin);
  }

  const Shape& s_;
  std::mt19937_64& rng_;
  std::int64_t ctr_;
};

// Each column's items, row by row (references one after another).
struct Items {
  std::vector<std::optional<std::uint64_t>> obj_actor, obj_ctr, key_actor, id_actor, action, meta,
      count, succ_actor;
  std::vector<std::optional<std::int64_t>> key_ctr, id_ctr, succ_ctr;
  std::vector<std::optional<Bytes>> key_str, mark;
  std::vector<bool> insert, expand;
  Bytes raw;
};

Items items_of(const std::vector<Op>& ops) {
  Items it;
  auto& [obj_actor, obj_ctr, key_actor, id_actor, action, meta, count, succ_actor, key_ctr, id_ctr,
         succ_ctr, key_str, mark, insert, expand, raw] = it;
  for (const Op& op : ops) {
    obj_actor.push_back(op.obj ? std::optional(op.obj->actor) : std::nullopt);
    obj_ctr.push_back(op.obj ? std::optional(static_cast<std::uint64_t>(op.obj->ctr)) : std::nullopt);
    key_str.push_back(op.key_str);
    const bool elem = op.key && op.key->ctr != 0;
    key_actor.push_back(elem ? std::optional(op.key->actor) : std::nullopt);
    key_ctr.push_back(op.key ? std::optional(op.key->ctr) : std::nullopt);
    id_actor.emplace_back(op.id.actor);
    id_ctr.emplace_back(op.id.ctr);
    insert.push_back(op.insert);
    action.emplace_back(op.action);
    meta.emplace_back((std::uint64_t{op.value.size()} << 4) | op.type);
    raw.insert(raw.end(), op.value.begin(), op.value.end());
    count.emplace_back(op.succ.size());
    for (const OpId& s : op.succ) {
      succ_actor.emplace_back(s.actor);
      succ_ctr.emplace_back(s.ctr);
    }
    expand.push_back(op.expand);
    mark.push_back(op.mark);
  }
  return it;
}

Table encode(const Items& it, bool odd, std::mt19937_64& rng) {
  const auto& [obj_actor, obj_ctr, key_actor, id_actor, action, meta, count, succ_actor, key_ctr,
               id_ctr, succ_ctr, key_str, mark, insert, expand, raw] = it;
  Table t;
  t[cObjActor] = encode_uleb(obj_actor, odd, rng);
  t[cObjCtr] = encode_uleb(obj_ctr, odd, rng);
  t[cKeyActor] = encode_uleb(key_actor, odd, rng);
  t[cKeyCtr] = encode_delta(key_ctr, odd, rng);
  t[cKeyStr] = encode_strings(key_str, odd, rng);
  t[cIdActor] = encode_uleb(id_actor, odd, rng);
  t[cIdCtr] = encode_delta(id_ctr, odd, rng);
  t[cInsert] = encode_bools(insert, odd, rng);
  t[cAction] = encode_uleb(action, odd, rng);
  t[cMeta] = encode_uleb(meta, odd, rng);
  t[cRaw] = raw;
  t[cSuccCount] = encode_uleb(count, odd, rng);
  t[cSuccActor] = encode_uleb(succ_actor, odd, rng);
  t[cSuccCtr] = encode_delta(succ_ctr, odd, rng);
  t[cExpand] = encode_bools(expand, odd, rng);
  t[cMarkName] = encode_strings(mark, odd, rng);
  return t;
}

// Counters of a stretch of rows that step steadily from the row before them,
// or from just below 2^32: steady runs that go wrong partway.
std::string damage_stretch(Items& it, std::mt19937_64& rng) {
  static constexpr std::array<const char*, 3> kNames = {"key ctr", "id ctr", "succ ctr"};
  const std::size_t which = rng() % 3;
  auto& items = which == 0 ? it.key_ctr : which == 1 ? it.id_ctr : it.succ_ctr;
  if (items.empty()) return "no stretch";
  const std::size_t r = rng() % items.size();
  const std::size_t k = std::min<std::size_t>(items.size() - r, 2 + rng() % 20);
  const std::int64_t from = rng() % 2 == 0 ? (r > 0 ? items[r - 1].value_or(0) : 0)
                                           : (std::int64_t{1} << 32) - 1 - static_cast<std::int64_t>(rng() % 4);
  const std::int64_t step = static_cast<std::int64_t>(rng() % 4) - 1;
  for (std::size_t i = 0; i < k; ++i) items[r + i] = from + step * static_cast<std::int64_t>(i + 1);
  return std::string(kNames[which]) + " stepping by " + std::to_string(step) + " from row " +
         std::to_string(r);
}

// One row's item in one column made wrong, the table encoded as well as ever:
// null, zero, past 32 bits, an actor not listed, a step off, a key string
// that is not UTF-8, an action or value type of the wrong kind.
std::string damage_row(Items& it, std::mt19937_64& rng) {
  const auto pick = [&rng](auto& items, const char* name, auto... values) {
    using Item = typename std::decay_t<decltype(items)>::value_type;
    if (items.empty()) return std::string(name) + ": none";
    const std::size_t r = rng() % items.size();
    const std::array<Item, sizeof...(values)> choices = {Item(values)...};
    items[r] = choices[rng() % choices.size()];
    return std::string(name) + " at " + std::to_string(r);
  };
  using U = std::optional<std::uint64_t>;
  using S = std::optional<std::int64_t>;
  constexpr std::uint64_t k32 = std::uint64_t{1} << 32;
  switch (rng() % 14) {
    case 0: return pick(it.obj_actor, "obj actor", U{}, U{0}, U{9});
    case 1: return pick(it.obj_ctr, "obj ctr", U{}, U{0}, U{1}, U{k32});
    case 2: return pick(it.key_actor, "key actor", U{}, U{0}, U{1}, U{9});
    case 3: return pick(it.key_ctr, "key ctr", S{}, S{0}, S{1}, S{-1}, S{k32});
    case 4: return pick(it.key_str, "key string", std::optional<Bytes>{}, std::optional<Bytes>{Bytes{0xff}},
                        std::optional<Bytes>{Bytes{'k'}});
    case 5: return pick(it.id_actor, "id actor", U{}, U{1}, U{9});
    case 6: return pick(it.id_ctr, "id ctr", S{}, S{0}, S{-5}, S{k32});
    case 7: return pick(it.action, "action", U{}, U{3}, U{8});
    // Types whose bytes must read as one integer, be empty or be eight long.
    case 8: return pick(it.meta, "value meta", U{}, U{0x13}, U{0x14}, U{0x12}, U{0x15});
    case 9: return pick(it.count, "succ count", U{}, U{0}, U{1}, U{2});
    case 10: return pick(it.succ_actor, "succ actor", U{}, U{1}, U{9});
    case 11: return pick(it.succ_ctr, "succ ctr", S{}, S{0}, S{k32});
    default: return damage_stretch(it, rng);
  }
}

// ---------------------------------------------------------------------------

const std::vector<Shape>& shapes() {
  static const std::vector<Shape> v = {
      {"one actor typing", 11, 10, 1, 14, 40, 0, 25, 0, 2, 0, 1, false},
      {"three actors typing and deleting", 12, 10, 3, 30, 16, 10, 45, 5, 4, 8, 1, false},
      {"characters of one to four bytes", 13, 10, 2, 20, 24, 60, 30, 5, 3, 5, 1, false},
      {"mostly map keys", 14, 8, 2, 4, 8, 20, 20, 0, 40, 0, 1, false},
      {"odd run encodings", 15, 12, 2, 20, 30, 15, 40, 10, 6, 10, 1, true},
      // Rows after the head of the text, one after another; typed backwards,
      // they step steadily.
      {"typing backwards at the start", 18, 6, 1, 40, 1, 10, 0, 100, 1, 0, 1, false},
      {"typing at the start", 16, 8, 2, 24, 3, 10, 30, 70, 1, 5, 1, false},
      // Counters pass 2^32 partway: ids first, then keys and successors.
      {"counters near 32 bits", 17, 6, 2, 12, 30, 5, 40, 5, 2, 0, 0xffffffffll - 120, false},
  };
  return v;
}

// Actor numbers map to ones that differ from them, so that a row that
// skipped the mapping shows.
std::vector<std::uint32_t> actor_map(std::uint64_t actors) {
  std::vector<std::uint32_t> m;
  for (std::uint64_t i = 0; i < actors; ++i) m.push_back(static_cast<std::uint32_t>(40 + 7 * ((i + 1) % actors)));
  return m;
}

std::size_t successors(const std::vector<Op>& ops) {
  std::size_t n = 0;
  for (const Op& op : ops) n += op.succ.size();
  return n;
}

// Reads t with the reference and with OpRows in each pass; all must agree.
void compare(const Table& t, std::span<const std::uint32_t> actors, std::size_t limit,
             std::size_t cap, std::mt19937_64& rng, const std::string& what, bool& taken,
             std::array<bool, 16>& errors, Reading* reference_out = nullptr) {
  const Reading want = Reference(t, actors, limit, cap).read();
  for (const Pass pass : {Pass::NextOnly, Pass::Loader, Pass::Piecemeal}) {
    const Reading got = read_op_rows(t, actors, limit, cap, pass, rng, taken);
    static constexpr std::array<const char*, 3> kPasses = {"next only", "as the loader", "piecemeal"};
    const std::string where = what + ", read " + kPasses[static_cast<std::size_t>(pass)];
    const std::size_t common = std::min(want.rows.size(), got.rows.size());
    const auto diff = std::mismatch(want.rows.begin(), want.rows.begin() + static_cast<std::ptrdiff_t>(common),
                                    got.rows.begin());
    if (diff.first != want.rows.begin() + static_cast<std::ptrdiff_t>(common)) {
      ADD_FAILURE() << where << ": row " << (diff.first - want.rows.begin()) << "\n  reference "
                    << *diff.first << "\n  op rows   " << *diff.second;
      return;
    }
    EXPECT_EQ(want.rows.size(), got.rows.size()) << where;
    EXPECT_EQ(want.error, got.error) << where << " after row " << common;
  }
  if (want.error) errors[static_cast<std::size_t>(*want.error)] = true;
  if (reference_out) *reference_out = want;
}

TEST(OpRowsReference, GeneratedTablesReadAsTheReferenceReadsThem) {
  bool taken = false;
  std::array<bool, 16> errors{};
  for (const Shape& shape : shapes()) {
    std::mt19937_64 rng(shape.seed);
    const std::vector<std::uint32_t> actors = actor_map(shape.actors);
    for (int n = 0; n < shape.tables; ++n) {
      const std::vector<Op> ops = Generator(shape, rng).document();
      const Table t = encode(items_of(ops), shape.odd, rng);
      const std::size_t limit = successors(ops) + 8;
      const std::size_t cap = 2 * ops.size() + 64;
      const std::string what = std::string(shape.name) + " #" + std::to_string(n);
      Reading ref;
      compare(t, actors, limit, cap, rng, what, taken, errors, &ref);
      if (shape.first_ctr > 1) {
        EXPECT_EQ(ref.error, LoadErrorKind::LimitExceeded) << what;
        continue;
      }
      // The reference gives back what was written.
      ASSERT_FALSE(ref.error.has_value()) << what;
      ASSERT_EQ(ref.rows.size(), ops.size()) << what;
      for (std::size_t i = 0; i < ops.size(); ++i) {
        const RawOp& got = ref.rows[i].op;
        ASSERT_EQ(got.id_ctr, ops[i].id.ctr) << what << " row " << i;
        ASSERT_EQ(got.id_actor, actors[ops[i].id.actor]) << what << " row " << i;
        ASSERT_EQ(got.value_len, ops[i].value.size()) << what << " row " << i;
        ASSERT_EQ(ref.rows[i].refs.size(), ops[i].succ.size()) << what << " row " << i;
      }
      // With fewer references allowed than the table holds, it fails where
      // the last one allowed is passed.
      if (limit > 8) compare(t, actors, (limit - 8) / 2, cap, rng, what + " tight", taken, errors);
    }
  }
  EXPECT_TRUE(taken) << "no run was taken whole: the tables lost their runs";
}

TEST(OpRowsReference, DamagedTablesFailAsTheReferenceFails) {
  bool taken = false;
  std::array<bool, 16> errors{};
  for (const Shape& shape : shapes()) {
    std::mt19937_64 rng(shape.seed ^ 0x9e3779b97f4a7c15ull);
    const std::vector<std::uint32_t> actors = actor_map(shape.actors);
    // Half as many tables: each is read in close to ninety damaged copies.
    for (int n = 0; n < (shape.tables + 1) / 2; ++n) {
      const std::vector<Op> ops = Generator(shape, rng).document();
      const Items items = items_of(ops);
      const Table clean = encode(items, shape.odd, rng);
      const std::size_t limit = successors(ops) + 8;
      const std::size_t cap = 2 * ops.size() + 64;
      // One column at a time: two bytes flipped, one cut short, one with a byte let in;
      // then one row's item at a time.
      for (std::size_t c = 0; c < cColumns; ++c) {
        for (int d = 0; d < 4; ++d) {
          Table t = clean;
          Bytes& b = t[c];
          std::string how;
          if (d < 2 && !b.empty()) {
            const std::size_t at = rng() % b.size();
            b[at] ^= static_cast<std::uint8_t>(d == 0 ? 1u << (rng() % 8) : 1 + rng() % 255);
            how = "flip at " + std::to_string(at);
          } else if (d == 2 && !b.empty()) {
            const std::size_t at = rng() % b.size();
            b.resize(at);
            how = "cut at " + std::to_string(at);
          } else {
            static constexpr std::array<std::uint8_t, 6> kBytes = {0x00, 0x01, 0x7f, 0x80, 0x40, 0xff};
            const std::size_t at = rng() % (b.size() + 1);
            const std::uint8_t v = rng() % 2 == 0 ? kBytes[rng() % kBytes.size()]
                                                  : static_cast<std::uint8_t>(rng());
            b.insert(b.begin() + static_cast<std::ptrdiff_t>(at), v);
            how = "byte " + std::to_string(v) + " let in at " + std::to_string(at);
          }
          const std::string what = std::string(shape.name) + " #" + std::to_string(n) + ", " +
                                   kColumnNames[c] + ": " + how;
          compare(t, actors, limit, cap, rng, what, taken, errors);
        }
      }
      for (int d = 0; d < 24; ++d) {
        Items wrong = items;
        const std::string how = damage_row(wrong, rng);
        const std::string what = std::string(shape.name) + " #" + std::to_string(n) + ", " + how;
        compare(encode(wrong, shape.odd, rng), actors, limit, cap, rng, what, taken, errors);
      }
    }
  }
  EXPECT_TRUE(taken);
  // Damage reaches every check, not only the column decoders.
  for (const LoadErrorKind kind : {LoadErrorKind::BadColumn, LoadErrorKind::BadValue,
                                   LoadErrorKind::UnknownAction, LoadErrorKind::DanglingReference,
                                   LoadErrorKind::LimitExceeded})
    EXPECT_TRUE(errors[static_cast<std::size_t>(kind)]) << describe(kind);
}

}  // namespace
}  // namespace kova::automerge::detail
