#pragma once
// The note text of a CRDT note document: the text object at key "text" of
// the document's root map, read at the document's current state.

#include <cstdint>
#include <optional>
#include <span>

#include "kova/common/secure_buffer.hpp"

namespace kova::format::notes::crdt_decode {

// The note text (UTF-8), or nothing when the document does not load, has no
// "text" key, or holds a scalar there (a number, a plain string).
[[nodiscard]] std::optional<common::SecureBuffer> decode_note(
    std::span<const std::uint8_t> document);

}  // namespace kova::format::notes::crdt_decode
