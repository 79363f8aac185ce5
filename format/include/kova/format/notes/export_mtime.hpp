#pragma once
// Giving an exported note file the modification time from its front matter.

#include <optional>

#include "kova/format/notes/frontmatter.hpp"

namespace kova::format::notes {

// Sets the modification time of the open file fd to time (nanosecond
// precision, access time untouched); does nothing when time is absent. Called
// before the file is closed, so the time is part of what the export makes
// durable. A failure only emits the export-mtime warning event: the file is
// already exported.
void apply_updated_mtime(int fd, std::optional<TimePoint> time);

}  // namespace kova::format::notes
