#pragma once
// Publication: the attachments the notes embed are decrypted into the staged
// tree, then the staging directory becomes the destination in one rename.

#include <cstdint>
#include <expected>
#include <filesystem>

#include "kova/format/export_error.hpp"
#include "kova/format/export_walk.hpp"
#include "kova/format/vault_source.hpp"
#include "kova/protocol/vault.hpp"

namespace kova::format {

struct ExportSummary {
  ExportCounters counters;
  std::uint32_t attachments = 0;
};

// Consumes the staged export: it ends published at the destination or deleted.
// The attachments open under the items key of vault.
[[nodiscard]] std::expected<ExportSummary, VaultExportError> finalize_export(
    StagedExport staged, const VaultSource& source, const protocol::UnlockedVault& vault,
    ExportHooks& hooks);

}  // namespace kova::format
