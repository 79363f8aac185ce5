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

#include <sys/types.h>

#include <expected>
#include <vector>

#include "kova/common/cause.hpp"
#include "kova/common/fs.hpp"
#include "kova/common/io_error.hpp"
#include "kova/format/staging_dir.hpp"

namespace kova::decrypt {

// The destination made ready for staging: its parent opened once and held,
// missing ancestors created through descriptors, and an existing empty
// directory taken out of the way just before staging (and put back if the
// export then fails), since staging insists on a free name.
class PreparedDestination {
 public:
  PreparedDestination() = default;
  PreparedDestination(PreparedDestination&&) noexcept = default;
  PreparedDestination& operator=(PreparedDestination&&) noexcept = default;

  // The held parent for the export, on a descriptor of its own; nothing when
  // it could not be opened (the export then looks it up and says why). It
  // carries the error of a failed clear_placeholder.
  [[nodiscard]] std::optional<format::DestinationParent> parent() const;
  // Removes an empty directory found at the destination, if there was one.
  void clear_placeholder();
  // After a failed export: the empty directory back as it was, and the
  // ancestors this run created removed again while they are empty.
  void undo();

 private:
  friend struct PrepareAccess;
  // An ancestor this run created: its name in the directory above, and its identity.
  struct Created {
    std::string name;
    dev_t dev;
    ino_t ino;
  };
  std::filesystem::path dest_;
  std::string name_;  // dest's final component
  // The deepest ancestor that existed, then each one created below it; the
  // last is the destination's parent. Every step goes through these, never
  // by path.
  std::vector<common::UniqueFd> chain_;
  std::vector<Created> created_;  // created_[i] lies in chain_[i]
  std::optional<unsigned> placeholder_mode_;  // permission bits of the empty directory
  bool placeholder_removed_ = false;
  std::optional<common::IoError> placeholder_error_;  // why it could not be removed
};

struct PrepareError {
  enum class Kind { CouldNotCreate, InsideVault } kind;
  common::Cause cause{};  // for CouldNotCreate: the ancestor being created, and the error

  explicit PrepareError(Kind k) noexcept : kind(k) {}
  // CouldNotCreate and the like: what (which ancestor was being created) failed with io.
  PrepareError(Kind k, const common::IoError& io, std::string what)
      : kind(k), cause(common::Cause::io(std::move(what), io)) {}
};

// The vault directory the destination must stay out of: the descriptor the
// source holds, and the path the user named it by (for resolved paths, where
// the walk up from the destination cannot finish).
struct VaultDirectory {
  int fd;
  const std::filesystem::path& path;
};

// Opens dest's deepest existing ancestor and creates the missing ones below
// it (mode 0700), never the destination itself, and never inside the vault
// directory (when the source is one); an empty directory at dest inside the
// vault is refused too, before anything could remove it.
[[nodiscard]] std::expected<PreparedDestination, PrepareError> prepare_destination(
    const std::filesystem::path& dest, const std::optional<VaultDirectory>& vault);

}  // namespace kova::decrypt
