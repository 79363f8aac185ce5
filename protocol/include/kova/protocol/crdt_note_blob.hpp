#pragma once
// CRDT note blobs, whose profile encodes notes as CRDT documents: the same
// two-layer layout as legacy note blobs; the content is a document in the
// Automerge binary format.

#include <cstdint>
#include <optional>
#include <span>

#include "kova/common/secure_buffer.hpp"
#include "kova/protocol/types.hpp"

namespace kova::protocol {

// The opened document bytes, or nullopt; why it failed goes only to the
// "protocol::crdt_note_blob" debug event. The item key is wiped before returning.
[[nodiscard]] std::optional<common::SecureBuffer> decode_crdt_note_blob(
    std::span<const std::uint8_t> blob, const NoteId& note_id,
    std::span<const std::uint8_t, 32> items_key, const ItemsKeyId& items_key_id);

}  // namespace kova::protocol
