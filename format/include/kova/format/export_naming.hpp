#pragma once
// Safe, unique names for the files and folders the export creates from user
// data (note titles, attachment file names, folder names).

#include <cstddef>
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <initializer_list>
#include <unordered_map>
#include <unordered_set>
#include <utility>

#include "kova/common/secure_buffer.hpp"
#include "kova/format/export_error.hpp"

namespace kova::format {

// Longest file name most Linux file systems accept, in bytes.
inline constexpr std::size_t kMaxFileNameBytes = 255;
// What de-duplication may add: " (9999)".
inline constexpr std::size_t kDedupSuffixBytes = 7;
// A fixed reserve below the file-name limit. It decides where long names are
// cut, so changing it would rename files in every export of long titles.
inline constexpr std::size_t kReservedNameBytes = 36;
// Cap for a sanitized component, so that it plus a de-duplication suffix (and
// the reserve above) still form a valid file name. A caller that appends an
// extension of its own (notes add ".md") passes this minus that extension.
inline constexpr std::size_t kMaxComponentBytes =
    kMaxFileNameBytes - kDedupSuffixBytes - kReservedNameBytes;
// A trailing extension up to this long survives the cap; longer ones are cut.
inline constexpr std::size_t kMaxKeptExtensionBytes = 32;

// raw made into one safe path component: White_Space trimmed, separators,
// reserved punctuation and controls replaced by "_", trailing dots and spaces
// removed, reserved device names prefixed with "_", and longer names cut at a
// character boundary to at most max_bytes (a short extension is kept). Gives
// a copy of fallback when nothing usable is left. Never fails.
[[nodiscard]] std::string sanitize_export_component(std::string_view raw,
                                                    std::string_view fallback,
                                                    std::size_t max_bytes = kMaxComponentBytes);

// Keys come from titles and folder names, so they live in wiping storage.
using DedupKey = common::WipingString;
// A name made from a title or a folder name on its way to the file system:
// wiping storage too, however often it is copied or grown.
using ExportName = common::WipingString;

// The key under which two names count as the same: NFC, then ASCII lower case.
// Text that is not valid UTF-8 is only lower-cased. Normalised in wiping
// memory: the name never passes through an unwiped heap block.
[[nodiscard]] DedupKey export_dedup_key(std::string_view name);

// name with " (n)" inserted before its extension ('Plan.md', 2 -> 'Plan (2).md';
// '.hidden', 1 -> '.hidden (1)').
[[nodiscard]] std::string suffixed_filename(std::string_view name, std::uint32_t n);

// De-duplication keys of the names already placed in one output directory.
// Beside the keys it remembers, per base-name key, the counter where the last
// search stopped: keys are only added, so the counters below it stay taken and
// n notes with one title cost O(n) instead of O(n^2) key computations.
class TakenSet {
 public:
  TakenSet() = default;
  TakenSet(std::initializer_list<std::string_view> keys) {
    for (const std::string_view key : keys) keys_.emplace(key);
  }

  [[nodiscard]] bool empty() const noexcept { return keys_.empty(); }
  [[nodiscard]] std::size_t size() const noexcept { return keys_.size(); }
  [[nodiscard]] bool contains(std::string_view key) const { return keys_.contains(key); }
  void insert(DedupKey key) { keys_.insert(std::move(key)); }
  // Removing a key may free a counter below a remembered one: forget them all.
  void erase(std::string_view key) {
    if (const auto it = keys_.find(key); it != keys_.end()) keys_.erase(it);
    next_counter_.clear();
  }

  // First counter for the base-name key that is not known to be taken (1 when none).
  [[nodiscard]] std::uint32_t first_untried(std::string_view base_key) const;
  // Records that every counter below next is taken for base_key. Never changes
  // which names are taken, hence const.
  void remember(DedupKey base_key, std::uint32_t next) const;

 private:
  template <class V>
  using Alloc = common::WipingAllocator<V>;
  std::unordered_set<DedupKey, common::TextHash, common::TextEq, Alloc<DedupKey>> keys_;
  mutable std::unordered_map<DedupKey, std::uint32_t, common::TextHash, common::TextEq,
                             Alloc<std::pair<const DedupKey, std::uint32_t>>>
      next_counter_;
};

// name, or the variant with the smallest free counter 1..9999, whose key is not
// in taken. The taken keys are not modified: the caller inserts the key of the
// result. When every variant is taken: emits the retry-cap event and returns
// Internal.
[[nodiscard]] std::expected<ExportName, VaultExportError> pick_deduped(const TakenSet& taken,
                                                                       std::string_view name);
// pick_deduped, with the key of the result then taken: one call, each key computed once.
[[nodiscard]] std::expected<ExportName, VaultExportError> take_deduped(TakenSet& taken,
                                                                       std::string_view name);

// take_deduped; when every counter is taken, the name with tag (something
// only this item has, such as its id) before its extension, cut to fit, and
// de-duplicated in turn. Fails only when that too has no free form left.
[[nodiscard]] std::expected<ExportName, VaultExportError> take_deduped_or_tagged(
    TakenSet& taken, std::string_view name, std::string_view tag);

}  // namespace kova::format
