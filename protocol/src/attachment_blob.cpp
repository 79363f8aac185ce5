#include "kova/protocol/attachment_blob.hpp"

#include <algorithm>

#include "events.hpp"
#include "kova/protocol/aead.hpp"
#include "two_layer_blob.hpp"

namespace kova::protocol {

namespace {

constexpr std::uint32_t kMaxSealedAttachment = 67'108'896;  // 64 MiB plus the tag
constexpr detail::TwoLayerFormat kKva1{"KVA1", 0x01, kMaxSealedAttachment};
constexpr detail::TwoLayerFormat kKva5{"KVA5", 0x02, kMaxSealedAttachment};

// The catalog does not bound content types; one too long for its 16-bit
// length prefix can never have been sealed, so it is a failure, not a fault.
std::optional<Context> content_context(FormatVersion version, const ItemsKeyId& items_key_id,
                                       const AttachmentId& attachment_id,
                                       std::string_view content_type) {
  if (content_type.size() > 0xFFFF) return std::nullopt;
  return version == FormatVersion::V2
             ? aad_encrypt_attachment_v0_2(items_key_id, attachment_id, content_type)
             : aad_encrypt_attachment(items_key_id, attachment_id, content_type);
}

bool is_v0_2(std::span<const std::uint8_t> blob) {
  constexpr std::string_view kMagicV2 = "KVA5";
  return blob.size() >= 4 && std::equal(kMagicV2.begin(), kMagicV2.end(), blob.begin());
}

}  // namespace

std::optional<common::SecureBuffer> decode_attachment_blob(std::span<const std::uint8_t> blob,
                                                           const AttachmentId& attachment_id,
                                                           std::string_view content_type,
                                                           std::span<const std::uint8_t, 32> items_key,
                                                           const ItemsKeyId& items_key_id) {
  if (is_v0_2(blob)) {
    return decode_attachment_blob_v0_2(blob, attachment_id, content_type, items_key, items_key_id);
  }
  auto opened = detail::open_two_layer_blob(
      blob, kKva1, items_key, items_key_id, aad_wrap_attachment_key(items_key_id, attachment_id),
      content_context(FormatVersion::V1, items_key_id, attachment_id, content_type));
  if (!opened) {
    events::attachment_blob_failed(detail::stage_name(opened.error()));
    return std::nullopt;
  }
  return std::move(*opened);
}

std::optional<common::SecureBuffer> decode_attachment_blob_v0_2(
    std::span<const std::uint8_t> blob, const AttachmentId& attachment_id,
    std::string_view content_type, std::span<const std::uint8_t, 32> items_key,
    const ItemsKeyId& items_key_id) {
  auto opened = detail::open_two_layer_blob(
      blob, kKva5, items_key, items_key_id,
      aad_wrap_attachment_key_v0_2(items_key_id, attachment_id),
      content_context(FormatVersion::V2, items_key_id, attachment_id, content_type));
  if (!opened) return std::nullopt;
  return std::move(*opened);
}

std::optional<std::span<const std::uint8_t>> open_attachment_blob_in_place(
    common::SecureBuffer& blob, const AttachmentId& attachment_id, std::string_view content_type,
    std::span<const std::uint8_t, 32> items_key, const ItemsKeyId& items_key_id) {
  const bool v0_2 = is_v0_2(blob.span());
  const auto version = v0_2 ? FormatVersion::V2 : FormatVersion::V1;
  auto opened = detail::open_two_layer_blob_in_place(
      blob.span(), v0_2 ? kKva5 : kKva1, items_key, items_key_id,
      v0_2 ? aad_wrap_attachment_key_v0_2(items_key_id, attachment_id)
           : aad_wrap_attachment_key(items_key_id, attachment_id),
      content_context(version, items_key_id, attachment_id, content_type));
  if (!opened) {
    if (!v0_2) events::attachment_blob_failed(detail::stage_name(opened.error()));
    return std::nullopt;
  }
  return *opened;
}

}  // namespace kova::protocol
