#pragma once
// Sealed note blobs ("KV01", "NC05") and attachment blobs ("KVA1", "KVA5")
// for tests: fresh random item key and nonces unless an item key is given.

#include <cstdint>
#include <span>
#include <string_view>

#include "kova/common/secure_buffer.hpp"
#include "kova/protocol/types.hpp"
#include "kova/testing/seal.hpp"

namespace kova::testing {

// "KV01" and "NC05" blobs.
enum class NoteBlobFormat : std::uint8_t { Markdown, Crdt };

[[nodiscard]] Bytes seal_note_blob(NoteBlobFormat format, std::span<const std::uint8_t, 32> items_key,
                                   const protocol::ItemsKeyId& items_key_id,
                                   const protocol::NoteId& note_id,
                                   std::span<const std::uint8_t> content);

// Version V1 writes "KVA1", V2 writes "KVA5".
[[nodiscard]] Bytes seal_attachment_blob(protocol::FormatVersion version,
                                         std::span<const std::uint8_t, 32> items_key,
                                         const protocol::ItemsKeyId& items_key_id,
                                         const protocol::AttachmentId& attachment_id,
                                         std::string_view content_type,
                                         std::span<const std::uint8_t> content);

}  // namespace kova::testing
