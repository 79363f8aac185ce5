// Snapshot history, and the ledger of items that could not be decrypted.

#include <algorithm>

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

// The text after the last "." when that dot is not the first character.
bool has_kov_extension(std::string_view name) {
  const auto dot = name.rfind('.');
  return dot != std::string_view::npos && dot != 0 && name.substr(dot + 1) == "kov";
}

struct SnapshotName {
  std::string text;  // for ordering, parsing and the exported name
  std::string raw;   // the name on disk, which may not be UTF-8
};

WalkResult<std::vector<SnapshotName>> list_snapshots(const std::filesystem::path& vault_dir) {
  auto entries = list_directory(vault_dir / "snapshots");
  if (!entries) {
    if (entries.error().is_not_found()) return std::vector<SnapshotName>();
    return std::unexpected(io_kind(entries.error()));
  }
  std::vector<SnapshotName> names;
  for (auto& entry : *entries) {
    if (entry.type != DirEntry::Type::Regular) continue;
    std::string text = common::lossy_utf8(entry.name);
    if (text.ends_with(".kov")) names.push_back({std::move(text), std::move(entry.name)});
  }
  std::sort(names.begin(), names.end(),
            [](const SnapshotName& a, const SnapshotName& b) { return a.text < b.text; });
  return names;
}

common::IoResult<void> write_new_file(int dirfd, const std::string& name,
                                      std::span<const std::uint8_t> bytes) {
  auto fd = write_new_file_at(dirfd, name, bytes);
  if (!fd) return std::unexpected(fd.error());
  return fd->close();
}

}  // namespace

WalkResult<std::uint32_t> count_snapshot_files(const std::filesystem::path& vault_dir) {
  auto entries = list_directory(vault_dir / "snapshots");
  if (!entries) {
    if (entries.error().is_not_found()) return 0u;
    return std::unexpected(io_kind(entries.error()));
  }
  std::uint32_t count = 0;
  for (const auto& entry : *entries) {
    if (entry.type == DirEntry::Type::Regular && has_kov_extension(common::lossy_utf8(entry.name)))
      ++count;
  }
  return count;
}

WalkResult<void> export_snapshots(WalkState& state) {
  const StageParams& params = state.params;
  auto names = list_snapshots(params.vault_dir);
  if (!names) return std::unexpected(names.error());
  const auto total = static_cast<std::uint32_t>(names->size());
  for (std::uint32_t i = 0; i < total; ++i) {
    if (auto cancel = state.hooks.check_cancel()) return std::unexpected(*cancel);
    const SnapshotName& name = (*names)[i];
    auto bytes = common::read_file(params.vault_dir / "snapshots" / name.raw);
    if (!bytes) return std::unexpected(io_kind(bytes.error()));
    const std::string_view text = name.text;
    const auto note_id = common::parse_uuid(text.substr(0, text.find("__")));
    std::optional<common::SecureBuffer> plain;
    if (note_id)
      plain = notes::decode_note_any(*bytes, *note_id, params.items_key.span(), params.items_key_id);
    if (!plain) {
      if (!params.preserve_undecodable)
        return std::unexpected(VaultExportError::of(ExportErrorKind::CannotDecrypt));
      if (auto r = preserve_undecodable(state, name.text, *bytes); !r) return r;
      continue;
    }
    const auto out_dir = state.staging.make_dirs("snapshots");
    if (!out_dir) return std::unexpected(io_kind(out_dir.error()));
    if (auto r = write_new_file(*out_dir, name.text, plain->span()); !r)
      return std::unexpected(io_kind(r.error()));
    state.hooks.tick(i + 1, total, "snapshots");
    ++state.counters.snapshots;
  }
  return {};
}

WalkResult<void> preserve_undecodable(WalkState& state, std::string_view file_name,
                                      std::span<const std::uint8_t> raw) {
  const auto dir = state.staging.make_dirs("_undecodable");
  if (!dir) return std::unexpected(io_kind(dir.error()));
  // Two failed items can share a name (a snapshot named like a note file):
  // never overwrite one with the other, take the first free " (n)" name.
  std::string name(file_name);
  for (std::uint32_t n = 1;; ++n) {
    auto written = write_new_file(*dir, name, raw);
    if (written) break;
    if (!written.error().is_already_exists() || n > 9999)
      return std::unexpected(io_kind(written.error()));
    name = suffixed_filename(file_name, n);
  }
  state.failures.push_back(std::move(name));
  ++state.counters.failed;
  return {};
}

WalkResult<void> write_failure_ledger(WalkState& state) {
  std::string ledger(kLedgerHeader);
  for (const auto& name : state.failures) {
    ledger += name;
    ledger += '\n';
  }
  if (auto r = write_new_file(state.staging.fd(), "_FAILED.txt", common::as_bytes(ledger)); !r)
    return std::unexpected(io_kind(r.error()));
  return {};
}

}  // namespace kova::format
