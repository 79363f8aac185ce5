// Attachment embeds resolve against the vault's catalog to one exported name
// each; publication writes them later.

#include "events.hpp"
#include "kova/common/fs.hpp"
#include "walk_state.hpp"

namespace kova::format {

namespace {

WalkResult<protocol::AttachmentsCatalog> load_catalog(WalkState& state) {
  const StageParams& params = state.params;
  const common::Key32 key = state.vault.subkey(protocol::SubkeyLabel::AttachmentsCatalogKey);
  std::vector<std::uint8_t> bytes;
  if (auto r = params.source->read(VaultFile::AttachmentsCatalog, bytes); !r) {
    if (r.error().is_not_found()) return protocol::AttachmentsCatalog();
    if (!r.error().refusal)
      return std::unexpected(read_failure(VaultFile::AttachmentsCatalog, r.error().io));
    // Refused: as if there were no catalog.
    record_unreadable(state, item_path(VaultFile::AttachmentsCatalog), *r.error().refusal);
    return protocol::AttachmentsCatalog();
  }
  return protocol::attachments_catalog::read_or_empty(key.span(), state.vault.account_hash(),
                                                      bytes);
}

}  // namespace

WalkResult<void> resolve_embeds(WalkState& state, std::span<const EmbedSpan> spans) {
  for (const EmbedSpan& span : spans) {
    const std::string id(span.id);
    if (state.assigned.contains(id) || state.refused_attachments.contains(id)) continue;
    if (!state.catalog) {
      auto loaded = load_catalog(state);
      if (!loaded) return std::unexpected(loaded.error());
      state.catalog = std::move(*loaded);
    }
    const auto entry = state.catalog->find(id);
    if (entry == state.catalog->end()) {
      events::attachment_absent_from_catalog();
      return std::unexpected(VaultExportError::of(ExportErrorKind::AttachmentMissing));
    }
    // A blob that would not be read is left out now, while the failure list is
    // open; its embeds stay as written.
    if (auto r = state.params.source->check(VaultArea::Attachments, id); !r && r.error().refusal) {
      record_unreadable(state, item_path(VaultArea::Attachments, id), *r.error().refusal);
      state.refused_attachments.insert(id);
      continue;
    }
    TakenSet& taken = state.attachment_names;
    const std::string candidate = sanitize_export_component(entry->second.filename, "attachment");
    auto final_name = take_deduped(taken, candidate);
    if (!final_name) return std::unexpected(final_name.error());
    state.assigned.emplace(id, *final_name);
    state.pending.push_back({id, std::move(*final_name), entry->second.content_type});
  }
  return {};
}

}  // namespace kova::format
