#include "kova/protocol/legacy_note_blob.hpp"

#include <algorithm>

#include "events.hpp"
#include "kova/protocol/format_profile.hpp"
#include "two_layer_blob.hpp"

namespace kova::protocol {

namespace {

// The profile of a markdown note blob, by its magic; nullptr for any other blob.
const FormatProfile* markdown_profile(std::span<const std::uint8_t> blob) {
  const FormatProfile* profile = profile_of_note_blob(blob);
  return profile && profile->note_encoding == NoteEncoding::Markdown ? profile : nullptr;
}

}  // namespace

std::optional<DecryptedNote> decode_legacy_note_blob(std::span<const std::uint8_t> blob,
                                                     const NoteId& note_id,
                                                     std::span<const std::uint8_t, 32> items_key,
                                                     const ItemsKeyId& items_key_id) {
  const FormatProfile* profile = markdown_profile(blob);
  if (!profile) {
    events::note_blob_failed(detail::stage_name(detail::BlobStage::Parse));
    return std::nullopt;
  }
  auto opened = detail::open_note_blob(blob, *profile, items_key, items_key_id, note_id);
  if (!opened) {
    events::note_blob_failed(detail::stage_name(opened.error()));
    return std::nullopt;
  }
  DecryptedNote note{std::move(*opened), {}, note_id};
  std::copy_n(blob.begin(), note.header.size(), note.header.begin());
  return note;
}

}  // namespace kova::protocol
