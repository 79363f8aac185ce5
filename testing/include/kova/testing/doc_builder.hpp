#pragma once
// Builds small documents by hand, column by column, for cases the reference
// implementation never writes.

#include <openssl/evp.h>
#include <zlib.h>

#include <algorithm>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

namespace kova::automerge::testing {

using Bytes = std::vector<std::uint8_t>;
using Columns = std::vector<std::pair<std::uint32_t, Bytes>>;

inline Bytes uleb(std::uint64_t v) {
  Bytes out;
  do {
    std::uint8_t b = v & 0x7f;
    v >>= 7;
    if (v != 0) b |= 0x80;
    out.push_back(b);
  } while (v != 0);
  return out;
}

inline void append(Bytes& out, const Bytes& more) { out.insert(out.end(), more.begin(), more.end()); }

inline Bytes sha256(const Bytes& data) {
  Bytes out(32);
  unsigned int len = 0;
  EVP_Digest(data.data(), data.size(), out.data(), &len, EVP_sha256(), nullptr);
  return out;
}

// A chunk with a correct checksum over type, length and body.
inline Bytes chunk(std::uint8_t type, const Bytes& body) {
  Bytes hashed = {type};
  append(hashed, uleb(body.size()));
  append(hashed, body);
  const Bytes hash = sha256(hashed);
  Bytes out = {0x85, 0x6f, 0x4a, 0x83, hash[0], hash[1], hash[2], hash[3]};
  append(out, hashed);
  return out;
}

// flush Z_SYNC_FLUSH leaves the stream open, for tests of what follows it.
inline Bytes deflate_raw(const Bytes& in, int flush = Z_FINISH) {
  z_stream zs{};
  deflateInit2(&zs, 9, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY);
  // The bound covers a finished stream; a flush adds an empty block.
  Bytes out(deflateBound(&zs, static_cast<uLong>(in.size())) + 16);
  zs.next_in = const_cast<Bytef*>(in.data());
  zs.avail_in = static_cast<uInt>(in.size());
  zs.next_out = out.data();
  zs.avail_out = static_cast<uInt>(out.size());
  deflate(&zs, flush);
  out.resize(zs.total_out);
  deflateEnd(&zs);
  return out;
}

inline Bytes column_block(const Columns& columns) {
  Bytes out = uleb(columns.size());
  for (const auto& [spec, data] : columns) {
    append(out, uleb(spec));
    append(out, uleb(data.size()));
  }
  return out;
}

inline Bytes column_data(const Columns& columns) {
  Bytes out;
  for (const auto& [spec, data] : columns) append(out, data);
  return out;
}

const Bytes kActor = {0xaa, 0xbb};

// A document chunk body with one actor, no heads and no change table.
inline Bytes document(const Columns& ops) {
  Bytes body = {0x01, static_cast<std::uint8_t>(kActor.size())};
  append(body, kActor);
  body.push_back(0x00);  // heads
  body.push_back(0x00);  // change columns
  append(body, column_block(ops));
  append(body, column_data(ops));
  return chunk(0, body);
}

// Root "text" holds a text object (1@a) with 'h' (2@a) and 'i' (3@a).
inline Columns hi_ops() {
  return {
      {0x01, {0x00, 0x01, 0x02, 0x00}},                     // obj actor: null, 0, 0
      {0x02, {0x00, 0x01, 0x02, 0x01}},                     // obj counter: null, 1, 1
      {0x11, {0x00, 0x02, 0x01, 0x00}},                     // key actor: null, null, 0
      {0x13, {0x00, 0x01, 0x7e, 0x00, 0x02}},               // key counter: null, 0, 2
      {0x15, {0x7f, 0x04, 't', 'e', 'x', 't', 0x00, 0x02}}, // key string: "text"
      {0x21, {0x03, 0x00}},                                 // id actor
      {0x23, {0x03, 0x01}},                                 // id counter 1, 2, 3
      {0x34, {0x01, 0x02}},                                 // insert: no, yes, yes
      {0x42, {0x7f, 0x04, 0x02, 0x01}},                     // makeText, set, set
      {0x56, {0x7f, 0x00, 0x02, 0x16}},                     // null, "h", "i"
      {0x57, {'h', 'i'}},
      {0x80, {0x03, 0x00}},                                 // no successors
  };
}

inline Bytes& column_of(Columns& columns, std::uint32_t spec) {
  for (auto& [s, data] : columns)
    if (s == spec) return data;
  return columns.emplace_back(spec, Bytes{}).second;
}

// A change chunk by actor kActor (seq 1, start op 1) with the given deps and op columns.
inline Bytes change(const std::vector<Bytes>& deps, const Columns& ops) {
  Bytes body = uleb(deps.size());
  for (const auto& d : deps) append(body, d);
  body.push_back(static_cast<std::uint8_t>(kActor.size()));
  append(body, kActor);
  body.push_back(0x01);  // seq
  body.push_back(0x01);  // start op
  body.push_back(0x00);  // time
  body.push_back(0x00);  // message
  body.push_back(0x00);  // other actors
  append(body, column_block(ops));
  append(body, column_data(ops));
  return chunk(1, body);
}

// A compressed change chunk (type 2) holding change_chunk's body deflated.
// Its checksum is that of the uncompressed change unless over_compressed.
inline Bytes compress_change(const Bytes& change_chunk, bool over_compressed = false) {
  std::size_t p = 9, len = 0;
  for (unsigned shift = 0;; shift += 7) {
    const std::uint8_t b = change_chunk[p++];
    len |= std::size_t{b & 0x7fu} << shift;
    if ((b & 0x80) == 0) break;
  }
  const Bytes body(change_chunk.begin() + static_cast<std::ptrdiff_t>(p),
                   change_chunk.begin() + static_cast<std::ptrdiff_t>(p + len));
  Bytes out = chunk(2, deflate_raw(body));
  if (!over_compressed) std::copy(change_chunk.begin() + 4, change_chunk.begin() + 8, out.begin() + 4);
  return out;
}

// hi_ops() as a change: no id columns, empty predecessor lists.
inline Columns hi_change_ops() {
  Columns ops;
  for (auto& c : hi_ops())
    if (c.first != 0x21 && c.first != 0x23 && c.first != 0x80) ops.push_back(c);
  ops.push_back({0x70, {0x03, 0x00}});
  return ops;
}

// A bundle chunk (type 3) of one change by kActor (seq 1, ops 1 to max_op)
// with the given op columns, which list id actors and counters and
// predecessors, and object counters as deltas.
inline Bytes bundle(const Columns& ops, std::uint8_t max_op) {
  Bytes body = {0x00, 0x01, static_cast<std::uint8_t>(kActor.size())};  // no deps, one actor
  append(body, kActor);
  const Columns changes = {
      {0x01, {0x7f, 0x00}},    // actor 0
      {0x03, {0x7f, 0x01}},    // seq 1
      {0x13, {0x7f, 0x01}},    // start op 1
      {0x23, {0x7f, max_op}},  // max op
  };
  append(body, column_block(changes));
  append(body, column_data(changes));
  append(body, column_block(ops));
  append(body, column_data(ops));
  return chunk(3, body);
}

// hi_ops() as a bundle: object counters as deltas, empty predecessor lists.
inline Columns hi_bundle_ops() {
  Columns ops;
  for (auto& c : hi_ops()) {
    if (c.first == 0x02)
      ops.push_back({0x03, {0x00, 0x01, 0x7e, 0x01, 0x00}});  // null, 1, 1
    else if (c.first != 0x80)
      ops.push_back(c);
  }
  ops.push_back({0x70, {0x03, 0x00}});
  return ops;
}

inline Bytes sleb(std::int64_t v) {
  Bytes out;
  for (;;) {
    std::uint8_t b = v & 0x7f;
    v >>= 7;
    if ((v == 0 && (b & 0x40) == 0) || (v == -1 && (b & 0x40) != 0)) {
      out.push_back(b);
      return out;
    }
    out.push_back(b | 0x80);
  }
}

// The op columns of root "text" holding a text object (1@a) with n elements
// typed one after the other (2@a to n+1@a), each with the value the meta
// column gives; every column is a run or two.
inline Columns typed_ops(std::uint64_t n, Bytes value_meta, Columns values) {
  const auto run = [](std::uint64_t count, const Bytes& value) {
    Bytes out = sleb(static_cast<std::int64_t>(count));
    append(out, value);
    return out;
  };
  const auto cat = [](Bytes a, const Bytes& b) {
    append(a, b);
    return a;
  };
  const Bytes one_null = {0x00, 0x01};
  Bytes key_ctr = {0x00, 0x01, 0x7e, 0x00, 0x02};  // null, 0 (the head), 2
  if (n > 2) append(key_ctr, run(n - 2, {0x01}));   // each after the one before
  Bytes key_actor = {0x00, 0x02};
  if (n > 1) append(key_actor, run(n - 1, {0x00}));
  Columns ops = {
      {0x01, cat(one_null, run(n, {0x00}))},                          // obj actor
      {0x02, cat(one_null, run(n, {0x01}))},                          // obj counter
      {0x11, key_actor},                                              // key actor
      {0x13, key_ctr},                                                // key counter
      {0x15, cat({0x7f, 0x04, 't', 'e', 'x', 't', 0x00}, uleb(n))},  // key string
      {0x21, run(n + 1, {0x00})},                                     // id actor
      {0x23, run(n + 1, {0x01})},                                     // id counter 1, 2, ...
      {0x34, cat({0x01}, uleb(n))},                                   // insert: no, then yes
      {0x42, cat({0x7f, 0x04}, run(n, {0x01}))},                      // makeText, then set
      {0x56, std::move(value_meta)},
  };
  for (auto& v : values) ops.push_back(std::move(v));
  ops.push_back({0x80, run(n + 1, {0x00})});  // no successors
  return ops;
}

// n bytes deflated without ever being held whole, so that a document that
// expands a thousandfold is cheap to build.
inline Bytes deflated_run(std::uint64_t n, std::uint8_t byte) {
  Bytes deflated;
  z_stream zs{};
  deflateInit2(&zs, 9, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY);
  const Bytes piece(1 << 20, byte);
  Bytes out(1 << 16);
  for (std::uint64_t left = n;;) {
    const std::size_t take = static_cast<std::size_t>(std::min<std::uint64_t>(left, piece.size()));
    left -= take;
    zs.next_in = const_cast<Bytef*>(piece.data());
    zs.avail_in = static_cast<uInt>(take);
    int rc = Z_OK;
    do {
      zs.next_out = out.data();
      zs.avail_out = static_cast<uInt>(out.size());
      rc = deflate(&zs, left == 0 ? Z_FINISH : Z_NO_FLUSH);
      deflated.insert(deflated.end(), out.data(), out.data() + (out.size() - zs.avail_out));
    } while (zs.avail_out == 0);
    if (rc == Z_STREAM_END) break;
  }
  deflateEnd(&zs);
  return deflated;
}

// n elements "x"; their value column, n bytes, deflated or not.
inline Bytes typed_text(std::uint64_t n, bool deflated_values) {
  Bytes meta = {0x7f, 0x00};  // null, then 1-byte strings
  append(meta, sleb(static_cast<std::int64_t>(n)));
  meta.push_back(0x16);
  if (deflated_values) return document(typed_ops(n, meta, {{0x5f, deflated_run(n, 'x')}}));
  return document(typed_ops(n, meta, {{0x57, Bytes(static_cast<std::size_t>(n), 'x')}}));
}

// n elements without a value, each shown as U+FFFC, beside a deflated
// column this reader does not know, of padding zero bytes.
// As a document, or as a change chunk (no id columns, no predecessors).
inline Bytes placeholder_text(std::uint64_t n, std::uint64_t padding, bool as_change = false) {
  Bytes meta = sleb(static_cast<std::int64_t>(n + 1));
  meta.push_back(0x00);
  Columns ops;
  for (auto& c : typed_ops(n, meta, {}))
    if (!as_change || (c.first != 0x21 && c.first != 0x23 && c.first != 0x80)) ops.push_back(c);
  if (as_change) {
    Bytes none = sleb(static_cast<std::int64_t>(n + 1));
    none.push_back(0x00);
    ops.push_back({0x70, none});
  }
  ops.push_back({0x9d, deflated_run(padding, 0)});
  return as_change ? change({}, ops) : document(ops);
}

}  // namespace kova::automerge::testing
