#include "kova/format/notes/export_mtime.hpp"

#include <sys/stat.h>

#include "events.hpp"
#include "kova/common/io_error.hpp"

namespace kova::format::notes {

void apply_updated_mtime(int fd, std::optional<TimePoint> time) {
  if (!time) return;
  const struct timespec times[2] = {
      {0, UTIME_OMIT},
      {static_cast<time_t>(time->seconds), static_cast<long>(time->nanos)},
  };
  if (::futimens(fd, times) != 0) {
    events::export_mtime_failed(common::classify(common::IoError::last()));
  }
}

}  // namespace kova::format::notes
