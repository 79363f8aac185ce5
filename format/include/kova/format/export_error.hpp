#pragma once
// The failure kinds of the export engine and their user texts.

#include <cstdint>
#include <string_view>

#include "kova/common/io_error.hpp"

namespace kova::format {

using common::IoFailureKind;

enum class ExportErrorKind : std::uint8_t {
  NotUnlocked,
  Busy,
  VaultNotFound,
  InvalidDestination,
  DestinationNotAllowed,
  DestinationAlreadyExists,
  CannotDecrypt,
  InvalidPlaintextEncoding,
  InvalidVaultMeta,
  AttachmentMissing,
  AttachmentCorrupt,
  Cancelled,
  Io,
  Internal,
};

// A plain value: the kind, and for Io the class of the operating-system failure.
struct VaultExportError {
  ExportErrorKind kind = ExportErrorKind::Internal;
  IoFailureKind io = IoFailureKind::Other;  // meaningful only for Io

  [[nodiscard]] static constexpr VaultExportError of(ExportErrorKind k) noexcept { return {k, {}}; }
  [[nodiscard]] static constexpr VaultExportError io_error(IoFailureKind c) noexcept {
    return {ExportErrorKind::Io, c};
  }
  // Io with the class of the operating-system error.
  [[nodiscard]] static VaultExportError from(const common::IoError& e) noexcept {
    return io_error(common::classify(e));
  }
  friend constexpr bool operator==(const VaultExportError& a, const VaultExportError& b) noexcept {
    return a.kind == b.kind && (a.kind != ExportErrorKind::Io || a.io == b.io);
  }
};

// The short English text shown after "export failed: ".
[[nodiscard]] std::string_view export_error_message(const VaultExportError& error) noexcept;

}  // namespace kova::format
