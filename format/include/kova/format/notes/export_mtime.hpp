#pragma once
// Giving an exported note file the modification time from its front matter.

#include <filesystem>
#include <optional>

#include "kova/format/notes/title_extract.hpp"

namespace kova::format::notes {

// Sets path's modification time to time (nanosecond precision, access time
// untouched); does nothing when time is absent. A failure only emits the
// export-mtime warning event: the file is already exported.
void apply_updated_mtime_from(const std::filesystem::path& path, std::optional<TimePoint> time);

}  // namespace kova::format::notes
