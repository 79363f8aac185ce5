#include "kova/testing/item_blobs.hpp"

#include "kova/common/byte_cursor.hpp"
#include "kova/protocol/aead.hpp"
#include "kova/protocol/primitives.hpp"

namespace kova::testing {

namespace {

Bytes seal_two_layer(std::string_view magic, std::uint8_t version,
                     std::span<const std::uint8_t, 32> items_key,
                     const protocol::ItemsKeyId& items_key_id, const protocol::Context& key_context,
                     const protocol::Context& content_context, std::span<const std::uint8_t> content) {
  common::Key32 item_key;
  fill_random(item_key.span());
  const auto key_nonce = random_nonce();
  const auto content_nonce = random_nonce();
  const Bytes sealed_key = seal_ctx(items_key, key_nonce, item_key.span(), key_context);
  const Bytes sealed_content = seal_ctx(item_key.span(), content_nonce, content, content_context);

  Bytes out(magic.begin(), magic.end());
  out.push_back(version);
  out.push_back(0x00);
  out.insert(out.end(), items_key_id.begin(), items_key_id.end());
  out.insert(out.end(), key_nonce.begin(), key_nonce.end());
  out.resize(out.size() + 2);
  common::store_u16be(out.data() + 46, static_cast<std::uint16_t>(sealed_key.size()));
  out.insert(out.end(), sealed_key.begin(), sealed_key.end());
  out.insert(out.end(), content_nonce.begin(), content_nonce.end());
  out.resize(out.size() + 4);
  common::store_u32be(out.data() + 136, static_cast<std::uint32_t>(sealed_content.size()));
  out.insert(out.end(), sealed_content.begin(), sealed_content.end());
  return out;
}

}  // namespace

Bytes seal_note_blob(NoteBlobFormat format, std::span<const std::uint8_t, 32> items_key,
                     const protocol::ItemsKeyId& items_key_id, const protocol::NoteId& note_id,
                     std::span<const std::uint8_t> content) {
  const bool crdt = format == NoteBlobFormat::Crdt;
  const protocol::FormatProfile& profile = crdt ? protocol::kFormatV2 : protocol::kFormatV1;
  return seal_two_layer(crdt ? "NC05" : "KV01", crdt ? 0x02 : 0x01, items_key, items_key_id,
                        protocol::aad_note_item_key_wrap(profile, items_key_id, note_id),
                        protocol::aad_note_content_encrypt(profile, items_key_id, note_id),
                        content);
}

Bytes seal_attachment_blob(protocol::FormatVersion version,
                           std::span<const std::uint8_t, 32> items_key,
                           const protocol::ItemsKeyId& items_key_id,
                           const protocol::AttachmentId& attachment_id,
                           std::string_view content_type, std::span<const std::uint8_t> content) {
  const bool v2 = version == protocol::FormatVersion::V2;
  const protocol::FormatProfile& profile = protocol::profile_of(version);
  return seal_two_layer(
      v2 ? "KVA5" : "KVA1", v2 ? 0x02 : 0x01, items_key, items_key_id,
      protocol::aad_wrap_attachment_key(profile, items_key_id, attachment_id),
      protocol::aad_encrypt_attachment(profile, items_key_id, attachment_id, content_type), content);
}

}  // namespace kova::testing
