#pragma once
// The output directory as the run sees it: made absolute once, checked
// against folders that cloud-sync clients upload, and named at the end.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace kova::decrypt {

// Joins a relative path to the working directory; "." and ".." stay, links
// are not resolved. Without a working directory the path stays relative.
[[nodiscard]] std::filesystem::path absolutize(const std::filesystem::path& path);

// The name of the first cloud-synced folder whose marker text occurs in the
// path (a case-sensitive substring match over the whole path), or nothing.
[[nodiscard]] std::optional<std::string_view> detect_cloud_root(const std::filesystem::path& path);

// "Exported plaintext to: {path}".
[[nodiscard]] std::string closing_line(const std::filesystem::path& path);

// The path as text for matching and display, invalid UTF-8 replaced by U+FFFD.
[[nodiscard]] std::string path_text(const std::filesystem::path& path);

}  // namespace kova::decrypt
