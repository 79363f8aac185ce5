#pragma once
// What the two kinds of vault source share: the item being read, the caller's
// buffer, and the interface each source implements. Private to format.

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <string_view>
#include <vector>

#include "kova/common/fs.hpp"
#include "kova/format/vault_source.hpp"
#include "member_path.hpp"

namespace kova::format {

inline constexpr std::array<std::string_view, 3> kAreaDirs = {"notes", "snapshots", "attachments"};
inline constexpr std::array<std::string_view, 3> kFileNames = {"vault.meta", "vault.prefs",
                                                               "vault.attachments"};
inline constexpr std::array<std::uint64_t, 3> kAreaCaps = {kNoteCap, kSnapshotCap, kAttachmentCap};
inline constexpr std::array<std::uint64_t, 3> kFileCaps = {kMetaCap, kPrefsCap, kCatalogCap};

[[nodiscard]] inline std::unexpected<ItemError> refuse(Refusal r) {
  return std::unexpected(ItemError{r, {}});
}
[[nodiscard]] inline std::unexpected<ItemError> fail_io(const common::IoError& e) {
  return std::unexpected(ItemError{{}, e});
}

// The caller's buffer, whichever kind it is.
class OutBuffer {
 public:
  explicit OutBuffer(std::vector<std::uint8_t>& v) : vec_(&v) {}
  explicit OutBuffer(common::SecureBuffer& s) : secure_(&s) {}
  std::uint8_t* resize(std::size_t n) {
    if (vec_ != nullptr) {
      vec_->resize(n);
      return vec_->data();
    }
    // Every byte is read into it before it is used: no zero-filling pass.
    secure_->resize_for_overwrite(n);
    return secure_->data();
  }
  void clear() {
    if (vec_ != nullptr) {
      vec_->clear();
    } else {
      secure_->resize(0);  // wipes
    }
  }

 private:
  std::vector<std::uint8_t>* vec_ = nullptr;
  common::SecureBuffer* secure_ = nullptr;
};

// One item: an area entry or a top-level file.
struct Item {
  std::optional<VaultArea> area;
  VaultFile file = VaultFile::Meta;
  std::string_view name;  // the entry name, or the file's own name

  [[nodiscard]] std::uint64_t cap() const {
    return area ? kAreaCaps[static_cast<std::size_t>(*area)]
                : kFileCaps[static_cast<std::size_t>(file)];
  }
};

class VaultSource::Impl {
 public:
  virtual ~Impl() = default;
  [[nodiscard]] virtual std::optional<Refusal> area_refusal(VaultArea) const { return std::nullopt; }
  [[nodiscard]] virtual std::span<const SkippedItem> skipped_items() const { return {}; }
  [[nodiscard]] virtual std::vector<std::string> mismatched_members() const { return {}; }
  [[nodiscard]] virtual std::optional<ForbiddenRoot> as_forbidden_root() const {
    return std::nullopt;
  }
  [[nodiscard]] virtual common::IoResult<std::vector<AreaEntry>> list(VaultArea area) const = 0;
  // Reads into out, or only checks when out is null.
  [[nodiscard]] virtual ItemResult read(const Item& item, OutBuffer* out) const = 0;
};

[[nodiscard]] std::unique_ptr<VaultSource::Impl> make_directory_source(common::UniqueFd root,
                                                                       std::filesystem::path path);
// A container read in place: members sorted by path, the ones salvage skipped;
// leased tells whether a read lease was taken on fd before the container was
// read (take_read_lease).
[[nodiscard]] std::unique_ptr<VaultSource::Impl> make_container_source(
    common::UniqueFd fd, std::vector<LocatedMember> members, std::vector<SkippedItem> skipped,
    bool leased);
[[nodiscard]] bool take_read_lease(int fd);

}  // namespace kova::format
