#pragma once
// Opening the source: a vault directory as it is, or a backup container
// verified and extracted into a private temporary directory.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <utility>

#include "kova/format/backup_container.hpp"

namespace kova::decrypt {

// Owns the temporary extraction directory and removes it, with everything in
// it, when it goes; a failed removal is reported as a warning.
class TempDirGuard {
 public:
  explicit TempDirGuard(std::filesystem::path dir) : dir_(std::move(dir)) {}
  TempDirGuard(TempDirGuard&& other) noexcept : dir_(std::exchange(other.dir_, {})) {}
  TempDirGuard& operator=(TempDirGuard&&) = delete;
  TempDirGuard(const TempDirGuard&) = delete;
  ~TempDirGuard();
  [[nodiscard]] const std::filesystem::path& path() const noexcept { return dir_; }

 private:
  std::filesystem::path dir_;
};

struct OpenedSource {
  std::filesystem::path vault_dir;
  std::optional<TempDirGuard> temp;  // present for a container source
};

struct SourceError {
  enum class Kind : std::uint8_t { Failed, Cancelled } kind = Kind::Failed;
  std::string text;  // for Failed: the text printed after "kova-decrypt: "
};

// A container is verified under hooks, which may cancel it; a cancellation
// noticed before extraction starts creates no temporary directory.
[[nodiscard]] std::expected<OpenedSource, SourceError> open_source(
    const std::filesystem::path& source, format::VerifyHooks& hooks);

}  // namespace kova::decrypt
