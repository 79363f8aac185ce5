#pragma once
// Builds whole vault directories for tests and tools: vault.meta, notes of
// both formats, snapshots, attachments with their catalog, preferences, and
// anything else a test wants to lie around.

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "kova/common/text.hpp"
#include "kova/protocol/format_profile.hpp"
#include "kova/testing/item_blobs.hpp"
#include "kova/testing/seal.hpp"
#include "kova/testing/vault_meta_builder.hpp"

namespace kova::testing {

struct CatalogEntry {
  std::string filename;
  std::string content_type;
  std::uint64_t size = 0;
};

class VaultBuilder {
 public:
  explicit VaultBuilder(const VaultMetaOptions& options = {});

  [[nodiscard]] const BuiltVaultMeta& meta() const noexcept { return meta_; }
  // The format profile of the layout the vault was built with.
  [[nodiscard]] const protocol::FormatProfile& profile() const noexcept;

  // A fresh version 7 note id; ids come out in ascending order.
  [[nodiscard]] common::Uuid next_note_id();

  // A "KV01" note holding markdown; returns its id.
  common::Uuid add_note(std::string_view markdown);
  // A "NC05" note holding an Automerge document.
  common::Uuid add_crdt_note(std::span<const std::uint8_t> document);
  // A sealed note under a given id (any format).
  void add_note_with_id(const common::Uuid& id, NoteBlobFormat format,
                        std::span<const std::uint8_t> content);
  // A snapshot file "snapshots/{name}" sealed for note_id.
  void add_snapshot(std::string name, const common::Uuid& note_id, std::string_view markdown);
  // Any file at a path relative to the vault directory.
  void add_file(const std::filesystem::path& relative, std::span<const std::uint8_t> bytes);
  void add_file(const std::filesystem::path& relative, std::string_view text);

  // An attachment blob plus its catalog entry; returns the 64-character id.
  std::string add_attachment(std::string_view filename, std::string_view content_type,
                             std::span<const std::uint8_t> content);
  // The catalog entry alone (no blob), or a blob alone (no entry).
  void add_catalog_entry(std::string id, CatalogEntry entry);
  // Replaces the generated catalog JSON; nullopt writes no catalog file at all.
  void set_catalog_json(std::optional<std::string> json);
  // The preferences document; nullopt (the default) writes no vault.prefs.
  void set_prefs_json(std::optional<std::string> json);
  // The JSON of a preferences document that remembers these folders.
  [[nodiscard]] static std::string prefs_with_folders(const std::vector<std::string>& folders);

  // Writes the vault into dir (created if missing).
  void write(const std::filesystem::path& dir) const;

 private:
  [[nodiscard]] std::string catalog_json() const;
  [[nodiscard]] Bytes seal_singleton(const protocol::SingletonKind& kind, bool catalog,
                                     std::string_view json) const;

  BuiltVaultMeta meta_;
  std::uint64_t id_clock_ = 0x0190f5e27c3a;  // 48-bit millisecond time of the first id
  std::map<std::filesystem::path, Bytes> files_;
  std::map<std::string, CatalogEntry> catalog_;
  std::optional<std::string> catalog_override_;
  bool catalog_overridden_ = false;
  std::optional<std::string> prefs_json_;
};

// JSON string literal with the escapes the vault's compact JSON uses.
[[nodiscard]] std::string json_string(std::string_view text);

}  // namespace kova::testing
