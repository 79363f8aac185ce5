#include "kova/protocol/legacy_note_blob.hpp"

#include <algorithm>

#include "events.hpp"
#include "kova/protocol/aead.hpp"
#include "two_layer_blob.hpp"

namespace kova::protocol {

namespace {
constexpr detail::TwoLayerFormat kKv01{"KV01", 0x01, 16'777'248};
}  // namespace

std::optional<DecryptedNote> decode_legacy_note_blob(std::span<const std::uint8_t> blob,
                                                     const NoteId& note_id,
                                                     std::span<const std::uint8_t, 32> items_key,
                                                     const ItemsKeyId& items_key_id) {
  auto opened = detail::open_two_layer_blob(blob, kKv01, items_key, items_key_id,
                                            aad_note_item_key_wrap(items_key_id, note_id),
                                            aad_note_content_encrypt(items_key_id, note_id));
  if (!opened) {
    events::note_blob_failed(detail::stage_name(opened.error()));
    return std::nullopt;
  }
  DecryptedNote note{std::move(*opened), {}, note_id};
  std::copy_n(blob.begin(), note.header.size(), note.header.begin());
  return note;
}

}  // namespace kova::protocol
