#pragma once
// Attachment blobs: the two-layer note-blob layout with a 64 MiB content
// limit; the magic names the format profile. The attachment key is bound to
// the items key id and the attachment id; the content also to the content
// type, byte for byte.

#include <cstdint>
#include <optional>
#include <span>
#include <string_view>

#include "kova/common/secure_buffer.hpp"
#include "kova/protocol/format_profile.hpp"
#include "kova/protocol/types.hpp"

namespace kova::protocol {

// The attachment's bytes exactly as sealed, or nullopt. The magic chooses the
// profile; a failure emits the "protocol::attachment_blob" debug event when the
// profile says so. A content type over 65,535 bytes cannot be bound and fails as InnerAead.
[[nodiscard]] std::optional<common::SecureBuffer> decode_attachment_blob(
    std::span<const std::uint8_t> blob, const AttachmentId& attachment_id,
    std::string_view content_type, std::span<const std::uint8_t, 32> items_key,
    const ItemsKeyId& items_key_id);

// The given profile's blobs only; fails silently (no diagnostic event).
[[nodiscard]] std::optional<common::SecureBuffer> decode_attachment_blob_as(
    const FormatProfile& profile, std::span<const std::uint8_t> blob, const AttachmentId& attachment_id,
    std::string_view content_type, std::span<const std::uint8_t, 32> items_key,
    const ItemsKeyId& items_key_id);

// decode_attachment_blob without a second buffer, as the export opens blobs
// read from disk: on success the plaintext overwrites the blob inside `blob`
// and the returned span points at it there; `blob` wipes it when released.
[[nodiscard]] std::optional<std::span<const std::uint8_t>> open_attachment_blob_in_place(
    common::SecureBuffer& blob, const AttachmentId& attachment_id, std::string_view content_type,
    std::span<const std::uint8_t, 32> items_key, const ItemsKeyId& items_key_id);

}  // namespace kova::protocol
