#pragma once
// Where the vault's files are read from: a vault directory, or a verified
// backup container read in place. Every item is judged before a byte of it is
// read: a link, a special file or a file over its format's size cap is refused,
// never read; a container member that no longer matches its verified digest is
// refused once read, and its bytes are dropped.

#include <sys/stat.h>

#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "kova/common/fs.hpp"
#include "kova/common/io_error.hpp"
#include "kova/common/secure_buffer.hpp"
#include "kova/format/backup_container.hpp"

namespace kova::format {

// The folders of per-item files.
enum class VaultArea : std::uint8_t { Notes, Snapshots, Attachments };
// The single files at the top of a vault.
enum class VaultFile : std::uint8_t { Meta, Prefs, AttachmentsCatalog };

// Why an item was not read.
enum class Refusal : std::uint8_t {
  Link,          // a symbolic link
  SpecialFile,   // a FIFO, socket, device or directory
  TooLarge,      // over its format's size cap
  Changed,       // a container member that differs from what was verified
  Unlocatable,   // a salvaged container's member whose table entry cannot be used
};

// A short English reason, for the failure list.
[[nodiscard]] std::string_view refusal_text(Refusal refusal) noexcept;

// A refusal, or an I/O failure (a missing item is a not-found I/O failure).
struct ItemError {
  std::optional<Refusal> refusal;
  common::IoError io{};

  [[nodiscard]] bool is_not_found() const noexcept { return !refusal && io.is_not_found(); }
};

using ItemResult = std::expected<void, ItemError>;

// A member of a salvaged container that was skipped: its path as found.
struct SkippedItem {
  std::string path;
  Refusal why = Refusal::Unlocatable;
};

// How a container is taken: verified whole and refused for any damage, or
// salvaged, every member that can be located read as it is.
enum class ContainerCheck : std::uint8_t { Whole, Salvage };

// A directory the destination must not lie in: the path it was opened by, and
// its identity from the descriptor held since, so it is not looked up again.
// A bind mount can show one of its folders elsewhere, where the walk up never
// meets the root: the folders the vault is read from are known by identity too.
struct ForbiddenRoot {
  std::filesystem::path path;
  struct stat identity {};
  std::vector<struct stat> folders;

  // The root's identity, then its folders'.
  [[nodiscard]] std::vector<struct stat> identities() const;
};

// The vault directory dir_fd (opened by path) as a root the destination must
// not lie in, with its area folders looked up through dir_fd, no link
// followed; nothing when dir_fd cannot be examined.
[[nodiscard]] std::optional<ForbiddenRoot> forbidden_root_at(int dir_fd,
                                                             std::filesystem::path path);

struct AreaEntry {
  std::string name;  // raw bytes of the name
};

class VaultSource {
 public:
  VaultSource(VaultSource&&) noexcept;
  VaultSource& operator=(VaultSource&&) noexcept;
  ~VaultSource();

  // A vault directory; the path may lead there through links (it is the user's
  // own path), nothing below it is followed. Areas are opened now and held.
  [[nodiscard]] static common::IoResult<VaultSource> open_directory(
      const std::filesystem::path& dir);
  // The same, for a directory the caller opened already (dir names it).
  [[nodiscard]] static VaultSource open_directory(common::UniqueFd dir_fd,
                                                  const std::filesystem::path& dir);
  // A backup container, opened once and verified whole (or salvaged) through
  // that descriptor under hooks; members are then read at their offsets from it.
  [[nodiscard]] static ContainerResult<VaultSource> open_container(
      const std::filesystem::path& file, VerifyHooks& hooks,
      ContainerCheck check = ContainerCheck::Whole);
  // The same, for a file already opened for reading.
  [[nodiscard]] static ContainerResult<VaultSource> open_container(
      common::UniqueFd file, VerifyHooks& hooks, ContainerCheck check = ContainerCheck::Whole);

  // The vault directory, as a root the destination must not lie in, identified
  // by the descriptor held since it was opened; nothing for a container.
  [[nodiscard]] std::optional<ForbiddenRoot> as_forbidden_root() const;
  // Why a whole area is left unread (a link, or not a directory); it then lists
  // as empty and each of its items is refused for the same reason.
  [[nodiscard]] std::optional<Refusal> area_refusal(VaultArea area) const;
  // The members a salvaged container could not locate, in table order; empty
  // for every other source.
  [[nodiscard]] std::span<const SkippedItem> skipped_items() const;
  // The paths of a salvaged container's members that are read although they
  // differ from their digests, in path order; their own authentication
  // decides what comes of them. Empty for every other source.
  [[nodiscard]] std::vector<std::string> mismatched_members() const;
  // Entries directly in an area, in no particular order; an absent area is empty.
  [[nodiscard]] common::IoResult<std::vector<AreaEntry>> list(VaultArea area) const;
  // Reads one item whole into out, replacing its bytes. On failure out is empty.
  [[nodiscard]] ItemResult read(VaultArea area, std::string_view name,
                                std::vector<std::uint8_t>& out) const;
  [[nodiscard]] ItemResult read(VaultArea area, std::string_view name,
                                common::SecureBuffer& out) const;
  [[nodiscard]] ItemResult read(VaultFile file, std::vector<std::uint8_t>& out) const;
  // Whether the item would be read: the same checks as read, without reading.
  [[nodiscard]] ItemResult check(VaultArea area, std::string_view name) const;
  [[nodiscard]] ItemResult check(VaultFile file) const;

  class Impl;

 private:
  explicit VaultSource(std::unique_ptr<Impl> impl) noexcept;
  std::unique_ptr<Impl> impl_;
};

// The vault-relative path of an item ("notes/{name}", "vault.prefs") or an area
// ("notes"), for the failure list.
[[nodiscard]] std::string item_path(VaultArea area, std::string_view name);
[[nodiscard]] std::string_view item_path(VaultFile file) noexcept;
[[nodiscard]] std::string_view item_path(VaultArea area) noexcept;

}  // namespace kova::format
