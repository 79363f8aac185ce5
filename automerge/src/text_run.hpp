#pragma once
// The text of a text object read straight from a document's ops, without the
// op table, for the shape nearly every note has: each op inserts a string,
// and the ops are stored in element order. A document keeps deletions only as
// successors, so an element shows when it has none. Anything else is left to
// the general reader.

#include <cstdint>
#include <span>
#include <vector>

#include "kova/common/secure_buffer.hpp"
#include "op_store.hpp"

namespace kova::automerge::detail {

class TextRun {
 public:
  // actors: actor bytes by actor number, which order concurrent inserts.
  explicit TextRun(std::span<const std::span<const std::uint8_t>> actors) noexcept
      : actors_(actors) {}

  [[nodiscard]] bool empty() const noexcept { return ids_.empty(); }
  [[nodiscard]] std::size_t size() const noexcept { return ids_.size(); }
  // The id of the element taken last; only when not empty().
  [[nodiscard]] OpIdRef last() const noexcept { return ids_.back(); }
  // The element whose place (as add() was given it) is place; kNone if none.
  [[nodiscard]] std::uint32_t element_at(std::uint32_t place) const noexcept;

  // Room for n elements, so that taking them does not reallocate.
  void reserve(std::size_t n) {
    ids_.reserve(n);
    places_.reserve(n);
  }

  // Takes the next stored element: its id, its place among all ops read
  // (ascending), the element it was inserted after (kNone: the head), and its
  // string when it shows. False where the stored order is not the element
  // order: the general reader then has to build the element tree. Inline:
  // it runs for every character of a note.
  [[nodiscard, gnu::always_inline]] bool add(OpIdRef id, std::uint32_t place, std::uint32_t parent,
                                             std::span<const std::uint8_t> shown, bool shows) {
    const auto e = static_cast<std::uint32_t>(ids_.size());
    if (!path_.empty() && path_.back().last == parent)
      path_.back().last = e;  // typing: after the element before
    else if (!branch(id, parent))
      return false;
    ids_.push_back(id);
    places_.push_back(place);
    if (shows) {
      // Strings of elements stored one after another lie back to back.
      if (shown.data() != to_ || to_ == nullptr) {
        flush();
        from_ = shown.data();
      }
      to_ = shown.data() + shown.size();
    }
    return true;
  }

  // Whether the element taken last ends the path, so that add() would take
  // an element inserted after it without branching; only when not empty().
  [[nodiscard]] bool last_ends_path() const noexcept {
    return !path_.empty() && path_.back().last == ids_.size() - 1;
  }
  // add() for n elements typed one after another when last_ends_path(): ids
  // first to first + n - 1 of one actor, the first inserted after the
  // element taken last; places from place on; all shown, their strings back
  // to back in shown.
  void add_run(OpIdRef first, std::uint32_t n, std::uint32_t place,
               std::span<const std::uint8_t> shown) {
    for (std::uint32_t i = 0; i < n; ++i) {
      ids_.push_back({first.ctr + i, first.actor});
      places_.push_back(place + i);
    }
    path_.back().last = static_cast<std::uint32_t>(ids_.size() - 1);
    if (shown.data() != to_ || to_ == nullptr) {
      flush();
      from_ = shown.data();
    }
    to_ = shown.data() + shown.size();
  }

  // The text of the elements taken, which add() built as they came.
  [[nodiscard]] common::SecureBuffer take_text();

 private:
  // Starts a branch for the next element, inserted after parent.
  [[nodiscard]] bool branch(OpIdRef id, std::uint32_t parent);
  // Lamport order: counter, then actor bytes.
  [[nodiscard]] bool less(OpIdRef a, OpIdRef b) const noexcept;
  void flush();

  struct Branch {
    std::uint32_t first, last;  // elements; every element between is on the branch
  };
  std::span<const std::span<const std::uint8_t>> actors_;
  std::vector<OpIdRef> ids_;           // by element
  std::vector<std::uint32_t> places_;  // by element, ascending
  std::vector<Branch> path_;           // from the head to the latest element
  common::SecureBuffer text_;
  const std::uint8_t* from_ = nullptr;  // a stretch of shown strings not yet in text_
  const std::uint8_t* to_ = nullptr;
};

}  // namespace kova::automerge::detail
