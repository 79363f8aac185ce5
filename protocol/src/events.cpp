#include "events.hpp"

#include "kova/common/diag.hpp"

namespace kova::protocol::events {

namespace diag = common::diag;
using diag::Level;

void crdt_note_blob_failed(std::string_view stage) {
  diag::emit(Level::Debug, kCrdtNoteBlob,
             {{"message", "decode_crdt_note_blob failed"}, {"stage", stage}});
}
void attachment_blob_failed(std::string_view stage) {
  diag::emit(Level::Debug, kAttachmentBlob,
             {{"message", "decode_attachment_blob failed"}, {"stage", stage}});
}
void note_blob_failed(std::string_view stage) {
  diag::emit(Level::Debug, kNoteBlob, {{"message", "decode_note failed"}, {"stage", stage}});
}

}  // namespace kova::protocol::events
