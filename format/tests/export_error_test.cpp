/*
 * Checks the fixed message for each export error kind and how errno-based IO errors map to IO
 * failure kinds.
 */
#include "kova/format/export_error.hpp"

#include <gtest/gtest.h>

#include <cerrno>

namespace kova::format {
namespace {

TEST(ExportError, EveryKindHasItsText) {
  using K = ExportErrorKind;
  const std::vector<std::pair<K, std::string_view>> cases = {
      {K::VaultNotFound, "no vault found at that path"},
      {K::InvalidDestination, "destination is invalid"},
      {K::DestinationNotAllowed, "destination is inside the vault"},
      {K::DestinationAlreadyExists, "destination already exists"},
      {K::Cancelled, "export cancelled"},
      {K::Internal, "an internal error occurred"},
  };
  // Each non-IO kind must give exactly its listed message.
  for (const auto& [kind, text] : cases) EXPECT_EQ(export_error_message(VaultExportError::of(kind)), text);
  // Every IO failure kind shares one message, so the message alone does not tell them apart.
  for (auto c : {IoFailureKind::PermissionDenied, IoFailureKind::NotFound, IoFailureKind::NoSpace,
                 IoFailureKind::Other}) {
    EXPECT_EQ(export_error_message(VaultExportError::io_error(c)), "an IO error occurred");
  }
  // from maps an errno-based IoError onto an IO kind, EACCES to PermissionDenied here.
  EXPECT_EQ(VaultExportError::from(common::IoError::from_errno(EACCES)),
            VaultExportError::io_error(IoFailureKind::PermissionDenied));
  // The cause rides beside the kind and takes no part in comparison.
  EXPECT_EQ(VaultExportError::from(common::IoError::from_errno(ENOSPC), "writing"),
            VaultExportError::io_error(IoFailureKind::NoSpace));
}

}  // namespace
}  // namespace kova::format
