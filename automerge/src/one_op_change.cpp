/*
 * Writes the column list and data of a change holding one op straight into a buffer.
 * ColumnsAfterList takes the start, and each lambda appends one column's bytes at q and then marks
 * that column done. finish closes the list and returns the end. A column is written only when its
 * value is non-null and true, so leaving a column out stands for null or false.
 */
#include "one_op_change.hpp"

#include "change_encoding.hpp"

namespace kova::automerge::detail {

using namespace encoding;

std::uint8_t* write_one_op_columns(std::uint8_t* p, const OneOp& o) {
  ColumnsAfterList columns(p);
  std::uint8_t* q = columns.data();
  const auto done = [&](Column c) __attribute__((always_inline)) { columns.done(c, q); };
  const auto lone = [&](Column c, std::uint64_t v) __attribute__((always_inline)) {
    *q++ = 0x7f;  // a literal of one
    q = write_uleb(q, v);
    done(c);
  };
  const auto lone_delta = [&](Column c, std::int64_t v) __attribute__((always_inline)) {
    *q++ = 0x7f;
    q = write_sleb(q, v);
    done(c);
  };
  const auto lone_bytes = [&](Column c, std::span<const std::uint8_t> b) __attribute__((always_inline)) {
    *q++ = 0x7f;
    q = write_uleb(q, b.size());
    q = copy_bytes(q, b.data(), b.size());
    done(c);
  };
  const auto one_true = [&](Column c) __attribute__((always_inline)) {
    *q++ = 0;  // no false, then one true
    *q++ = 1;
    done(c);
  };
  const ChangeOp& op = o.op;
  const bool map_key = (op.flags & kOpMapKey) != 0;
  if (op.obj_ctr != 0) {
    lone(kObjActor, o.obj_actor);
    lone(kObjCtr, op.obj_ctr);
  }
  // Element keys name an actor only past the sequence head, whose key is 0.
  if (!map_key && op.key != 0) lone(kKeyActor, o.key_actor);
  if (!map_key) lone_delta(kKeyCtr, op.key);
  if (map_key) lone_bytes(kKeyStrs, o.key);
  if ((op.flags & kOpInsert) != 0) {
    one_true(kInserts);
  } else {
    *q++ = 1;  // one false
    done(kInserts);
  }
  lone(kAction, op.code & 0x07u);
  // The low four bits take op.code above its three action bits, and the length sits above them:
  // value_len 5 with code 0x1b gives (5<<4)|3 = 83.
  lone(kValMeta, (std::uint64_t{op.value_len} << 4) | (op.code >> 3));
  if (!o.value.empty()) {
    // The value bytes go in raw, with no run header, and an empty value leaves the column out.
    q = copy_bytes(q, o.value.data(), o.value.size());
    done(kVal);
  }
  lone(kPredCount, o.pred_count);
  if (o.pred_count != 0) {
    lone(kPredActor, o.pred_actor);
    // The predecessor's counter is written as a signed delta, like the element key's.
    lone_delta(kPredCtr, o.pred.ctr);
  }
  if ((op.flags & kOpExpand) != 0) one_true(kExpand);
  if ((op.flags & kOpMarkName) != 0) lone_bytes(kMarkName, o.mark);
  return columns.finish(q);
}

}  // namespace kova::automerge::detail
