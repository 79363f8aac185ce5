// Snapshot history, and the ledger of items that could not be decrypted.

#include <algorithm>
#include <unordered_set>

#include "kova/common/byte_cursor.hpp"
#include "kova/common/fs.hpp"
#include "kova/common/text.hpp"
#include "kova/format/staging_dir.hpp"
#include "kova/format/notes/decode.hpp"
#include "walk_state.hpp"

namespace kova::format {

namespace {

constexpr std::string_view kLedgerHeader =
    "The following notes and snapshots could not be decrypted and were preserved under "
    "_undecodable/:\n";
constexpr std::string_view kUnreadableHeader =
    "The following items were not read, so nothing of them is in this export:\n";

// The text after the last "." when that dot is not the first character.
bool has_kov_extension(std::string_view name) {
  const auto dot = name.rfind('.');
  return dot != std::string_view::npos && dot != 0 && name.substr(dot + 1) == "kov";
}

struct SnapshotName {
  std::string text;  // for ordering, parsing and the exported name
  std::string raw;   // the name on disk, which may not be UTF-8
};

WalkResult<std::vector<SnapshotName>> list_snapshots(const VaultSource& source) {
  auto entries = source.list(VaultArea::Snapshots);
  if (!entries) return std::unexpected(read_failure(VaultArea::Snapshots, entries.error()));
  std::vector<SnapshotName> names;
  for (auto& entry : *entries) {
    if (!entry.regular) continue;
    std::string text = common::lossy_utf8(entry.name);
    if (text.ends_with(".kov")) names.push_back({std::move(text), std::move(entry.name)});
  }
  std::sort(names.begin(), names.end(),
            [](const SnapshotName& a, const SnapshotName& b) { return a.text < b.text; });
  return names;
}

// A name from the vault is used as a file name as it is when it is one: no
// control character and short enough for every name the export derives from
// it. Any other is made safe like a title, keeping ".kov", and takes the
// first " (n)" form no other snapshot uses.
std::string exported_snapshot_name(const SnapshotName& name,
                                   std::unordered_set<std::string>& used) {
  const std::string_view text = name.text;
  bool has_control = false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const auto c = static_cast<unsigned char>(text[i]);
    const bool c1 = c == 0xC2 && i + 1 < text.size() &&
                    static_cast<unsigned char>(text[i + 1]) >= 0x80 &&
                    static_cast<unsigned char>(text[i + 1]) <= 0x9F;
    has_control |= c < 0x20 || c == 0x7F || c1;
  }
  if (!has_control && text.size() <= kMaxComponentBytes) return name.text;
  const std::string base =
      sanitize_export_component(text.substr(0, text.size() - 4), "snapshot",
                                kMaxComponentBytes - 4) + ".kov";
  std::string chosen = base;
  for (std::uint32_t n = 1; used.contains(chosen) && n <= 9999; ++n)
    chosen = suffixed_filename(base, n);
  used.insert(chosen);
  return chosen;
}

common::IoResult<void> write_new_file(int dirfd, const std::string& name,
                                      std::span<const std::uint8_t> bytes) {
  auto fd = write_new_file_at(dirfd, name, bytes);
  if (!fd) return std::unexpected(fd.error());
  return fd->close();
}

}  // namespace

WalkResult<std::uint32_t> count_snapshot_files(const VaultSource& source) {
  auto entries = source.list(VaultArea::Snapshots);
  if (!entries) return std::unexpected(read_failure(VaultArea::Snapshots, entries.error()));
  std::uint32_t count = 0;
  for (const auto& entry : *entries) {
    if (entry.regular && has_kov_extension(common::lossy_utf8(entry.name)))
      ++count;
  }
  return count;
}

WalkResult<void> export_snapshots(WalkState& state) {
  const StageParams& params = state.params;
  auto names = list_snapshots(*params.source);
  if (!names) return std::unexpected(names.error());
  const auto total = static_cast<std::uint32_t>(names->size());
  std::unordered_set<std::string> used;
  for (const auto& name : *names) used.insert(name.text);
  std::vector<std::uint8_t> bytes;
  for (std::uint32_t i = 0; i < total; ++i) {
    if (auto cancel = state.hooks.check_cancel()) return std::unexpected(*cancel);
    const SnapshotName& name = (*names)[i];
    if (auto r = params.source->read(VaultArea::Snapshots, name.raw, bytes); !r) {
      if (!r.error().refusal)
        return std::unexpected(read_failure(VaultArea::Snapshots, r.error().io));
      record_unreadable(state, item_path(VaultArea::Snapshots, name.raw), *r.error().refusal);
      continue;
    }
    const std::string_view text = name.text;
    const auto note_id = common::parse_uuid(text.substr(0, text.find("__")));
    std::optional<common::SecureBuffer> plain;
    if (note_id)
      plain = notes::decode_note_any(bytes, *note_id, state.vault.items_key(),
                                     state.vault.items_key_id());
    const std::string exported = exported_snapshot_name(name, used);
    if (!plain) {
      if (auto r = preserve_undecodable(state, exported, bytes); !r) return r;
      continue;
    }
    const auto out_dir = state.staging.make_dirs("snapshots");
    if (!out_dir) return std::unexpected(write_failure(state, out_dir.error()));
    if (auto r = write_new_file(*out_dir, exported, plain->span()); !r)
      return std::unexpected(write_failure(state, r.error()));
    state.hooks.tick(i + 1, total, "snapshots");
    ++state.counters.snapshots;
  }
  return {};
}

WalkResult<void> preserve_undecodable(WalkState& state, std::string_view file_name,
                                      std::span<const std::uint8_t> raw) {
  const auto dir = state.staging.make_dirs("_undecodable");
  if (!dir) return std::unexpected(write_failure(state, dir.error()));
  // Two failed items can share a name (a snapshot named like a note file):
  // never overwrite one with the other, take the first free " (n)" name.
  std::string name(file_name);
  for (std::uint32_t n = 1;; ++n) {
    auto written = write_new_file(*dir, name, raw);
    if (written) break;
    if (!written.error().is_already_exists() || n > 9999)
      return std::unexpected(write_failure(state, written.error()));
    name = suffixed_filename(file_name, n);
  }
  state.failures.push_back(std::move(name));
  ++state.counters.failed;
  return {};
}

void record_unreadable(WalkState& state, std::string_view vault_path, Refusal why) {
  state.unreadable.push_back(std::string(vault_path) + ": " + std::string(refusal_text(why)));
  ++state.counters.failed;
}

WalkResult<void> write_failure_ledger(WalkState& state) {
  // One entry per line, whatever bytes a name from the vault holds.
  std::string ledger;
  if (!state.failures.empty()) ledger = kLedgerHeader;
  for (const auto& name : state.failures) {
    ledger += common::escape_unprintable(name);
    ledger += '\n';
  }
  if (!state.unreadable.empty()) ledger += kUnreadableHeader;
  for (const auto& entry : state.unreadable) {
    ledger += common::escape_unprintable(entry);
    ledger += '\n';
  }
  if (auto r = write_new_file(state.staging.fd(), "_FAILED.txt", common::as_bytes(ledger)); !r)
    return std::unexpected(write_failure(state, r.error()));
  return {};
}

}  // namespace kova::format
