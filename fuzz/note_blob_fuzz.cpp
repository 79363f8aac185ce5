// Both note blob decoders under a fixed items key, items key id and note id,
// and the note-text entry of the export on the same blob, which takes an
// opened "NC05" document on to the Automerge reader.

#include "fuzz_support.hpp"
#include "kova/format/notes/decode.hpp"
#include "kova/protocol/legacy_note_blob.hpp"
#include "kova/protocol/crdt_note_blob.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace kova;
  const std::span<const std::uint8_t> blob(data, size);
  if (auto note = protocol::decode_legacy_note_blob(blob, fuzz::kNoteId, fuzz::kItemsKey,
                                                    fuzz::kItemsKeyId)) {
    fuzz::check(note->plaintext.size() < size, "note plaintext longer than its blob");
    fuzz::check(note->note_id == fuzz::kNoteId, "note opened under another id");
  }
  if (auto doc = protocol::decode_crdt_note_blob(blob, fuzz::kNoteId, fuzz::kItemsKey,
                                                 fuzz::kItemsKeyId)) {
    fuzz::check(doc->size() < size, "CRDT document longer than its blob");
  }
  (void)format::notes::decode_note_any(blob, fuzz::kNoteId, fuzz::kItemsKey, fuzz::kItemsKeyId);
  return 0;
}
