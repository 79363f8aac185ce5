// Reading the current state: the winning value at a root key, and the text of
// an object.

#include <algorithm>

#include "columns.hpp"
#include "kova/automerge/document.hpp"
#include "op_store.hpp"
#include "sequence_order.hpp"

namespace kova::automerge {
namespace {

using detail::kNone;
using detail::Op;

}  // namespace

std::optional<Value> Document::get_root(std::string_view key) const {
  const State& st = *state_;
  std::uint32_t best = kNone;
  // The ops are taken through op_at, so this works whether the root's ops are a range or are
  // listed in object_ops.
  for (std::uint32_t k = st.objects[0].begin; k < st.objects[0].end; ++k) {
    const std::uint32_t i = detail::op_at(st, k);
    const Op& op = st.ops[i];
    if (!detail::op_visible(op) || detail::key_of(st, op) != key) continue;
    // The greatest visible op in Lamport order wins. For ops (5, a) and (5, b), where actor a's
    // bytes sort first, b wins.
    if (best == kNone || detail::op_less(st, st.ops[best], op)) best = i;
  }
  if (best == kNone) return std::nullopt;
  const Op& op = st.ops[best];
  if (detail::makes_object(detail::action_of(op))) {
    // The objects are scanned for the one made by the winning op. Object 0, the root, is skipped.
    for (std::uint32_t o = 1; o < st.objects.size(); ++o)
      if (st.objects[o].make_op == best) return Value{ObjectRef{o, st.objects[o].type}};
    return std::nullopt;
  }
  auto scalar = detail::decode_scalar({detail::value_type_of(op), detail::value_bytes(st, best)});
  if (!scalar) return std::nullopt;  // checked at load; kept total for safety
  if (scalar->kind == ScalarKind::Counter) {
    // inc_succ is sorted by (counter op, inc op), so lower_bound finds this counter's first
    // increment and the loop takes every one.
    auto it = std::lower_bound(st.inc_succ.begin(), st.inc_succ.end(),
                               std::pair<std::uint32_t, std::uint32_t>{best, 0});
    for (; it != st.inc_succ.end() && it->first == best; ++it) {
      const Op& inc = st.ops[it->second];
      auto by = detail::decode_scalar({detail::value_type_of(inc), detail::value_bytes(st, it->second)});
      if (!by) continue;
      // A Uint step is cast to signed before it is added.
      const std::int64_t step = by->kind == ScalarKind::Uint ? static_cast<std::int64_t>(by->uint)
                                                             : by->integer;
      // The sum wraps through unsigned arithmetic instead of overflowing signed; INT64_MAX plus 1
      // gives INT64_MIN.
      scalar->integer = static_cast<std::int64_t>(static_cast<std::uint64_t>(scalar->integer) +
                                                  static_cast<std::uint64_t>(step));
    }
  }
  return Value{*scalar};
}

std::expected<common::SecureBuffer, TextError> Document::text(ObjectRef object) const {
  const State& st = *state_;
  if (object.index >= st.objects.size() || st.objects[object.index].type != object.type)
    return std::unexpected(TextError::NotAnObject);
  // A fast-read object has no stored ops, so its text is copied from fast_text under the same
  // length cap.
  if (st.objects[object.index].read_fast) {
    if (st.fast_text.size() > kMaxTextBytes) return std::unexpected(TextError::TooLong);
    return common::SecureBuffer::copy_of(st.fast_text.span());
  }
  const std::uint32_t begin = st.objects[object.index].begin;
  const std::uint32_t end = st.objects[object.index].end;
  common::SecureBuffer out;

  if (object.type == ObjectType::Map || object.type == ObjectType::Table) {
    // The winning value of each key, keys in byte order.
    std::vector<std::uint32_t> live;
    for (std::uint32_t k = begin; k < end; ++k)
      if (detail::op_visible(st.ops[detail::op_at(st, k)])) live.push_back(detail::op_at(st, k));
    // Keys sort by their bytes, and within one key the Lamport-greatest op comes first, so the
    // loop below appends only the first op of each key, which is the winner.
    std::sort(live.begin(), live.end(), [&](std::uint32_t a, std::uint32_t b) {
      const int c = detail::key_of(st, st.ops[a]).compare(detail::key_of(st, st.ops[b]));
      if (c != 0) return c < 0;
      return detail::op_less(st, st.ops[b], st.ops[a]);
    });
    detail::ValueWalker values(st);
    for (std::size_t k = 0; k < live.size(); ++k)
      if (k == 0 || detail::key_of(st, st.ops[live[k]]) != detail::key_of(st, st.ops[live[k - 1]]))
        detail::append_element(st, values, live[k], out);
    // The cap is checked after all appends, against the whole output.
    if (out.size() > kMaxTextBytes) return std::unexpected(TextError::TooLong);
    return out;
  }

  // Sequence: usually the ops are stored in element order already, which one
  // pass confirms; otherwise the element tree is built.
  if (!detail::append_stored_order(st, begin, end, out))
    detail::append_tree_order(st, begin, end, out);
  if (out.size() > kMaxTextBytes) return std::unexpected(TextError::TooLong);
  return out;
}

}  // namespace kova::automerge
