#pragma once
// The one entry through which the walk turns a note or snapshot file into
// note text: "NC05" blobs hold a CRDT document, anything else is tried as a
// legacy "KV01" blob.

#include <cstdint>
#include <expected>
#include <span>

#include "kova/common/secure_buffer.hpp"
#include "kova/common/text.hpp"
#include "kova/protocol/types.hpp"

namespace kova::format::notes {

enum class DecodeFailure {
  // Wrong key, damage, or not a note: why is visible only in diagnostic events.
  CannotDecrypt,
  // The machine ran out of memory while this one note was decoded: it says
  // nothing of the note, and more memory may well read it.
  OutOfMemory,
};

// The note text (UTF-8 for "NC05", as stored for "KV01"), or why there is
// none. Running out of memory while this one note is decoded is such a
// failure, not an exception.
[[nodiscard]] std::expected<common::SecureBuffer, DecodeFailure> decode_note_any(
    std::span<const std::uint8_t> blob, const common::Uuid& note_id,
    std::span<const std::uint8_t, 32> items_key, const protocol::ItemsKeyId& items_key_id);

}  // namespace kova::format::notes
