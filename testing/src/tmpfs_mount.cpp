#include "kova/testing/tmpfs_mount.hpp"

#include <sys/mount.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <utility>

namespace kova::testing {

std::expected<TmpfsMount, std::string> TmpfsMount::mount(const std::filesystem::path& at,
                                                         std::size_t size_bytes) {
  if (::geteuid() != 0) return std::unexpected(std::string("mounting a tmpfs needs root"));
  const std::string data = "size=" + std::to_string(size_bytes) + ",mode=0700";
  if (::mount("tmpfs", at.c_str(), "tmpfs", MS_NOSUID | MS_NODEV, data.c_str()) != 0)
    return std::unexpected("mount -t tmpfs failed: " + std::string(std::strerror(errno)));
  return TmpfsMount(at);
}

TmpfsMount::TmpfsMount(TmpfsMount&& other) noexcept : path_(std::exchange(other.path_, {})) {}

TmpfsMount::~TmpfsMount() {
  if (path_.empty()) return;
  if (::umount2(path_.c_str(), 0) != 0) (void)::umount2(path_.c_str(), MNT_DETACH);
}

bool TmpfsMount::remount_read_only() {
  return ::mount(nullptr, path_.c_str(), nullptr, MS_REMOUNT | MS_RDONLY | MS_NOSUID | MS_NODEV,
                 nullptr) == 0;
}

}  // namespace kova::testing
