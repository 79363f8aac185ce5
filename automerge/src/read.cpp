// Reading the current state: the winning value at a root key, and the text of
// an object.

#include <algorithm>
#include <cstring>

#include "columns.hpp"
#include "kova/automerge/document.hpp"
#include "op_store.hpp"

namespace kova::automerge {
namespace {

using detail::kNone;
using detail::Op;

constexpr std::string_view kObjectReplacement = "\xEF\xBF\xBC";  // U+FFFC

std::string_view key_of(const Op& op) noexcept {
  return {reinterpret_cast<const char*>(op.key_str), op.key_str_len};
}

std::span<const std::uint8_t> value_bytes(const Op& op) noexcept {
  return {op.value, op.value_len};
}

bool is_string(const Op& op) noexcept {
  return op.action == static_cast<std::uint8_t>(detail::Action::Set) &&
         op.value_type == static_cast<std::uint8_t>(detail::ValueType::Str);
}

void append_value(common::SecureBuffer& out, const Op& op) {
  if (is_string(op))
    out.append(value_bytes(op));
  else
    out.append(kObjectReplacement);
}

}  // namespace

std::optional<Value> Document::get_root(std::string_view key) const {
  const State& st = *state_;
  std::uint32_t best = kNone;
  for (std::uint32_t k = st.object_start[0]; k < st.object_start[1]; ++k) {
    const std::uint32_t i = st.object_ops[k];
    const Op& op = st.ops[i];
    if (!detail::op_visible(op) || key_of(op) != key) continue;
    if (best == kNone || detail::op_less(st, st.ops[best], op)) best = i;
  }
  if (best == kNone) return std::nullopt;
  const Op& op = st.ops[best];
  if (detail::makes_object(op.action)) {
    for (std::uint32_t o = 1; o < st.objects.size(); ++o)
      if (st.objects[o].make_op == best) return Value{ObjectRef{o, st.objects[o].type}};
    return std::nullopt;
  }
  auto scalar = detail::decode_scalar({op.value_type, value_bytes(op)});
  if (!scalar) return std::nullopt;  // checked at load; kept total for safety
  if (scalar->kind == ScalarKind::Counter) {
    auto it = std::lower_bound(st.inc_succ.begin(), st.inc_succ.end(),
                               std::pair<std::uint32_t, std::uint32_t>{best, 0});
    for (; it != st.inc_succ.end() && it->first == best; ++it) {
      const Op& inc = st.ops[it->second];
      auto by = detail::decode_scalar({inc.value_type, value_bytes(inc)});
      if (!by) continue;
      const std::int64_t step = by->kind == ScalarKind::Uint ? static_cast<std::int64_t>(by->uint)
                                                             : by->integer;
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
  const std::uint32_t begin = st.object_start[object.index];
  const std::uint32_t end = st.object_start[object.index + 1];
  common::SecureBuffer out;

  if (object.type == ObjectType::Map || object.type == ObjectType::Table) {
    // The winning value of each key, keys in byte order.
    std::vector<std::uint32_t> live;
    for (std::uint32_t k = begin; k < end; ++k)
      if (detail::op_visible(st.ops[st.object_ops[k]])) live.push_back(st.object_ops[k]);
    std::sort(live.begin(), live.end(), [&](std::uint32_t a, std::uint32_t b) {
      const int c = key_of(st.ops[a]).compare(key_of(st.ops[b]));
      if (c != 0) return c < 0;
      return detail::op_less(st, st.ops[b], st.ops[a]);
    });
    for (std::size_t k = 0; k < live.size(); ++k)
      if (k == 0 || key_of(st.ops[live[k]]) != key_of(st.ops[live[k - 1]]))
        append_value(out, st.ops[live[k]]);
    return out;
  }

  // Sequence: elements form a tree under the element each was inserted
  // after; siblings go newest first, and a depth-first walk gives the order.
  const std::uint32_t count = end - begin;
  std::vector<std::uint32_t> elems;  // op numbers of the insert ops
  std::vector<std::uint32_t> parent;
  std::vector<std::uint32_t> slot_of;  // op number -> element slot, for this object only
  slot_of.reserve(count);
  for (std::uint32_t k = begin; k < end; ++k)
    if ((st.ops[st.object_ops[k]].flags & detail::kInsert) != 0) elems.push_back(st.object_ops[k]);
  const auto slot = [&](std::uint64_t ctr, std::uint32_t actor) -> std::uint32_t {
    if (ctr == 0) return 0;  // the head
    const std::uint32_t op = st.index.find(ctr, actor);
    auto it = std::lower_bound(elems.begin(), elems.end(), op);
    return static_cast<std::uint32_t>(it - elems.begin()) + 1;
  };
  // elems ascends by op number, so a binary search maps op numbers to slots.
  const std::size_t m = elems.size();
  std::vector<std::uint32_t> child_start(m + 2, 0);
  parent.resize(m);
  for (std::size_t e = 0; e < m; ++e) {
    const Op& op = st.ops[elems[e]];
    parent[e] = slot(op.key_ctr, op.key_actor);
    ++child_start[parent[e] + 1];
  }
  for (std::size_t p = 1; p < child_start.size(); ++p) child_start[p] += child_start[p - 1];
  std::vector<std::uint32_t> children(m);
  {
    std::vector<std::uint32_t> fill(child_start.begin(), child_start.end() - 1);
    for (std::uint32_t e = 0; e < m; ++e) children[fill[parent[e]]++] = e + 1;
  }
  for (std::size_t p = 0; p + 1 < child_start.size(); ++p) {
    auto first = children.begin() + child_start[p];
    auto last = children.begin() + child_start[p + 1];
    if (last - first > 1)
      std::sort(first, last, [&](std::uint32_t a, std::uint32_t b) {
        return detail::op_less(st, st.ops[elems[b - 1]], st.ops[elems[a - 1]]);
      });
  }

  // The winning visible op of each element: its insert or a later overwrite.
  std::vector<std::uint32_t> winner(m + 1, kNone);
  for (std::uint32_t k = begin; k < end; ++k) {
    const std::uint32_t i = st.object_ops[k];
    const Op& op = st.ops[i];
    if (!detail::op_visible(op)) continue;
    const std::uint32_t s = (op.flags & detail::kInsert) != 0
                                ? slot(op.id_ctr, op.id_actor)
                                : slot(op.key_ctr, op.key_actor);
    if (s == 0) continue;  // an overwrite of the head names no element
    if (winner[s] == kNone || detail::op_less(st, st.ops[winner[s]], op)) winner[s] = i;
  }

  std::vector<std::uint32_t> stack{0};
  while (!stack.empty()) {
    const std::uint32_t node = stack.back();
    stack.pop_back();
    if (node != 0 && winner[node] != kNone) append_value(out, st.ops[winner[node]]);
    for (std::uint32_t c = child_start[node + 1]; c > child_start[node]; --c)
      stack.push_back(children[c - 1]);
  }
  (void)slot_of;
  return out;
}

}  // namespace kova::automerge
