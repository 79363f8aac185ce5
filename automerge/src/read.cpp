// Reading the current state: the winning value at a root key, and the text of
// an object.

#include <algorithm>

#include "columns.hpp"
#include "kova/automerge/document.hpp"
#include "op_store.hpp"

namespace kova::automerge {
namespace {

using detail::kNone;
using detail::Op;

constexpr std::string_view kObjectReplacement = "\xEF\xBF\xBC";  // U+FFFC

std::string_view key_of(const Document::State& st, const Op& op) noexcept {
  return common::as_text(st.arena.at(op.key_a, op.key_b));
}

std::span<const std::uint8_t> value_bytes(const Document::State& st, const Op& op) noexcept {
  return st.arena.at(op.value_off, op.value_len);
}

bool is_string(const Op& op) noexcept {
  return op.action == static_cast<std::uint8_t>(detail::Action::Set) &&
         op.value_type == static_cast<std::uint8_t>(detail::ValueType::Str);
}

void append_value(const Document::State& st, common::SecureBuffer& out, const Op& op) {
  if (is_string(op))
    out.append(value_bytes(st, op));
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
    if (!detail::op_visible(op) || key_of(st, op) != key) continue;
    if (best == kNone || detail::op_less(st, st.ops[best], op)) best = i;
  }
  if (best == kNone) return std::nullopt;
  const Op& op = st.ops[best];
  if (detail::makes_object(op.action)) {
    for (std::uint32_t o = 1; o < st.objects.size(); ++o)
      if (st.objects[o].make_op == best) return Value{ObjectRef{o, st.objects[o].type}};
    return std::nullopt;
  }
  auto scalar = detail::decode_scalar({op.value_type, value_bytes(st, op)});
  if (!scalar) return std::nullopt;  // checked at load; kept total for safety
  if (scalar->kind == ScalarKind::Counter) {
    auto it = std::lower_bound(st.inc_succ.begin(), st.inc_succ.end(),
                               std::pair<std::uint32_t, std::uint32_t>{best, 0});
    for (; it != st.inc_succ.end() && it->first == best; ++it) {
      const Op& inc = st.ops[it->second];
      auto by = detail::decode_scalar({inc.value_type, value_bytes(st, inc)});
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
      const int c = key_of(st, st.ops[a]).compare(key_of(st, st.ops[b]));
      if (c != 0) return c < 0;
      return detail::op_less(st, st.ops[b], st.ops[a]);
    });
    for (std::size_t k = 0; k < live.size(); ++k)
      if (k == 0 || key_of(st, st.ops[live[k]]) != key_of(st, st.ops[live[k - 1]]))
        append_value(st, out, st.ops[live[k]]);
    return out;
  }

  // Sequence: elements form a tree under the element each was inserted
  // after; siblings go newest first, and a depth-first walk gives the order.
  // Element slots: 0 is the head, k + 1 the k-th insert op of the object.
  std::vector<std::uint32_t> elems;
  for (std::uint32_t k = begin; k < end; ++k)
    if ((st.ops[st.object_ops[k]].flags & detail::kInsert) != 0) elems.push_back(st.object_ops[k]);
  const std::size_t m = elems.size();
  // Op numbers ascend in object_ops, so slots follow by binary search; most
  // keys name the element just before, which is tried first.
  const auto slot_of = [&](std::uint32_t op_number, std::uint32_t hint) -> std::uint32_t {
    if (op_number == kNone) return 0;
    if (hint > 0 && elems[hint - 1] == op_number) return hint;
    auto it = std::lower_bound(elems.begin(), elems.end(), op_number);
    return static_cast<std::uint32_t>(it - elems.begin()) + 1;
  };
  // Counting sort of elements by parent; counts go in at the parent's index
  // and come out as group starts after the fill, without a second array.
  std::vector<std::uint32_t> parent(m + 1);
  std::vector<std::uint32_t> child_start(m + 2, 0);
  for (std::uint32_t e = 0; e < m; ++e) {
    parent[e] = slot_of(st.ops[elems[e]].key_a, e);
    ++child_start[parent[e]];
  }
  for (std::size_t p = 1; p < child_start.size(); ++p) child_start[p] += child_start[p - 1];
  std::vector<std::uint32_t> children(m);
  for (std::uint32_t e = static_cast<std::uint32_t>(m); e-- > 0;)
    children[--child_start[parent[e]]] = e + 1;
  for (std::size_t p = 0; p + 1 < child_start.size(); ++p) {
    auto first = children.begin() + child_start[p];
    auto last = children.begin() + child_start[p + 1];
    if (last - first > 1)
      std::sort(first, last, [&](std::uint32_t a, std::uint32_t b) {
        return detail::op_less(st, st.ops[elems[b - 1]], st.ops[elems[a - 1]]);
      });
  }

  // The winning visible op of each element: its insert or a later overwrite.
  std::vector<std::uint32_t>& winner = parent;  // parents are no longer needed
  winner.assign(m + 1, kNone);
  std::uint32_t last_slot = 0;
  for (std::uint32_t k = begin; k < end; ++k) {
    const std::uint32_t i = st.object_ops[k];
    const Op& op = st.ops[i];
    const bool insert = (op.flags & detail::kInsert) != 0;
    if (insert) ++last_slot;
    if (!detail::op_visible(op)) continue;
    const std::uint32_t s = insert ? last_slot : slot_of(op.key_a, last_slot);
    if (s == 0) continue;  // an overwrite of the head names no element
    if (winner[s] == kNone || detail::op_less(st, st.ops[winner[s]], op)) winner[s] = i;
  }

  out.reserve(m);  // one byte per element is the common case
  std::vector<std::uint32_t> stack{0};
  while (!stack.empty()) {
    const std::uint32_t node = stack.back();
    stack.pop_back();
    if (node != 0 && winner[node] != kNone) append_value(st, out, st.ops[winner[node]]);
    for (std::uint32_t c = child_start[node + 1]; c > child_start[node]; --c)
      stack.push_back(children[c - 1]);
  }
  return out;
}

}  // namespace kova::automerge
