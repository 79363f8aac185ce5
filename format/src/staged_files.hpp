#pragma once
// Files the walk and publication create in the staging tree. Every create is
// exclusive; where the file system says a name exists although the export's
// own key says it is free (a case-insensitive file system folds more than
// ASCII case: "ä.md" after "Ä.md"), the item takes its next free form instead
// of stopping the export. Private to format.

#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "kova/common/fs.hpp"
#include "kova/format/staging_dir.hpp"

namespace kova::format {

// The one call that creates a file and writes its bytes (write_new_file_at).
using CreateStagedFileFn = common::IoResult<common::UniqueFd> (*)(
    int dirfd, const std::string& name, std::span<const std::uint8_t> bytes);
// Replaces that call, so a test can act as a file system that folds names
// together; nullptr restores it.
void set_create_staged_file_for_testing(CreateStagedFileFn fn) noexcept;

// The one call that makes a note folder with its missing ancestors
// (StagingDir::make_dirs), and its test replacement; nullptr restores it.
using MakeStagedDirsFn = common::IoResult<int> (*)(StagingDir& staging, std::string_view relative);
void set_make_staged_dirs_for_testing(MakeStagedDirsFn fn) noexcept;
[[nodiscard]] common::IoResult<int> make_staged_dirs(StagingDir& staging, std::string_view relative);

struct CreatedFile {
  common::UniqueFd fd;
  std::string name;  // the name it was created under
};

// Creates the file under next(0), and while the name exists already under
// next(1), next(2), ... (each call may return a name of its own or nothing,
// which ends the search with the last error).
[[nodiscard]] common::IoResult<CreatedFile> create_first_free(
    int dirfd, std::span<const std::uint8_t> bytes,
    const std::function<std::optional<std::string>(std::uint32_t attempt)>& next);

// Keeps an item's raw bytes in "_undecodable" under name, or the first free
// " (n)" form of it (two items can share a name: a snapshot named like a
// note file). Returns the name used.
[[nodiscard]] common::IoResult<std::string> keep_raw(StagingDir& staging, std::string_view name,
                                                     std::span<const std::uint8_t> bytes);

}  // namespace kova::format
