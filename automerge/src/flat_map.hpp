#pragma once
// An insert-only map by open addressing: entries in one vector in the order
// they were added, and a power-of-two table of their numbers, probed
// linearly and kept at most half full. A load that records thousands of
// changes makes a few blocks, where a node map makes one per change.

#include <algorithm>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <utility>
#include <vector>

namespace kova::automerge::detail {

// Fibonacci hashing: the top bits of the product spread any key hash over a
// table of 2^(64 - shift) slots.
[[nodiscard]] constexpr std::size_t fibonacci_slot(std::uint64_t hash, unsigned shift) noexcept {
  return static_cast<std::size_t>((hash * 0x9e3779b97f4a7c15ull) >> shift);
}

template <class Key, class Value, class KeyHash>
class FlatMap {
 public:
  void reserve(std::size_t n) {
    entries_.reserve(n);
    if (2 * n > slots_.size()) rehash(2 * n);
  }

  [[nodiscard]] std::size_t size() const noexcept { return entries_.size(); }

  [[nodiscard]] const Value* find(const Key& key) const noexcept {
    if (slots_.empty()) return nullptr;
    for (std::size_t i = home(key);; i = (i + 1) & (slots_.size() - 1)) {
      const std::uint32_t s = slots_[i];
      if (s == 0) return nullptr;
      if (entries_[s - 1].first == key) return &entries_[s - 1].second;
    }
  }
  [[nodiscard]] bool contains(const Key& key) const noexcept { return find(key) != nullptr; }

  // The value under key, and whether it was added now (as std::map's).
  std::pair<const Value*, bool> try_emplace(const Key& key, const Value& value) {
    if (2 * (entries_.size() + 1) > slots_.size()) rehash(2 * (entries_.size() + 1));
    std::size_t i = home(key);
    for (;; i = (i + 1) & (slots_.size() - 1)) {
      const std::uint32_t s = slots_[i];
      if (s == 0) break;
      if (entries_[s - 1].first == key) return {&entries_[s - 1].second, false};
    }
    entries_.emplace_back(key, value);
    // Entries are counted by the load's limits, far below 32 bits.
    slots_[i] = static_cast<std::uint32_t>(entries_.size());
    return {&entries_.back().second, true};
  }

 private:
  [[nodiscard]] std::size_t home(const Key& key) const noexcept {
    return fibonacci_slot(KeyHash{}(key), shift_);
  }
  void rehash(std::size_t at_least) {
    const std::size_t size = std::bit_ceil(std::max<std::size_t>(at_least, 16));
    slots_.assign(size, 0);
    shift_ = 64 - std::countr_zero(size);
    for (std::uint32_t n = 1; n <= entries_.size(); ++n) {
      std::size_t i = home(entries_[n - 1].first);
      while (slots_[i] != 0) i = (i + 1) & (size - 1);
      slots_[i] = n;
    }
  }

  std::vector<std::pair<Key, Value>> entries_;
  std::vector<std::uint32_t> slots_;
  unsigned shift_ = 64;
};

// The keys alone.
template <class Key, class KeyHash>
class FlatSet {
 public:
  void reserve(std::size_t n) { map_.reserve(n); }
  [[nodiscard]] std::size_t size() const noexcept { return map_.size(); }
  [[nodiscard]] bool contains(const Key& key) const noexcept { return map_.contains(key); }
  void insert(const Key& key) { map_.try_emplace(key, Nothing{}); }

 private:
  struct Nothing {};
  FlatMap<Key, Nothing, KeyHash> map_;
};

}  // namespace kova::automerge::detail
