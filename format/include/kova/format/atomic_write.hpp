#pragma once
// Writing a file so that its final name only ever holds the complete bytes:
// temporary name beside it, sync, rename, sync the directory.

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <span>

#include "kova/common/fs.hpp"

namespace kova::format {

// Process-wide source of temporary-name counters; never reset.
extern std::atomic<std::uint64_t> UNCLOBBERED_TEMP_COUNTER;

// Writes bytes under final_path (absolute, parent existing) through
// "{final}.{pid}-{counter}.tmp". Fails with an already-exists error, creating
// nothing, when anything is at final_path (links followed) or when 16 temporary
// names in a row are taken; removes the temporary file when a later step fails.
[[nodiscard]] common::IoResult<void> atomic_write_unclobbered_inner(
    const std::filesystem::path& final_path, std::span<const std::uint8_t> bytes);

// Renames tmp onto final and syncs final's parent directory. A sync error is
// returned although the rename has happened. A final path without a parent
// directory is a programming error and aborts the process.
[[nodiscard]] common::IoResult<void> finalize_atomic(const std::filesystem::path& tmp,
                                                     const std::filesystem::path& final_path);

}  // namespace kova::format
