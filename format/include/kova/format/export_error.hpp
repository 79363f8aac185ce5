#pragma once
// The failure kinds of the export engine and their user texts.

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

#include "kova/common/cause.hpp"
#include "kova/common/io_error.hpp"

namespace kova::format {

using common::IoFailureKind;

enum class ExportErrorKind : std::uint8_t {
  VaultNotFound,
  InvalidDestination,
  DestinationNotAllowed,
  DestinationAlreadyExists,
  Cancelled,
  Io,
  Internal,
};

// A plain value: the kind, and for Io the class of the operating-system
// failure. The cause, when known, rides beside the kind for the user's
// reason line; it takes no part in comparison.
struct VaultExportError {
  ExportErrorKind kind = ExportErrorKind::Internal;
  IoFailureKind io = IoFailureKind::Other;  // meaningful only for Io
  common::Cause cause{};

  [[nodiscard]] static VaultExportError of(ExportErrorKind k) noexcept { return {k, {}, {}}; }
  [[nodiscard]] static VaultExportError io_error(IoFailureKind c) noexcept {
    return {ExportErrorKind::Io, c, {}};
  }
  // Io with the class of the operating-system error.
  [[nodiscard]] static VaultExportError from(const common::IoError& e) noexcept {
    return io_error(common::classify(e));
  }
  // The same, keeping what was being done.
  [[nodiscard]] static VaultExportError from(const common::IoError& e, std::string what) {
    return {ExportErrorKind::Io, common::classify(e), common::Cause::io(std::move(what), e)};
  }
  // k, with the operating-system error that led to it.
  [[nodiscard]] static VaultExportError because(ExportErrorKind k, const common::IoError& e,
                                                std::string what) {
    return {k, {}, common::Cause::io(std::move(what), e)};
  }
  // k, with what led to it.
  [[nodiscard]] static VaultExportError because(ExportErrorKind k, common::Cause cause) noexcept {
    return {k, {}, std::move(cause)};
  }
  friend bool operator==(const VaultExportError& a, const VaultExportError& b) noexcept {
    return a.kind == b.kind && (a.kind != ExportErrorKind::Io || a.io == b.io);
  }
};

// How a reason names the staging directory beside dest: "{dest}.staging-…".
[[nodiscard]] std::string staging_label(const std::filesystem::path& dest);

// The short English text shown after "export failed: ".
[[nodiscard]] std::string_view export_error_message(const VaultExportError& error) noexcept;

}  // namespace kova::format
