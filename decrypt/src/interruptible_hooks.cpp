#include "interruptible_hooks.hpp"

namespace kova::decrypt {

void InterruptibleExportHooks::tick(std::uint32_t done, std::uint32_t total,
                                    std::string_view phase) {
  if (progress_ != nullptr) progress_->update(done, total, phase);
}

void InterruptibleExportHooks::step(std::string_view what) {
  if (progress_ != nullptr) progress_->show_step(what);
}

std::optional<format::VaultExportError> InterruptibleExportHooks::check_cancel() {
  if (interrupted_ == 0) return std::nullopt;
  if (progress_ != nullptr) progress_->acknowledge_interruption();
  return format::VaultExportError::of(format::ExportErrorKind::Cancelled);
}

std::optional<format::BackupContainerError> InterruptibleVerifyHooks::check_cancel() {
  if (interrupted_ == 0) return std::nullopt;
  if (progress_ != nullptr) progress_->acknowledge_interruption();
  return format::BackupContainerError::of(format::ContainerErrorKind::Cancelled);
}

void InterruptibleVerifyHooks::tick(std::uint64_t done, std::uint64_t total, std::string_view) {
  if (progress_ != nullptr) progress_->update_share(done, total, "verifying the container");
}

}  // namespace kova::decrypt
