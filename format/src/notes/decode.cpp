#include "kova/format/notes/decode.hpp"

#include <atomic>
#include <new>
#include <optional>
#include <stdexcept>

#include "decode_testing.hpp"
#include "kova/format/notes/crdt_decode.hpp"
#include "kova/protocol/legacy_note_blob.hpp"
#include "kova/protocol/crdt_note_blob.hpp"
#include "kova/protocol/format_profile.hpp"

namespace kova::format::notes {

namespace {

std::atomic<BeforeDecodeFn> g_before_decode{nullptr};

std::optional<common::SecureBuffer> decode(std::span<const std::uint8_t> blob,
                                           const common::Uuid& note_id,
                                           std::span<const std::uint8_t, 32> items_key,
                                           const protocol::ItemsKeyId& items_key_id) {
  if (protocol::note_encoding_of(blob) == protocol::NoteEncoding::Crdt) {
    auto document = protocol::decode_crdt_note_blob(blob, note_id, items_key, items_key_id);
    if (!document) return std::nullopt;
    return crdt_decode::decode_note(document->span());
  }
  auto note = protocol::decode_legacy_note_blob(blob, note_id, items_key, items_key_id);
  if (!note) return std::nullopt;
  return std::move(note->plaintext);
}

}  // namespace

void set_before_decode_for_testing(BeforeDecodeFn fn) noexcept { g_before_decode.store(fn); }

std::expected<common::SecureBuffer, DecodeFailure> decode_note_any(
    std::span<const std::uint8_t> blob, const common::Uuid& note_id,
    std::span<const std::uint8_t, 32> items_key, const protocol::ItemsKeyId& items_key_id) {
  // A note too large for the memory at hand is one note that cannot be read;
  // what it allocated is released as the exception unwinds, and the export
  // goes on without it. It is told apart from a note that does not decrypt:
  // the note may be whole, and the user is not to suspect the key or damage.
  try {
    if (const BeforeDecodeFn before = g_before_decode.load(std::memory_order_relaxed))
      before(note_id);
    auto text = decode(blob, note_id, items_key, items_key_id);
    if (!text) return std::unexpected(DecodeFailure::CannotDecrypt);
    return std::move(*text);
  } catch (const std::bad_alloc&) {
    return std::unexpected(DecodeFailure::OutOfMemory);
  } catch (const std::length_error&) {
    // A size no container can hold: asked for by the note itself, which
    // more memory would not read.
    return std::unexpected(DecodeFailure::CannotDecrypt);
  }
}

}  // namespace kova::format::notes
