#include "one_op_change.hpp"

#include <array>
#include <bit>
#include <cstring>

#include "change_encoding.hpp"

namespace kova::automerge::detail {

using namespace encoding;

std::uint8_t* write_one_op_columns(std::uint8_t* p, const OneOp& o) {
  // The data is written after room for the longest spec list, then moved
  // down to follow the list once its sizes are known.
  std::uint8_t* const data = p + 1 + kColumnCount * 2 * kMaxLeb;
  std::uint8_t* q = data;
  std::array<std::uint32_t, kColumnCount> size{};
  std::uint32_t present = 0;  // a bit per column written
  std::uint8_t* from = q;
  const auto done = [&](Column c) {
    size[c] = static_cast<std::uint32_t>(q - from);
    present |= 1u << c;
    from = q;
  };
  const auto lone = [&](Column c, std::uint64_t v) {
    *q++ = 0x7f;  // a literal of one
    q = write_uleb(q, v);
    done(c);
  };
  const auto lone_delta = [&](Column c, std::int64_t v) {
    *q++ = 0x7f;
    q = write_sleb(q, v);
    done(c);
  };
  const auto lone_bytes = [&](Column c, std::span<const std::uint8_t> b) {
    *q++ = 0x7f;
    q = write_uleb(q, b.size());
    q = copy_bytes(q, b.data(), b.size());
    done(c);
  };
  const auto one_true = [&](Column c) {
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
  lone(kValMeta, (std::uint64_t{op.value_len} << 4) | (op.code >> 3));
  if (!o.value.empty()) {
    q = copy_bytes(q, o.value.data(), o.value.size());
    done(kVal);
  }
  lone(kPredCount, o.pred_count);
  if (o.pred_count != 0) {
    lone(kPredActor, o.pred_actor);
    lone_delta(kPredCtr, o.pred.ctr);
  }
  if ((op.flags & kOpExpand) != 0) one_true(kExpand);
  if ((op.flags & kOpMarkName) != 0) lone_bytes(kMarkName, o.mark);
  *p++ = static_cast<std::uint8_t>(std::popcount(present));
  for (std::uint32_t left = present; left != 0; left &= left - 1) {
    const auto c = static_cast<std::size_t>(std::countr_zero(left));
    p = write_uleb(p, kSpecs[c]);
    p = write_uleb(p, size[c]);
  }
  std::memmove(p, data, static_cast<std::size_t>(q - data));
  return p + (q - data);
}

}  // namespace kova::automerge::detail
