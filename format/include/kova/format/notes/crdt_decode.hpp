#pragma once
// Note text from a CRDT document: the text object under "text" in the root map.

#include <cstdint>
#include <optional>
#include <span>

#include "kova/common/secure_buffer.hpp"

namespace kova::format::notes::crdt_decode {

// The current text, or nothing when the document does not load or "text" is
// missing or holds a scalar (a number, or a plain string that is not text).
[[nodiscard]] std::optional<common::SecureBuffer> decode_note(
    std::span<const std::uint8_t> document);

}  // namespace kova::format::notes::crdt_decode
