#pragma once
// Diagnostic events of the item decoders, one function per emission site.
// Fields hold only fixed strings and stage names, never ids or key material.

#include <string_view>

namespace kova::protocol::events {

inline constexpr std::string_view kNoteBlob = "protocol::blob";
inline constexpr std::string_view kCrdtNoteBlob = "protocol::crdt_note_blob";
inline constexpr std::string_view kAttachmentBlob = "protocol::attachment_blob";

// stage is "Parse", "ItemsKeyIdMismatch", "OuterAead" or "InnerAead".
void crdt_note_blob_failed(std::string_view stage);
void attachment_blob_failed(std::string_view stage);
void note_blob_failed(std::string_view stage);

}  // namespace kova::protocol::events
