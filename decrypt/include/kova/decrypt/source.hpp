#pragma once
// Opening the source: a vault directory as it is, or a backup container
// verified and extracted into a private temporary directory.

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <utility>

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

// The error is the text printed after "kova-decrypt: ".
[[nodiscard]] std::expected<OpenedSource, std::string> open_source(
    const std::filesystem::path& source);

}  // namespace kova::decrypt
