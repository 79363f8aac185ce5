#pragma once
// A small tmpfs mounted for one test, for faults that permission bits cannot
// make when the tests run as root: a full device, a read-only file system.

#include <cstddef>
#include <expected>
#include <filesystem>
#include <string>

namespace kova::testing {

class TmpfsMount {
 public:
  // Mounts a tmpfs of size_bytes on the existing directory at; the error is
  // the reason it cannot be done here (not root, no mount permission).
  [[nodiscard]] static std::expected<TmpfsMount, std::string> mount(const std::filesystem::path& at,
                                                                    std::size_t size_bytes);
  TmpfsMount(TmpfsMount&& other) noexcept;
  TmpfsMount& operator=(TmpfsMount&&) = delete;
  TmpfsMount(const TmpfsMount&) = delete;
  TmpfsMount& operator=(const TmpfsMount&) = delete;
  // Unmounts, detaching it if it is still busy.
  ~TmpfsMount();

  [[nodiscard]] const std::filesystem::path& path() const noexcept { return path_; }
  // Makes the mounted file system read-only; false with errno set on failure.
  [[nodiscard]] bool remount_read_only();

 private:
  explicit TmpfsMount(std::filesystem::path path) : path_(std::move(path)) {}
  std::filesystem::path path_;
};

}  // namespace kova::testing
