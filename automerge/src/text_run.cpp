#include "text_run.hpp"

#include <algorithm>

namespace kova::automerge::detail {

std::uint32_t TextRun::element_at(std::uint32_t place) const noexcept {
  auto it = std::lower_bound(places_.begin(), places_.end(), place);
  return it != places_.end() && *it == place ? static_cast<std::uint32_t>(it - places_.begin())
                                             : kNone;
}

bool TextRun::less(OpIdRef a, OpIdRef b) const noexcept {
  if (a.ctr != b.ctr) return a.ctr < b.ctr;
  const auto& x = actors_[a.actor];
  const auto& y = actors_[b.actor];
  return std::lexicographical_compare(x.begin(), x.end(), y.begin(), y.end());
}

// Elements form a tree under the element each was inserted after; siblings
// go newest first, and a depth-first walk gives the order. As in the general
// reader's check of the stored order, only the path from the head to the
// latest element is kept, as branches of elements that each follow the one
// before; every op here is an element, so the one stored after p is p + 1.
bool TextRun::branch(OpIdRef id, std::uint32_t parent) {
  std::uint32_t above = kNone;  // parent's child on the path: the sibling visited before this one
  for (;;) {
    if (path_.empty()) {
      if (parent != kNone) return false;  // not an ancestor of the previous element
      break;
    }
    Branch& b = path_.back();
    if (parent != kNone && b.first <= parent && parent <= b.last) {
      if (parent != b.last) {
        above = parent + 1;
        b.last = parent;
      }
      break;
    }
    above = b.first;
    path_.pop_back();
  }
  if (above != kNone && !less(id, ids_[above])) return false;
  const auto e = static_cast<std::uint32_t>(ids_.size());
  path_.push_back({e, e});
  return true;
}

void TextRun::flush() {
  if (from_ != to_) text_.append(std::span<const std::uint8_t>(from_, to_));
  from_ = to_ = nullptr;
}

common::SecureBuffer TextRun::take_text() {
  flush();
  return std::move(text_);
}

}  // namespace kova::automerge::detail
