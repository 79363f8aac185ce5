#include "kova/format/atomic_write.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <string>

namespace kova::format {

using common::IoError;
using common::IoResult;
using common::UniqueFd;

std::atomic<std::uint64_t> UNCLOBBERED_TEMP_COUNTER{0};

namespace {

constexpr int kTempNameAttempts = 16;

std::filesystem::path temp_path_for(const std::filesystem::path& final_path,
                                    std::uint64_t counter) {
  std::string name = final_path.native();
  name += '.';
  name += std::to_string(::getpid());
  name += '-';
  name += std::to_string(counter);
  name += ".tmp";
  return name;
}

IoResult<UniqueFd> create_exclusive(const std::filesystem::path& path) {
  int fd;
  do {
    fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return std::unexpected(IoError::last());
  return UniqueFd(fd);
}

IoResult<void> write_sync_close(UniqueFd fd, std::span<const std::uint8_t> bytes) {
  if (auto r = common::write_all(fd.get(), bytes); !r) return r;
  if (auto r = common::sync_fd(fd.get()); !r) return r;
  return fd.close();
}

}  // namespace

IoResult<void> atomic_write_unclobbered_inner(const std::filesystem::path& final_path,
                                              std::span<const std::uint8_t> bytes) {
  // Only a successful lookup means taken; a lookup error leaves the name free.
  struct stat st {};
  if (::stat(final_path.c_str(), &st) == 0) {
    return std::unexpected(IoError::already_exists("the final path already exists"));
  }

  std::filesystem::path tmp;
  UniqueFd fd;
  for (int attempt = 0; attempt < kTempNameAttempts && !fd.valid(); ++attempt) {
    tmp = temp_path_for(final_path, UNCLOBBERED_TEMP_COUNTER.fetch_add(1));
    auto created = create_exclusive(tmp);
    if (created) {
      fd = std::move(*created);
    } else if (!created.error().is_already_exists()) {
      return std::unexpected(created.error());
    }
  }
  if (!fd.valid()) {
    return std::unexpected(IoError::already_exists(
        "could not allocate a collision-free temp name at the export destination"));
  }

  auto written = write_sync_close(std::move(fd), bytes);
  if (written) written = finalize_atomic(tmp, final_path);
  if (!written) ::unlink(tmp.c_str());  // best effort; the first error is what matters
  return written;
}

IoResult<void> finalize_atomic(const std::filesystem::path& tmp,
                               const std::filesystem::path& final_path) {
  const std::filesystem::path parent = final_path.parent_path();
  if (parent.empty()) {
    std::fputs("atomic_write paths always have a parent directory\n", stderr);
    std::abort();
  }
  if (::rename(tmp.c_str(), final_path.c_str()) != 0) return std::unexpected(IoError::last());
  return common::sync_dir(parent);
}

}  // namespace kova::format
