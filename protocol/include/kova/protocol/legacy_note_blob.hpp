#pragma once
// Legacy note blobs, whose profile encodes notes as markdown: the note's item
// key sealed under the items key, and the note's markdown sealed under the
// item key, both bound to the items key id and the note id.

#include <array>
#include <cstdint>
#include <optional>
#include <span>

#include "kova/common/secure_buffer.hpp"
#include "kova/protocol/types.hpp"

namespace kova::protocol {

struct DecryptedNote {
  common::SecureBuffer plaintext;
  std::array<std::uint8_t, 112> header{};  // blob bytes 0..112, magic through sealed item key
  NoteId note_id{};
};

// The opened note, or nullopt; why it failed goes only to the
// "protocol::blob" debug event (stage Parse, ItemsKeyIdMismatch, OuterAead or InnerAead).
[[nodiscard]] std::optional<DecryptedNote> decode_legacy_note_blob(
    std::span<const std::uint8_t> blob, const NoteId& note_id,
    std::span<const std::uint8_t, 32> items_key, const ItemsKeyId& items_key_id);

}  // namespace kova::protocol
