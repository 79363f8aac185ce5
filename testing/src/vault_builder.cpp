#include "kova/testing/vault_builder.hpp"

#include <fstream>
#include <stdexcept>

#include "kova/common/text.hpp"
#include "kova/protocol/envelope.hpp"
#include "kova/protocol/subkey.hpp"

namespace kova::testing {

std::string json_string(std::string_view text) {
  std::string out = "\"";
  for (const char c : text) {
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default: out.push_back(c);
    }
  }
  return out + "\"";
}

VaultBuilder::VaultBuilder(const VaultMetaOptions& options) : meta_(build_vault_meta(options)) {
  files_["vault.meta"] = meta_.bytes;
}

const protocol::FormatProfile& VaultBuilder::profile() const noexcept {
  return *protocol::meta_layout_of(meta_.bytes)->profile;
}

common::Uuid VaultBuilder::next_note_id() {
  common::Uuid id = random_array<16>();
  const std::uint64_t ms = id_clock_++;
  for (int i = 0; i < 6; ++i) id[static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(ms >> (40 - 8 * i));
  id[6] = static_cast<std::uint8_t>(0x70 | (id[6] & 0x0f));
  id[8] = static_cast<std::uint8_t>(0x80 | (id[8] & 0x3f));
  return id;
}

void VaultBuilder::add_note_with_id(const common::Uuid& id, NoteBlobFormat format,
                                    std::span<const std::uint8_t> content) {
  files_[std::filesystem::path("notes") / (common::format_uuid(id) + ".kov")] =
      seal_note_blob(format, meta_.items_key.span(), meta_.items_key_id, id, content);
}

common::Uuid VaultBuilder::add_note(std::string_view markdown) {
  const auto id = next_note_id();
  add_note_with_id(id, NoteBlobFormat::Markdown, bytes_of(markdown));
  return id;
}

common::Uuid VaultBuilder::add_crdt_note(std::span<const std::uint8_t> document) {
  const auto id = next_note_id();
  add_note_with_id(id, NoteBlobFormat::Crdt, document);
  return id;
}

void VaultBuilder::add_snapshot(std::string name, const common::Uuid& note_id,
                                std::string_view markdown) {
  files_[std::filesystem::path("snapshots") / name] = seal_note_blob(
      NoteBlobFormat::Markdown, meta_.items_key.span(), meta_.items_key_id, note_id, bytes_of(markdown));
}

void VaultBuilder::add_file(const std::filesystem::path& relative,
                            std::span<const std::uint8_t> bytes) {
  files_[relative] = Bytes(bytes.begin(), bytes.end());
}

void VaultBuilder::add_file(const std::filesystem::path& relative, std::string_view text) {
  add_file(relative, bytes_of(text));
}

std::string VaultBuilder::add_attachment(std::string_view filename, std::string_view content_type,
                                         std::span<const std::uint8_t> content) {
  const protocol::AttachmentId id = random_array<32>();
  const std::string id_text = common::lower_hex(id);
  files_[std::filesystem::path("attachments") / id_text] = seal_attachment_blob(
      profile().version, meta_.items_key.span(), meta_.items_key_id, id, content_type, content);
  catalog_[id_text] = {std::string(filename), std::string(content_type), content.size()};
  return id_text;
}

void VaultBuilder::add_catalog_entry(std::string id, CatalogEntry entry) {
  catalog_[std::move(id)] = std::move(entry);
}

void VaultBuilder::set_catalog_json(std::optional<std::string> json) {
  catalog_override_ = std::move(json);
  catalog_overridden_ = true;
}

void VaultBuilder::set_prefs_json(std::optional<std::string> json) { prefs_json_ = std::move(json); }

std::string VaultBuilder::prefs_with_folders(const std::vector<std::string>& folders) {
  std::string json = "{\"deliberate_folders\":[";
  for (std::size_t i = 0; i < folders.size(); ++i) {
    if (i > 0) json += ',';
    json += json_string(folders[i]);
  }
  return json + "],\"screen_capture_protection\":false}";
}

std::string VaultBuilder::catalog_json() const {
  std::string json = "{";
  bool first = true;
  for (const auto& [id, entry] : catalog_) {
    if (!first) json += ',';
    first = false;
    json += json_string(id) + ":{\"content_type\":" + json_string(entry.content_type) +
            ",\"created_at\":1700000000000,\"filename\":" + json_string(entry.filename) +
            ",\"size\":" + std::to_string(entry.size) + "}";
  }
  return json + "}";
}

Bytes VaultBuilder::seal_singleton(const protocol::SingletonKind& kind, bool catalog,
                                   std::string_view json) const {
  const common::Key32 key =
      meta_.group_key
          ? protocol::derive_group_subkey(profile(), meta_.group_key->span(),
                                          catalog ? protocol::GroupSubkeyLabel::AttachmentsCatalogKey
                                                  : protocol::GroupSubkeyLabel::PrefsKey)
          : protocol::derive_subkey(profile(), meta_.root_key.span(),
                                    catalog ? protocol::SubkeyLabel::AttachmentsCatalogKey
                                            : protocol::SubkeyLabel::PrefsKey);
  return seal_singleton_blob(kind, profile().version, key.span(), meta_.account_hash,
                             bytes_of(json));
}

void VaultBuilder::write(const std::filesystem::path& dir) const {
  auto put = [&](const std::filesystem::path& relative, std::span<const std::uint8_t> bytes) {
    const auto path = dir / relative;
    std::filesystem::create_directories(path.parent_path());
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    if (!out) throw std::runtime_error("cannot write " + path.string());
  };
  std::filesystem::create_directories(dir);
  for (const auto& [relative, bytes] : files_) put(relative, bytes);
  const std::optional<std::string> catalog =
      catalog_overridden_ ? catalog_override_
                          : (catalog_.empty() ? std::nullopt : std::optional(catalog_json()));
  if (catalog) put("vault.attachments", seal_singleton(protocol::kAttachmentsCatalogBlob, true, *catalog));
  if (prefs_json_) put("vault.prefs", seal_singleton(protocol::kPrefsBlob, false, *prefs_json_));
}

}  // namespace kova::testing
