#pragma once
// The tool's own hooks: an interruption cancels the export or the container
// verification at the next item, and progress feeds the status line, which
// also acknowledges the interruption while the clean-up runs.

#include <csignal>
#include <cstdint>
#include <optional>
#include <string_view>

#include "kova/format/backup_container.hpp"
#include "kova/format/export_walk.hpp"
#include "progress_line.hpp"

namespace kova::decrypt {

class InterruptibleExportHooks final : public format::ExportHooks {
 public:
  // progress may be null: no status line.
  InterruptibleExportHooks(const volatile std::sig_atomic_t& interrupted, ProgressLine* progress)
      : interrupted_(interrupted), progress_(progress) {}
  void tick(std::uint32_t done, std::uint32_t total, std::string_view phase) override;
  void step(std::string_view what) override;
  // Cancelled once the flag is raised.
  [[nodiscard]] std::optional<format::VaultExportError> check_cancel() override;

 private:
  const volatile std::sig_atomic_t& interrupted_;
  ProgressLine* progress_;
};

class InterruptibleVerifyHooks final : public format::VerifyHooks {
 public:
  // progress may be null: no status line.
  explicit InterruptibleVerifyHooks(const volatile std::sig_atomic_t& interrupted,
                                    ProgressLine* progress = nullptr)
      : interrupted_(interrupted), progress_(progress) {}
  // The container's Cancelled error once the flag is raised.
  [[nodiscard]] std::optional<format::BackupContainerError> check_cancel() override;
  void tick(std::uint64_t done, std::uint64_t total, std::string_view) override;

 private:
  const volatile std::sig_atomic_t& interrupted_;
  ProgressLine* progress_;
};

}  // namespace kova::decrypt
