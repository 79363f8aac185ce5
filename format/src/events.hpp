#pragma once
// Diagnostic events of the export walk, one function per emission site.
// Fields hold only fixed strings and failure names, never paths, names, ids
// or key material.

#include <string_view>

#include "kova/common/io_error.hpp"

namespace kova::format::events {

inline constexpr std::string_view kExportWalk = "kova_format::export_walk";
inline constexpr std::string_view kExportMtime = "kova_format::notes::export_mtime";

// Destination checks.
void dest_parent_missing();
void dest_already_exists();
void dest_inside_forbidden_root();
void dest_no_final_component();
// Items.
void note_cannot_decrypt();
void note_plaintext_not_utf8();
void attachment_absent_from_catalog();
void dedup_retry_cap_exceeded();
void attachment_blob_gone();
void attachment_blob_undecryptable();
// Modification time from front matter (a warning; the export goes on).
void export_mtime_failed(common::IoFailureKind kind);

}  // namespace kova::format::events
