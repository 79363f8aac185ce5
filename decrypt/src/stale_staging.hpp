#pragma once
// Staging directories left beside the destination by an export that never
// finished (killed outright, or the machine went down): the private holder
// with the tree inside, or, from older runs, the tree itself. They may hold
// decrypted notes, so the run names them; it never removes them itself,
// since only the user knows whether anything in them is still wanted.

#include <filesystem>
#include <vector>

#include "kova/format/staging_dir.hpp"

namespace kova::decrypt {

// The directories "{dest}.staging-{pid}" and "{dest}.staging-{pid}-{random}"
// (a long dest cut as format::staging_name cuts it) in dest's held parent
// whose process no longer exists or is this one, sorted; called before this
// run creates its own. A pid that is alive (or belongs to someone else) is
// left out.
[[nodiscard]] std::vector<std::filesystem::path> stale_staging_dirs(
    const format::DestinationParent& parent);

}  // namespace kova::decrypt
