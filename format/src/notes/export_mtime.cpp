#include "kova/format/notes/export_mtime.hpp"

#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>

#include "kova/common/events.hpp"
#include "kova/common/fs.hpp"

namespace kova::format::notes {

namespace {

common::IoResult<void> set_mtime(const std::filesystem::path& path, const TimePoint& time) {
  int fd;
  do {
    // Write access is what the owner needs to set an explicit time; no
    // create, truncate or append so the exported bytes stay as written.
    fd = ::open(path.c_str(), O_WRONLY | O_CLOEXEC);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return std::unexpected(common::IoError::last());
  common::UniqueFd owned(fd);
  const struct timespec times[2] = {
      {0, UTIME_OMIT},
      {static_cast<time_t>(time.seconds), static_cast<long>(time.nanos)},
  };
  if (::futimens(fd, times) != 0) return std::unexpected(common::IoError::last());
  return {};
}

}  // namespace

void apply_updated_mtime_from(const std::filesystem::path& path, std::optional<TimePoint> time) {
  if (!time) return;
  if (auto r = set_mtime(path, *time); !r) {
    common::events::export_mtime_failed(common::classify(r.error()));
  }
}

}  // namespace kova::format::notes
