#include "kova/protocol/crdt_note_blob.hpp"

#include "events.hpp"
#include "kova/protocol/format_profile.hpp"
#include "two_layer_blob.hpp"

namespace kova::protocol {

std::optional<common::SecureBuffer> decode_crdt_note_blob(std::span<const std::uint8_t> blob,
                                                          const NoteId& note_id,
                                                          std::span<const std::uint8_t, 32> items_key,
                                                          const ItemsKeyId& items_key_id) {
  const FormatProfile* profile = profile_of_note_blob(blob);
  if (!profile || profile->note_encoding != NoteEncoding::Crdt) {
    events::crdt_note_blob_failed(detail::stage_name(detail::BlobStage::Parse));
    return std::nullopt;
  }
  auto opened = detail::open_note_blob(blob, *profile, items_key, items_key_id, note_id);
  if (!opened) {
    events::crdt_note_blob_failed(detail::stage_name(opened.error()));
    return std::nullopt;
  }
  return std::move(*opened);
}

}  // namespace kova::protocol
