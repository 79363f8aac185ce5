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

#include <expected>
#include <vector>

#include "kova/common/fs.hpp"
#include "kova/common/io_error.hpp"

namespace kova::decrypt {

// The destination made ready for staging: missing ancestors created, and an
// existing empty directory taken out of the way just before staging (and put
// back if the export then fails), since staging insists on a free path.
class PreparedDestination {
 public:
  PreparedDestination() = default;
  PreparedDestination(PreparedDestination&&) noexcept = default;
  PreparedDestination& operator=(PreparedDestination&&) noexcept = default;

  // Removes an empty directory found at the destination, if there was one.
  void clear_placeholder();
  // After a failed export: the empty directory back as it was, and the
  // ancestors this run created removed again while they are empty.
  void undo();

 private:
  friend struct PrepareAccess;
  std::filesystem::path dest_;
  // The destination's parent, held from the start: the empty directory is
  // taken away and put back through it, never by path.
  common::UniqueFd parent_;
  std::vector<std::filesystem::path> created_;  // outermost first
  std::optional<unsigned> placeholder_mode_;    // permission bits of the empty directory
  bool placeholder_removed_ = false;
};

struct PrepareError {
  enum class Kind { CouldNotCreate, InsideVault } kind;
  common::IoError io{};  // for CouldNotCreate
  std::string what{};    // for CouldNotCreate: which ancestor was being created
};

// Creates the missing ancestors of dest (mode 0700), never the destination
// itself, and never inside vault_dir (when the source is a directory).
[[nodiscard]] std::expected<PreparedDestination, PrepareError> prepare_destination(
    const std::filesystem::path& dest, const std::optional<std::filesystem::path>& vault_dir);

}  // namespace kova::decrypt
