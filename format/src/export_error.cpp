/*
 * Turns export error kinds into short messages and builds the label that stands for a
 * destination's staging directory in messages.
 */
#include "kova/format/export_error.hpp"

namespace kova::format {

std::string_view export_error_message(const VaultExportError& error) noexcept {
  switch (error.kind) {
    case ExportErrorKind::VaultNotFound: return "no vault found at that path";
    case ExportErrorKind::InvalidDestination: return "destination is invalid";
    case ExportErrorKind::DestinationNotAllowed: return "destination is inside the vault";
    case ExportErrorKind::DestinationAlreadyExists: return "destination already exists";
    case ExportErrorKind::Cancelled: return "export cancelled";
    case ExportErrorKind::Io: return "an IO error occurred";
    case ExportErrorKind::Internal: return "an internal error occurred";
  }
  // Reached only for a kind value outside the listed enumerators, which gets the internal-error
  // text.
  return "an internal error occurred";
}

std::string staging_label(const std::filesystem::path& dest) {
  // For /out/vault// the label is /out/vault.staging-…, while a lone / keeps its slash.
  std::string text = dest.native();
  while (text.size() > 1 && text.back() == '/') text.pop_back();
  return text + ".staging-\u2026";
}

}  // namespace kova::format
