#pragma once
// The complete vocabulary of diagnostic events. Each function is one emission
// site; fields hold only fixed strings and failure names, never paths, names,
// ids or key material.

#include <string_view>

#include "kova/common/io_error.hpp"

namespace kova::common::events {

inline constexpr std::string_view kExportWalk = "kova_format::export_walk";
inline constexpr std::string_view kExportMtime = "kova_format::notes::export_mtime";
inline constexpr std::string_view kProtocolBlob = "protocol::blob";
inline constexpr std::string_view kProtocolCrdtNoteBlob = "protocol::crdt_note_blob";
inline constexpr std::string_view kProtocolAttachmentBlob = "protocol::attachment_blob";

// Export walk, destination checks.
void dest_parent_missing();
void dest_already_exists();
void dest_inside_forbidden_root();
void dest_no_final_component();
// Export walk, items.
void note_cannot_decrypt();
void note_plaintext_not_utf8();
void attachment_absent_from_catalog();
void dedup_retry_cap_exceeded();
void attachment_blob_gone();
void attachment_blob_undecryptable();
// Modification time from front matter (a warning; the export goes on).
void export_mtime_failed(IoFailureKind kind);
// Item decoders; stage is "Parse", "ItemsKeyIdMismatch", "OuterAead" or "InnerAead".
void crdt_note_blob_failed(std::string_view stage);
void attachment_blob_failed(std::string_view stage);
void note_blob_failed(std::string_view stage);

}  // namespace kova::common::events
