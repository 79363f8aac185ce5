#include "two_layer_blob.hpp"

#include <algorithm>

#include "kova/common/byte_cursor.hpp"

namespace kova::protocol::detail {

namespace {

constexpr std::size_t kSealedKeySize = 64;

bool layout_ok(std::span<const std::uint8_t> blob, const TwoLayerFormat& format) {
  if (blob.size() < kTwoLayerHeaderSize) return false;
  if (!has_magic(blob, format.magic)) return false;
  if (blob[4] != format.version || blob[5] != 0x00) return false;
  if (common::load_u16be(blob.data() + 46) != kSealedKeySize) return false;
  const std::uint32_t sealed_len = common::load_u32be(blob.data() + 136);
  if (sealed_len < kSealedTagSize || sealed_len > format.max_sealed_content) return false;
  return blob.size() - kTwoLayerHeaderSize == sealed_len;
}

}  // namespace

std::string_view stage_name(BlobStage stage) noexcept {
  switch (stage) {
    case BlobStage::Parse: return "Parse";
    case BlobStage::ItemsKeyIdMismatch: return "ItemsKeyIdMismatch";
    case BlobStage::OuterAead: return "OuterAead";
    case BlobStage::InnerAead: return "InnerAead";
  }
  return "Parse";
}

namespace {

// The header, the items key id and the sealed item key, in check order.
std::expected<common::Key32, BlobStage> open_item_key(std::span<const std::uint8_t> blob,
                                                      const TwoLayerFormat& format,
                                                      std::span<const std::uint8_t, 32> items_key,
                                                      const ItemsKeyId& items_key_id,
                                                      const Context& key_context) {
  if (!layout_ok(blob, format)) return std::unexpected(BlobStage::Parse);
  // Public identifiers: an ordinary comparison is fine.
  if (!std::equal(items_key_id.begin(), items_key_id.end(), blob.begin() + 6)) {
    return std::unexpected(BlobStage::ItemsKeyIdMismatch);
  }
  auto item_key = open_key32(items_key, blob.subspan<22, 24>(), blob.subspan(48, kSealedKeySize),
                             key_context);
  if (!item_key) return std::unexpected(BlobStage::OuterAead);
  return std::move(*item_key);
}

}  // namespace

std::expected<common::SecureBuffer, BlobStage> open_two_layer_blob(
    std::span<const std::uint8_t> blob, const TwoLayerFormat& format,
    std::span<const std::uint8_t, 32> items_key, const ItemsKeyId& items_key_id,
    const Context& key_context, const std::optional<Context>& content_context) {
  auto item_key = open_item_key(blob, format, items_key, items_key_id, key_context);
  if (!item_key) return std::unexpected(item_key.error());
  if (!content_context) return std::unexpected(BlobStage::InnerAead);
  auto content = aead_open_ctx(item_key->span(), blob.subspan<112, 24>(),
                               blob.subspan(kTwoLayerHeaderSize), *content_context);
  if (!content) return std::unexpected(BlobStage::InnerAead);
  return std::move(*content);
}

std::expected<std::span<std::uint8_t>, BlobStage> open_two_layer_blob_in_place(
    std::span<std::uint8_t> blob, const TwoLayerFormat& format,
    std::span<const std::uint8_t, 32> items_key, const ItemsKeyId& items_key_id,
    const Context& key_context, const std::optional<Context>& content_context) {
  auto item_key = open_item_key(blob, format, items_key, items_key_id, key_context);
  if (!item_key) return std::unexpected(item_key.error());
  if (!content_context) return std::unexpected(BlobStage::InnerAead);
  auto content = aead_open_in_place(item_key->span(), blob.subspan<112, 24>(),
                                    blob.subspan(kTwoLayerHeaderSize), *content_context);
  if (!content) return std::unexpected(BlobStage::InnerAead);
  return *content;
}

std::expected<common::SecureBuffer, BlobStage> open_note_blob(
    std::span<const std::uint8_t> blob, const FormatProfile& profile,
    std::span<const std::uint8_t, 32> items_key, const ItemsKeyId& items_key_id,
    const NoteId& note_id) {
  return open_two_layer_blob(blob, note_format(profile), items_key, items_key_id,
                             aad_note_item_key_wrap(profile, items_key_id, note_id),
                             aad_note_content_encrypt(profile, items_key_id, note_id));
}

}  // namespace kova::protocol::detail
