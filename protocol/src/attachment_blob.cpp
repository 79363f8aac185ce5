#include "kova/protocol/attachment_blob.hpp"

#include "events.hpp"
#include "kova/protocol/aead.hpp"
#include "two_layer_blob.hpp"

namespace kova::protocol {

namespace {

// The catalog does not bound content types; one too long for its 16-bit
// length prefix can never have been sealed, so it is a failure, not a fault.
std::optional<Context> content_context(const FormatProfile& profile,
                                       const ItemsKeyId& items_key_id,
                                       const AttachmentId& attachment_id,
                                       std::string_view content_type) {
  if (content_type.size() > 0xFFFF) return std::nullopt;
  return aad_encrypt_attachment(profile, items_key_id, attachment_id, content_type);
}

// A blob without a known magic is opened as the first profile's, which
// refuses it at its first check.
const FormatProfile& profile_of_blob(std::span<const std::uint8_t> blob) {
  const FormatProfile* profile = profile_of_attachment_blob(blob);
  return profile ? *profile : *kFormatProfiles.front();
}

// `open` is one of the two-layer openers, given everything but the blob.
template <class Open>
auto open_as(const FormatProfile& profile, bool report, const AttachmentId& attachment_id,
             std::string_view content_type, std::span<const std::uint8_t, 32> items_key,
             const ItemsKeyId& items_key_id, Open open) {
  auto opened = open(detail::attachment_format(profile), items_key, items_key_id,
                     aad_wrap_attachment_key(profile, items_key_id, attachment_id),
                     content_context(profile, items_key_id, attachment_id, content_type));
  if (!opened && report && profile.attachment_failure_event) {
    events::attachment_blob_failed(detail::stage_name(opened.error()));
  }
  return opened;
}

std::optional<common::SecureBuffer> decode_as(const FormatProfile& profile, bool report,
                                              std::span<const std::uint8_t> blob,
                                              const AttachmentId& attachment_id,
                                              std::string_view content_type,
                                              std::span<const std::uint8_t, 32> items_key,
                                              const ItemsKeyId& items_key_id) {
  auto opened = open_as(profile, report, attachment_id, content_type, items_key, items_key_id,
                        [&](const auto&... args) {
                          return detail::open_two_layer_blob(blob, args...);
                        });
  if (!opened) return std::nullopt;
  return std::move(*opened);
}

}  // namespace

std::optional<common::SecureBuffer> decode_attachment_blob(std::span<const std::uint8_t> blob,
                                                           const AttachmentId& attachment_id,
                                                           std::string_view content_type,
                                                           std::span<const std::uint8_t, 32> items_key,
                                                           const ItemsKeyId& items_key_id) {
  return decode_as(profile_of_blob(blob), true, blob, attachment_id, content_type, items_key,
                   items_key_id);
}

std::optional<common::SecureBuffer> decode_attachment_blob_as(
    const FormatProfile& profile, std::span<const std::uint8_t> blob,
    const AttachmentId& attachment_id, std::string_view content_type,
    std::span<const std::uint8_t, 32> items_key, const ItemsKeyId& items_key_id) {
  return decode_as(profile, false, blob, attachment_id, content_type, items_key, items_key_id);
}

std::optional<std::span<const std::uint8_t>> open_attachment_blob_in_place(
    common::SecureBuffer& blob, const AttachmentId& attachment_id, std::string_view content_type,
    std::span<const std::uint8_t, 32> items_key, const ItemsKeyId& items_key_id) {
  auto opened = open_as(profile_of_blob(blob.span()), true, attachment_id, content_type, items_key,
                        items_key_id, [&](const auto&... args) {
                          return detail::open_two_layer_blob_in_place(blob.span(), args...);
                        });
  if (!opened) return std::nullopt;
  return *opened;
}

}  // namespace kova::protocol
