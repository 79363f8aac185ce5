#include "kova/protocol/crdt_note_blob.hpp"

#include "events.hpp"
#include "kova/protocol/aead.hpp"
#include "two_layer_blob.hpp"

namespace kova::protocol {

namespace {
constexpr detail::TwoLayerFormat kNc05{"NC05", 0x02, 16'777'248};
}  // namespace

std::optional<common::SecureBuffer> decode_crdt_note_blob(std::span<const std::uint8_t> blob,
                                                          const NoteId& note_id,
                                                          std::span<const std::uint8_t, 32> items_key,
                                                          const ItemsKeyId& items_key_id) {
  auto opened = detail::open_two_layer_blob(blob, kNc05, items_key, items_key_id,
                                            aad_nc05_item_key_wrap(items_key_id, note_id),
                                            aad_nc05_content_encrypt(items_key_id, note_id));
  if (!opened) {
    events::crdt_note_blob_failed(detail::stage_name(opened.error()));
    return std::nullopt;
  }
  return std::move(*opened);
}

}  // namespace kova::protocol
