// Attachment embeds resolve against the vault's catalog to one exported name
// each; publication writes them later. Each name is claimed now with an empty
// file in "attachments", so that a name the file system folds together with
// another is known before any note points at it.

#include "events.hpp"
#include "kova/common/fs.hpp"
#include "kova/protocol/envelope.hpp"
#include "kova/protocol/format_profile.hpp"
#include "staged_files.hpp"
#include "walk_state.hpp"

namespace kova::format {

namespace {

// The catalog, or an empty one; one that cannot be read or opened is listed
// (its embeds are then listed one by one as ids the catalog does not hold).
WalkResult<protocol::AttachmentsCatalog> load_catalog(WalkState& state) {
  const StageParams& params = state.params;
  const std::string_view path = item_path(VaultFile::AttachmentsCatalog);
  std::vector<std::uint8_t> bytes;
  if (auto r = params.source->read(VaultFile::AttachmentsCatalog, bytes); !r) {
    if (r.error().is_not_found()) return protocol::AttachmentsCatalog();
    record_unreadable(state, path, r.error());
    return protocol::AttachmentsCatalog();
  }
  const common::Key32 key = state.vault.subkey(protocol::SubkeyLabel::AttachmentsCatalogKey);
  if (const auto* profile =
          protocol::profile_of_envelope(protocol::kAttachmentsCatalogBlob.magic, bytes)) {
    auto catalog = protocol::attachments_catalog::decode_attachments_catalog_versioned(
        *profile, key.span(), state.vault.account_hash(), bytes);
    if (catalog) return std::move(*catalog);
  }
  if (auto r = record_unexported(state, path, "does not open", bytes); !r)
    return std::unexpected(r.error());
  return protocol::AttachmentsCatalog();
}

// Claims a free name for the attachment in "attachments" with an empty file;
// nullopt when every form of its name is taken.
WalkResult<std::optional<ExportName>> claim_name(WalkState& state, std::string_view candidate,
                                                  std::string_view id) {
  TakenSet& taken = state.names_in_own("attachments");
  // The start of the id tells apart attachments that share a name past the counter's cap.
  const std::string_view tag = id.substr(0, 16);
  const auto dir = state.staging.make_dirs("attachments");
  if (!dir) return std::unexpected(write_failure(state, dir.error()));
  bool no_name = false;
  auto created = create_first_free(dir->fd(), {}, [&](std::uint32_t) -> std::optional<std::string> {
    auto name = take_deduped_or_tagged(taken, candidate, tag);
    if (!name) {
      no_name = true;
      return std::nullopt;
    }
    return std::string(*name);
  });
  if (no_name) return std::optional<ExportName>();
  if (!created) return std::unexpected(write_failure(state, created.error()));
  if (auto r = created->fd.close(); !r) return std::unexpected(write_failure(state, r.error()));
  ExportName name(created->name);
  common::wipe_string(created->name);
  return std::optional<ExportName>(std::move(name));
}

// An attachment left without a name (ids that share the tag that tells names
// apart past the counter's cap): listed with its blob kept raw, and its embeds
// stay as written.
WalkResult<void> leave_unnamed(WalkState& state, const std::string& id) {
  state.unassigned_attachments.insert(id);
  std::vector<std::uint8_t> raw;
  if (!state.params.source->read(VaultArea::Attachments, id, raw)) raw.clear();
  return record_unexported(state, item_path(VaultArea::Attachments, id), kNoNameLeft, raw);
}

}  // namespace

WalkResult<void> resolve_embeds(WalkState& state, std::span<const EmbedSpan> spans) {
  for (const EmbedSpan& span : spans) {
    const std::string id(span.id);
    if (state.assigned.contains(id) || state.unassigned_attachments.contains(id)) continue;
    if (!state.catalog) {
      auto loaded = load_catalog(state);
      if (!loaded) return std::unexpected(loaded.error());
      state.catalog = std::move(*loaded);
    }
    const auto entry = state.catalog->find(id);
    if (entry == state.catalog->end()) {
      // Listed at publication, with the blob kept raw; the embed stays as written.
      events::attachment_absent_from_catalog();
      state.unassigned_attachments.insert(id);
      state.uncatalogued.push_back(id);
      continue;
    }
    // A blob that would not be read is left out now, while the failure list is
    // open; its embeds stay as written.
    if (auto r = state.params.source->check(VaultArea::Attachments, id); !r && r.error().refusal) {
      record_unreadable(state, item_path(VaultArea::Attachments, id), *r.error().refusal);
      state.unassigned_attachments.insert(id);
      continue;
    }
    const common::WipedString candidate(
        sanitize_export_component(entry->second.filename, "attachment"));
    auto final_name = claim_name(state, candidate.text, id);
    if (!final_name) return std::unexpected(final_name.error());
    if (!*final_name) {
      if (auto r = leave_unnamed(state, id); !r) return r;
      continue;
    }
    state.assigned.emplace(id, **final_name);
    state.pending.push_back({id, std::move(**final_name), entry->second.content_type});
  }
  return {};
}

}  // namespace kova::format
