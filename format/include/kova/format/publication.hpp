#pragma once
// Publication: the attachments the notes embed are decrypted into the staged
// tree, then the staging directory becomes the destination in one rename.

#include <cstdint>
#include <expected>
#include <filesystem>

#include "kova/common/secure_buffer.hpp"
#include "kova/format/export_error.hpp"
#include "kova/format/export_walk.hpp"
#include "kova/format/vault_source.hpp"

namespace kova::format {

struct ExportSummary {
  ExportCounters counters;
  std::uint32_t attachments = 0;
};

// Consumes the staged export: it ends published at the destination or deleted.
[[nodiscard]] std::expected<ExportSummary, VaultExportError> finalize_export(
    StagedExport staged, const VaultSource& source, common::Key32 items_key,
    const protocol::ItemsKeyId& items_key_id, ExportHooks& hooks);

}  // namespace kova::format
