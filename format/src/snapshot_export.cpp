// Snapshot history, and the list of items that could not be exported.

#include <algorithm>
#include <deque>
#include <unordered_set>
#include <utility>

#include "kova/common/byte_cursor.hpp"
#include "kova/common/fs.hpp"
#include "kova/common/text.hpp"
#include "kova/format/staging_dir.hpp"
#include "ordered_pool.hpp"
#include "staged_files.hpp"
#include "stopped_searches.hpp"
#include "walk_state.hpp"

namespace kova::format {

namespace {

// The snapshots' names, held all through their export: one block of text
// and an index into it, in place of two strings per name. The text is kept
// beside the name on disk only where it differs (not UTF-8), as it rarely does.
class SnapshotList {
 public:
  struct Name {
    std::string_view raw;   // the name on disk, which may not be UTF-8
    std::string_view text;  // for ordering, parsing and the exported name
  };

  // Keeps raw when its text names a snapshot file.
  void add(std::string_view raw) {
    std::string lossy;
    if (!common::is_valid_utf8(raw)) lossy = common::lossy_utf8(raw);
    if (!std::string_view(lossy.empty() ? raw : lossy).ends_with(".kov")) return;
    entries_.push_back({block_.size(), raw.size(), lossy.size()});
    block_ += raw;
    block_ += lossy;
  }
  // By text, then by the name on disk; no name is added after.
  void sort_and_seal() {
    block_.shrink_to_fit();
    entries_.shrink_to_fit();
    std::sort(entries_.begin(), entries_.end(), [this](const Entry& a, const Entry& b) {
      const Name x = name(a);
      const Name y = name(b);
      return x.text != y.text ? x.text < y.text : x.raw < y.raw;
    });
  }
  void reserve(std::size_t count, std::size_t bytes) {
    entries_.reserve(count);
    block_.reserve(bytes);
  }

  [[nodiscard]] std::size_t size() const noexcept { return entries_.size(); }
  [[nodiscard]] Name operator[](std::size_t i) const { return name(entries_[i]); }

 private:
  struct Entry {
    std::size_t at;          // where raw starts in block_
    std::size_t raw_size;
    std::size_t lossy_size;  // 0: the text is raw; else it follows raw
  };
  [[nodiscard]] Name name(const Entry& e) const {
    const std::string_view raw(block_.data() + e.at, e.raw_size);
    if (e.lossy_size == 0) return {raw, raw};
    return {raw, std::string_view(block_.data() + e.at + e.raw_size, e.lossy_size)};
  }

  std::string block_;
  std::vector<Entry> entries_;
};
using SnapshotName = SnapshotList::Name;

WalkResult<SnapshotList> list_snapshots(WalkState& state) {
  SnapshotList names;
  auto entries = state.params.source->list(VaultArea::Snapshots);
  if (!entries) {
    // A folder that cannot be listed costs its snapshots, not the export.
    if (!state.params.source->area_refusal(VaultArea::Snapshots))
      record_unreadable(state, item_path(VaultArea::Snapshots), common::describe(entries.error()));
    return names;
  }
  std::size_t bytes = 0;
  for (const auto& entry : *entries) bytes += entry.name.size();
  names.reserve(entries->size(), bytes);
  // Entries that are not plain files are kept too: reading them is refused,
  // and so they are listed rather than passed over.
  for (const auto& entry : *entries) names.add(entry.name);
  names.sort_and_seal();
  return names;
}

bool has_control(std::string_view text) {
  for (std::size_t i = 0; i < text.size(); ++i) {
    const auto c = static_cast<unsigned char>(text[i]);
    const bool c1 = c == 0xC2 && i + 1 < text.size() &&
                    static_cast<unsigned char>(text[i + 1]) >= 0x80 &&
                    static_cast<unsigned char>(text[i + 1]) <= 0x9F;
    if (c < 0x20 || c == 0x7F || c1) return true;
  }
  return false;
}

// Exported snapshot names, each given out once. A name from the vault is
// used as it is when it is a safe file name (no control character, short
// enough for every name the export derives from it) not given out yet; any
// other is made safe like a title, keeping ".kov", and takes the first
// " (n)" form that is neither given out nor another snapshot's own name.
// Names that differ on disk can read the same once decoded ("a\xff" and
// "a\xfe" both give "a\uFFFD").
class SnapshotNamer {
 public:
  // names must outlive the namer: its sets view their text.
  explicit SnapshotNamer(const SnapshotList& names) {
    own_names_.reserve(names.size());
    given_.reserve(names.size());
    for (std::size_t i = 0; i < names.size(); ++i) own_names_.emplace(names[i].text);
  }

  [[nodiscard]] std::string pick(const SnapshotName& name) {
    const std::string_view text = name.text;
    count_form_tried();
    if (!has_control(text) && text.size() <= kMaxComponentBytes && !given_.contains(text)) {
      base_ = text;
      next_ = 1;
      given_.emplace(text);
      return std::string(text);
    }
    const common::WipedString safe(sanitize_export_component(
        text.substr(0, text.size() - 4), "snapshot", kMaxComponentBytes - 4));
    base_.reserve(safe.text.size() + 4);
    base_ = safe.text;
    base_ += ".kov";
    next_ = 0;
    return next_free();
  }
  // Another name for the snapshot last picked, when the file system says
  // the one given exists already.
  [[nodiscard]] std::string next() {
    // A destination that folds case (vfat, exFAT, a network share) holds the
    // forms that other spellings of the base were given, which given_ tells
    // apart: go on past the last of them, so n spellings of one name cost a
    // few creates each, not one per spelling before them.
    next_ = std::max(next_, key_counter_.first_untried(export_dedup_key(base_), 0));
    return next_free();
  }

 private:
  // Views of the snapshots' own names or of made_: the sets hold no text.
  using NameSet = std::unordered_set<std::string_view, common::TextHash, common::TextEq>;

  // Gives out the first form of base_ from next_ on that is neither given
  // out nor a snapshot's own name.
  [[nodiscard]] std::string next_free() {
    // Names are only ever added to given_, so the counters below where the
    // last search for this base stopped are still taken: many snapshots cut
    // to one base cost a few tries each, not one per snapshot before them.
    next_ = std::max(next_, next_counter_.first_untried(base_, 0));
    for (;; ++next_) {
      count_form_tried();
      const common::WipedString candidate(next_ == 0 ? std::string(base_)
                                                     : suffixed_filename(base_, next_));
      if (given_.contains(candidate.text) || own_names_.contains(candidate.text)) continue;
      ++next_;
      // A base whose first form was free needs no entry: most snapshots,
      // whose names are made safe one by one.
      if (next_ > 1) {
        next_counter_.remember(base_, next_);
        key_counter_.remember(export_dedup_key(base_), next_);
      }
      // Not a snapshot's own name: kept here, where the set can view it.
      const std::string_view kept = made_.emplace_back(candidate.text);
      given_.emplace(kept);
      return std::string(kept);
    }
  }

  NameSet own_names_;
  NameSet given_;
  std::deque<ExportName> made_;  // names made safe or suffixed; a deque does not move them
  ExportName base_;
  std::uint32_t next_ = 1;
  // Per base, and per de-duplication key of a base, that met a taken form:
  // the counter after the last form given out. No more entries in each than
  // names given out.
  StoppedSearches<ExportName> next_counter_;
  StoppedSearches<DedupKey> key_counter_;
};

}  // namespace

std::string safe_vault_name(std::string_view raw) {
  const std::string text = common::lossy_utf8(raw);
  if (!has_control(text) && text.size() <= kMaxComponentBytes) return text;
  const std::string_view view = text;
  const std::string_view stem = view.ends_with(".kov") ? view.substr(0, view.size() - 4) : view;
  return sanitize_export_component(stem, "item", kMaxComponentBytes - 4) + ".kov";
}

WalkResult<void> export_snapshots(WalkState& state) {
  auto names = list_snapshots(state);
  if (!names) return std::unexpected(names.error());
  const auto total = static_cast<std::uint32_t>(names->size());
  SnapshotNamer namer(*names);
  // Workers read and decrypt ahead; this thread names and creates in order,
  // and with workers a writer fills the files behind it.
  FileWriter writer(decode_workers(state.params) > 1);
  OrderedPool<DecodedItem> pool(names->size(), decode_workers(state.params),
                                [&state, &names](std::size_t i) {
                                  const SnapshotName name = (*names)[i];
                                  const std::string_view text = name.text;
                                  return read_and_decode(
                                      state, VaultArea::Snapshots, name.raw,
                                      common::parse_uuid(text.substr(0, text.find("__"))));
                                },
                                decoded_weight, kDecodedBytesWaiting);
  for (std::uint32_t i = 0; i < total; ++i) {
    if (auto cancel = state.hooks.check_cancel()) return std::unexpected(*cancel);
    const SnapshotName name = (*names)[i];
    DecodedItem decoded = pool.take(i);
    const auto path = [&] { return item_path(VaultArea::Snapshots, name.raw); };
    if (!decoded.read) {
      record_unreadable(state, path(), decoded.read.error());
      continue;
    }
    const std::vector<std::uint8_t>& bytes = decoded.raw;
    if (decoded.out_of_memory) {
      if (auto r = record_out_of_memory(state, path(), bytes); !r) return r;
      continue;
    }
    auto& plain = decoded.plain;
    if (!plain) {
      if (auto r = preserve_undecodable(state, namer.pick(name), bytes); !r) return r;
      continue;
    }
    if (!decoded.utf8) {
      if (auto r = record_not_utf8(state, path(), bytes, plain->span()); !r) return r;
      continue;
    }
    const auto out_dir = state.staging.make_dirs("snapshots");
    if (!out_dir) return std::unexpected(write_failure(state, out_dir.error()));
    auto created = create_first_free(out_dir->fd(), {},
                                     [&](std::uint32_t n) -> std::optional<std::string> {
                                       return n == 0 ? namer.pick(name) : namer.next();
                                     });
    if (!created) return std::unexpected(write_failure(state, created.error()));
    if (auto r = writer.write(std::move(created->fd), std::move(*plain), std::nullopt); !r)
      return std::unexpected(write_failure(state, r.error()));
    // Their names join the "snapshots" set only when a note folder lands
    // there, read back from the staging tree, so the common export never
    // holds one key per snapshot.
    if (state.counters.snapshots == 0) state.folders.hold("snapshots");
    state.hooks.tick(i + 1, total, "snapshots");
    ++state.counters.snapshots;
  }
  if (auto r = writer.finish(); !r) return std::unexpected(write_failure(state, r.error()));
  return {};
}

namespace {

// Writes bytes in "_undecodable" under name or its next free form, which the
// folder's names then hold; returns the name used.
WalkResult<std::string> keep_undecodable(WalkState& state, std::string_view name,
                                         std::span<const std::uint8_t> bytes) {
  auto kept = keep_raw(state.staging, state.kept_raw, name, bytes);
  if (!kept) return std::unexpected(write_failure(state, kept.error()));
  state.names_in_own("_undecodable").insert(export_dedup_key(*kept));
  return std::move(*kept);
}

// The name an item of the vault is kept under in "_undecodable": its own, made safe.
std::string kept_name_of(std::string_view vault_path) {
  const auto slash = vault_path.rfind('/');
  return safe_vault_name(slash == std::string_view::npos ? vault_path
                                                         : vault_path.substr(slash + 1));
}

}  // namespace

WalkResult<void> preserve_undecodable(WalkState& state, std::string_view file_name,
                                      std::span<const std::uint8_t> raw) {
  auto kept = keep_undecodable(state, file_name, raw);
  if (!kept) return std::unexpected(kept.error());
  state.failures.add_undecrypted(std::move(*kept));
  return {};
}

std::string item_error_text(const ItemError& error) {
  if (error.refusal) return std::string(refusal_text(*error.refusal));
  return common::describe(error.io);
}

void record_unreadable(WalkState& state, std::string_view vault_path, std::string_view reason) {
  state.failures.add_unread(vault_path, reason);
}

void record_unreadable(WalkState& state, std::string_view vault_path, Refusal why) {
  record_unreadable(state, vault_path, refusal_text(why));
}

void record_unreadable(WalkState& state, std::string_view vault_path, const ItemError& error) {
  record_unreadable(state, vault_path, item_error_text(error));
}

WalkResult<void> record_unexported(WalkState& state, std::string_view vault_path,
                                   std::string_view reason, std::span<const std::uint8_t> raw) {
  std::string kept;
  if (!raw.empty()) {
    auto name = keep_undecodable(state, kept_name_of(vault_path), raw);
    if (!name) return std::unexpected(name.error());
    kept = std::move(*name);
  }
  state.failures.add_unexported(vault_path, reason, kept);
  return {};
}

WalkResult<void> record_not_utf8(WalkState& state, std::string_view vault_path,
                                std::span<const std::uint8_t> raw,
                                std::span<const std::uint8_t> text) {
  // The text is authentic, only not UTF-8: it is kept as decrypted, bytes as
  // they are, so that one stray byte does not cost the whole note.
  std::string name = kept_name_of(vault_path);
  if (name.ends_with(".kov")) name.resize(name.size() - 4);
  auto kept = keep_undecodable(state, name + ".md", text);
  if (!kept) return std::unexpected(kept.error());
  return record_unexported(state, vault_path,
                           "its text is not UTF-8 (as decrypted: " + *kept + ")", raw);
}

WalkResult<void> record_out_of_memory(WalkState& state, std::string_view vault_path,
                                     std::span<const std::uint8_t> raw) {
  if (auto r = record_unexported(state, vault_path, "not enough memory to decode it", raw); !r)
    return r;
  ++state.counters.out_of_memory;
  return {};
}

common::IoResult<void> write_failure_ledger(StagingDir& staging, const FailureList& failures) {
  const std::string ledger = failures.ledger();
  auto fd = write_new_file_at(staging.fd(), "_FAILED.txt", common::as_bytes(ledger));
  if (!fd) return std::unexpected(fd.error());
  return fd->close();
}

}  // namespace kova::format
