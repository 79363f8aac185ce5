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

  [[nodiscard]] bool empty() const noexcept { return size_ == 0; }
  [[nodiscard]] std::size_t size() const noexcept { return size_; }
  // The id of the element taken last; only when not empty().
  [[nodiscard]] OpIdRef last() const noexcept {
    const Stretch& s = stretches_.back();
    return {s.first.ctr + (size_ - 1 - s.begin), s.first.actor};
  }
  // The element whose place (as add() was given it) is place; kNone if none.
  [[nodiscard]] std::uint32_t element_at(std::uint32_t place) const noexcept;

  // Room for n elements' stretches, so that taking them does not reallocate.
  void reserve(std::size_t n) { stretches_.reserve(n); }

  // Takes the next stored element: its id, its place among all ops read
  // (ascending), the element it was inserted after (kNone: the head), and its
  // string when it shows. False where the stored order is not the element
  // order: the general reader then has to build the element tree. Inline:
  // it runs for every character of a note.
  [[nodiscard, gnu::always_inline]] bool add(OpIdRef id, std::uint32_t place, std::uint32_t parent,
                                             std::span<const std::uint8_t> shown, bool shows) {
    const std::uint32_t e = size_;
    if (!path_.empty() && path_.back().last == parent)
      path_.back().last = e;  // typing: after the element before
    else if (!branch(id, parent))
      return false;
    append(id, place, 1);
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
    return !path_.empty() && path_.back().last == size_ - 1;
  }
  // add() for n elements typed one after another when last_ends_path(): ids
  // first to first + n - 1 of one actor, the first inserted after the
  // element taken last; places from place on; all shown, their strings back
  // to back in shown.
  void add_run(OpIdRef first, std::uint32_t n, std::uint32_t place,
               std::span<const std::uint8_t> shown) {
    append(first, place, n);
    path_.back().last = size_ - 1;
    if (shown.data() != to_ || to_ == nullptr) {
      flush();
      from_ = shown.data();
    }
    to_ = shown.data() + shown.size();
  }

  // add() for n elements typed one after another and deleted later, when
  // last_ends_path(): ids first to first + n - 1 of one actor, the first
  // inserted after the element taken last; places from place on; none shown.
  void add_hidden_run(OpIdRef first, std::uint32_t n, std::uint32_t place) {
    append(first, place, n);
    path_.back().last = size_ - 1;
  }

  // The text of the elements taken, which add() built as they came.
  [[nodiscard]] common::SecureBuffer take_text();

 private:
  // Starts a branch for the next element, inserted after parent.
  [[nodiscard]] bool branch(OpIdRef id, std::uint32_t parent);
  // Lamport order: counter, then actor bytes.
  [[nodiscard]] bool less(OpIdRef a, OpIdRef b) const noexcept;
  void flush();
  // The id of element e.
  [[nodiscard]] OpIdRef id_of(std::uint32_t e) const noexcept;

  // Elements typed one after another by one actor have ids and places that
  // count up together, so they are kept as stretches rather than one by one.
  struct Stretch {
    OpIdRef first;        // of its first element
    std::uint32_t place;  // of its first element
    std::uint32_t begin;  // its first element; it runs to the next stretch's
  };
  // Takes n elements with ids from first and places from place on.
  [[gnu::always_inline]] void append(OpIdRef first, std::uint32_t place, std::uint32_t n) {
    if (!stretches_.empty()) {
      const Stretch& s = stretches_.back();
      const std::uint32_t k = size_ - s.begin;
      if (first.actor == s.first.actor && first.ctr == s.first.ctr + k && place == s.place + k) {
        size_ += n;
        return;
      }
    }
    stretches_.push_back({first, place, size_});
    size_ += n;
  }

  struct Branch {
    std::uint32_t first, last;  // elements; every element between is on the branch
    OpIdRef first_id;           // which branch() compares with, kept to spare a search
  };
  std::span<const std::span<const std::uint8_t>> actors_;
  std::vector<Stretch> stretches_;  // by first element; places ascend throughout
  // The stretch element_at() found last: the element after it, which
  // id_of() is asked for next, is mostly in it or the next one.
  mutable std::size_t hint_ = 0;
  std::uint32_t size_ = 0;          // elements
  std::vector<Branch> path_;        // from the head to the latest element
  common::SecureBuffer text_;
  const std::uint8_t* from_ = nullptr;  // a stretch of shown strings not yet in text_
  const std::uint8_t* to_ = nullptr;
};

}  // namespace kova::automerge::detail
