/*
 * Emits the export walk's diagnostics, one function per place that reports. Most failures go
 * through walk_error at Error level on the walk channel, carrying a fixed message, the stage that
 * failed and an error kind name. A note that cannot be decrypted is logged at Debug level with an
 * outcome field instead. A failed modification-time update is a Warn on its own channel, carrying
 * the failure kind's name.
 */
#include "events.hpp"

#include "kova/common/diag.hpp"

namespace kova::format::events {

namespace diag = common::diag;
using diag::Level;

namespace {

// Every error event carries these same three fields, so one log filter can tell which stage of the
// walk failed and how.
void walk_error(std::string_view message, std::string_view stage, std::string_view kind) {
  diag::emit(Level::Error, kExportWalk,
             {{"message", message}, {"stage", stage}, {"error_kind", kind}});
}

}  // namespace

void dest_parent_missing() {
  walk_error("vault_export destination parent missing or not a directory", "dest_check",
             "InvalidDestination");
}
void dest_already_exists() {
  walk_error("vault_export destination already exists", "dest_check", "DestinationAlreadyExists");
}
void dest_inside_forbidden_root() {
  walk_error("vault_export destination is inside the app data dir / a vault root", "dest_check",
             "DestinationNotAllowed");
}
void dest_no_final_component() {
  walk_error("vault_export destination has no usable final path component", "dest_check",
             "InvalidDestination");
}
void note_cannot_decrypt() {
  diag::emit(Level::Debug, kExportWalk,
             {{"message", "vault_export note decode returned CannotDecrypt"},
              {"stage", "decode"},
              {"outcome", "cannot_decrypt"}});
}
void note_plaintext_not_utf8() {
  walk_error("vault_export post-AEAD plaintext is not valid UTF-8", "utf8_check",
             "InvalidPlaintextEncoding");
}
void attachment_absent_from_catalog() {
  walk_error("vault_export referenced attachment id absent from catalog", "catalog_lookup",
             "AttachmentMissing");
}
void dedup_retry_cap_exceeded() {
  walk_error("vault_export exceeded the suffix-dedup retry cap", "dedup", "Internal");
}
void attachment_blob_gone() {
  walk_error("vault_export attachment blob file is gone", "read_attachment_blob",
             "AttachmentMissing");
}
void attachment_blob_undecryptable() {
  walk_error("vault_export attachment blob failed to decrypt", "decode_attachment",
             "AttachmentCorrupt");
}
// Only a warning: the message itself records that the export had already succeeded, so nothing is
// undone.
void export_mtime_failed(common::IoFailureKind kind) {
  diag::emit(Level::Warn, kExportMtime,
             {{"message",
               "export mtime set from frontmatter updated: failed (non-fatal; export already "
               "succeeded)"},
              {"stage", "export_mtime"},
              {"io_failure_kind", common::io_failure_kind_name(kind)}});
}

}  // namespace kova::format::events
