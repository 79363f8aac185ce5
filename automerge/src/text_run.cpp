#include "text_run.hpp"

#include <algorithm>

namespace kova::automerge::detail {

std::uint32_t TextRun::element_at(std::uint32_t place) const noexcept {
  // The last stretch that starts at or before place holds it, if any does.
  auto it = std::upper_bound(stretches_.begin(), stretches_.end(), place,
                             [](std::uint32_t p, const Stretch& s) { return p < s.place; });
  if (it == stretches_.begin()) return kNone;
  const std::uint32_t end = it == stretches_.end() ? size_ : it->begin;
  --it;
  const std::uint32_t k = place - it->place;
  if (k >= end - it->begin) return kNone;
  hint_ = static_cast<std::size_t>(it - stretches_.begin());
  return it->begin + k;
}

OpIdRef TextRun::id_of(std::uint32_t e) const noexcept {
  const auto holds = [&](std::size_t k) {
    return k < stretches_.size() && stretches_[k].begin <= e &&
           (k + 1 == stretches_.size() || e < stretches_[k + 1].begin);
  };
  std::size_t k = hint_;
  if (!holds(k) && !holds(++k)) {
    const auto it = std::upper_bound(stretches_.begin(), stretches_.end(), e,
                                     [](std::uint32_t x, const Stretch& s) { return x < s.begin; });
    k = static_cast<std::size_t>(it - stretches_.begin()) - 1;  // the first stretch begins at element 0
  }
  const Stretch& s = stretches_[k];
  return {s.first.ctr + (e - s.begin), s.first.actor};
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
  OpIdRef above_id{};
  for (;;) {
    if (path_.empty()) {
      if (parent != kNone) return false;  // not an ancestor of the previous element
      break;
    }
    Branch& b = path_.back();
    if (parent != kNone && b.first <= parent && parent <= b.last) {
      if (parent != b.last) {
        above = parent + 1;
        above_id = id_of(above);
        b.last = parent;
      }
      break;
    }
    above = b.first;
    above_id = b.first_id;
    path_.pop_back();
  }
  if (above != kNone && !less(id, above_id)) return false;
  const std::uint32_t e = size_;
  path_.push_back({e, e, id});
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
