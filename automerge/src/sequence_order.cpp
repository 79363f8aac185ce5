#include "sequence_order.hpp"

#include <algorithm>
#include <vector>

#include "columns.hpp"

namespace kova::automerge::detail {
namespace {

constexpr std::string_view kObjectReplacement = "\xEF\xBF\xBC";  // U+FFFC

bool is_string(const Op& op) noexcept {
  return action_of(op) == static_cast<std::uint8_t>(Action::Set) &&
         value_type_of(op) == static_cast<std::uint8_t>(ValueType::Str);
}

bool is_element(const Op& op) noexcept {
  return (op.flags & kInsert) != 0 && (op.flags & kDead) == 0;
}

// Elements form a tree under the element each was inserted after; siblings
// go newest first, and a depth-first walk gives the order. This checks that
// elements arrive in that walk's order, keeping only the path from the head
// to the latest element, as branches of elements that each follow the one
// before (typing makes one long branch).
class PathCheck {
 public:
  PathCheck(const Document::State& st, std::uint32_t begin, std::uint32_t end) noexcept
      : st_(st), begin_(begin), end_(end), budget_(4 * std::size_t{end - begin} + 64) {}

  // Whether element e, inserted after p (kNone: the head), may come next.
  [[nodiscard]] bool place(std::uint32_t e, std::uint32_t p) {
    if (!path_.empty() && path_.back().last == p) {
      path_.back().last = e;
      return true;
    }
    std::uint32_t above = kNone;  // p's child on the path: the sibling visited before e
    for (;;) {
      if (path_.empty()) {
        if (p != kNone) return false;  // p is not an ancestor of the previous element
        break;
      }
      Branch& b = path_.back();
      if (p != kNone && b.first <= p && p <= b.last) {
        if (p != b.last) {
          above = next_element(p);
          if (above == kNone) return false;
          b.last = p;
        }
        break;
      }
      above = b.first;
      path_.pop_back();
    }
    if (above != kNone && !op_less(st_, st_.ops[e], st_.ops[above])) return false;
    path_.push_back({e, e});
    return true;
  }

 private:
  struct Branch {
    std::uint32_t first, last;  // op numbers; every element between is on the branch
  };

  // The element stored after element op; kNone once the work allowance is spent.
  std::uint32_t next_element(std::uint32_t op) {
    std::uint32_t k = op;
    if (!st_.object_ops.empty())
      k = static_cast<std::uint32_t>(
          std::lower_bound(st_.object_ops.begin() + begin_, st_.object_ops.begin() + end_, op) -
          st_.object_ops.begin());
    for (++k; k < end_ && budget_ > 0; ++k, --budget_)
      if (is_element(st_.ops[op_at(st_, k)])) return op_at(st_, k);
    return kNone;
  }

  const Document::State& st_;
  std::uint32_t begin_, end_;
  std::size_t budget_;  // keeps hostile layouts linear: past it, the tree is built instead
  std::vector<Branch> path_;
};

// Walks the ops in stored order, calling emit with the winning op of each
// element that has a visible one; fails where the stored order is not the
// element order.
template <class Emit>
bool walk_stored(const Document::State& st, std::uint32_t begin, std::uint32_t end, Emit emit) {
  PathCheck path(st, begin, end);
  std::uint32_t current = kNone, winner = kNone;
  for (std::uint32_t k = begin; k < end; ++k) {
    const std::uint32_t i = op_at(st, k);
    const Op& op = st.ops[i];
    if ((op.flags & kDead) != 0) continue;
    if ((op.flags & kInsert) != 0) {
      if (winner != kNone) emit(winner);
      if (!path.place(i, op.key)) return false;
      current = i;
      winner = op_visible(op) ? i : kNone;
      continue;
    }
    if (op.key == kNone) continue;  // an overwrite of the head names no element
    if (op.key != current) return false;
    if (op_visible(op) && (winner == kNone || op_less(st, st.ops[winner], op))) winner = i;
  }
  if (winner != kNone) emit(winner);
  return true;
}

}  // namespace

void append_element(const Document::State& st, ValueWalker& values, std::uint32_t i,
                    common::SecureBuffer& out) {
  if (is_string(st.ops[i]))
    out.append(values.bytes(i));
  else
    out.append(kObjectReplacement);
}

bool append_stored_order(const Document::State& st, std::uint32_t begin, std::uint32_t end,
                         common::SecureBuffer& out) {
  ValueWalker values(st);
  out.reserve(end - begin);  // one byte per op is the common case
  // Strings of elements stored one after another usually lie back to back
  // in the arena: each stretch goes into out in one append.
  const std::uint8_t* from = nullptr;
  const std::uint8_t* to = nullptr;
  const auto flush = [&] {
    if (from != to) out.append(std::span<const std::uint8_t>(from, to));
    from = to = nullptr;
  };
  const bool stored = walk_stored(st, begin, end, [&](std::uint32_t i) {
    if (!is_string(st.ops[i])) {
      flush();
      out.append(kObjectReplacement);
      return;
    }
    const std::span<const std::uint8_t> b = values.bytes(i);
    if (b.data() != to || to == nullptr) {
      flush();
      from = b.data();
    }
    to = b.data() + b.size();
  });
  flush();
  if (stored) return true;
  out.clear();
  return false;
}

void append_tree_order(const Document::State& st, std::uint32_t begin, std::uint32_t end,
                       common::SecureBuffer& out) {
  // Element slots: 0 is the head, e + 1 the e-th element of the object.
  std::size_t m = 0;
  for (std::uint32_t k = begin; k < end; ++k) m += is_element(st.ops[op_at(st, k)]) ? 1 : 0;
  std::vector<std::uint32_t> elems;
  elems.reserve(m);
  for (std::uint32_t k = begin; k < end; ++k)
    if (is_element(st.ops[op_at(st, k)])) elems.push_back(op_at(st, k));
  // Op numbers ascend, so slots follow by binary search; most keys name the
  // element just before, which is tried first.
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
    parent[e] = slot_of(st.ops[elems[e]].key, e);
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
        return op_less(st, st.ops[elems[b - 1]], st.ops[elems[a - 1]]);
      });
  }

  // The winning visible op of each element: its insert or a later overwrite.
  std::vector<std::uint32_t>& winner = parent;  // parents are no longer needed
  winner.assign(m + 1, kNone);
  std::uint32_t last_slot = 0;
  for (std::uint32_t k = begin; k < end; ++k) {
    const std::uint32_t i = op_at(st, k);
    const Op& op = st.ops[i];
    if ((op.flags & kDead) != 0) continue;
    const bool insert = (op.flags & kInsert) != 0;
    if (insert) ++last_slot;
    if (!op_visible(op)) continue;
    const std::uint32_t s = insert ? last_slot : slot_of(op.key, last_slot);
    if (s == 0) continue;  // an overwrite of the head names no element
    if (winner[s] == kNone || op_less(st, st.ops[winner[s]], op)) winner[s] = i;
  }

  ValueWalker values(st);
  std::vector<std::uint32_t> stack{0};
  while (!stack.empty()) {
    const std::uint32_t node = stack.back();
    stack.pop_back();
    if (node != 0 && winner[node] != kNone) append_element(st, values, winner[node], out);
    for (std::uint32_t c = child_start[node + 1]; c > child_start[node]; --c)
      stack.push_back(children[c - 1]);
  }
}

}  // namespace kova::automerge::detail
