#pragma once
// Where searches for a free " (n)" form of a name stopped, per name or key.
// Names are only ever added while the export runs, so the forms below where a
// search stopped stay taken: the next search for that key starts there, and n
// items of one name cost O(n) tries in all, not O(n^2). Private to format.

#include <algorithm>
#include <cstdint>
#include <unordered_map>
#include <utility>

#include "kova/common/secure_buffer.hpp"
#include "kova/common/text.hpp"

namespace kova::format {

// Keys come from the vault (names, titles, folder names): the map keeps
// them in wiping storage. Looked up by any type Hash and Eq accept, so a
// search needs no copy of its key until it is remembered.
template <class Key, class Hash = common::TextHash, class Eq = common::TextEq>
class StoppedSearches {
 public:
  // The counter the next search for key starts at, or fresh when none is
  // remembered.
  template <class K>
  [[nodiscard]] std::uint32_t first_untried(const K& key, std::uint32_t fresh) const {
    const auto it = next_.find(key);
    return it == next_.end() ? fresh : it->second;
  }
  // The next search for key starts at next, or where one already does if
  // that is further on.
  template <class K>
  void remember(K&& key, std::uint32_t next) {
    if (const auto it = next_.find(key); it != next_.end()) {
      it->second = std::max(it->second, next);
    } else {
      next_.emplace(Key(std::forward<K>(key)), next);
    }
  }

 private:
  std::unordered_map<Key, std::uint32_t, Hash, Eq,
                     common::WipingAllocator<std::pair<const Key, std::uint32_t>>>
      next_;
};

}  // namespace kova::format
