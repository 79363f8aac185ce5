#pragma once
// Lexical parent and final component of a path, without touching the file
// system: repeated separators and inner "." components do not count, the
// root has no parent, and a final ".." is not a usable name.

#include <filesystem>
#include <optional>
#include <string_view>

namespace kova::format {

[[nodiscard]] std::optional<std::filesystem::path> lexical_parent(const std::filesystem::path& p);
// The final component when it is a plain name (not "." or "..").
[[nodiscard]] std::optional<std::string_view> lexical_file_name(const std::filesystem::path& p);

}  // namespace kova::format
