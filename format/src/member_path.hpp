#pragma once
// Container member paths: the shape rules every path obeys and the allowlisted
// families, each with its size cap.

#include <cstdint>
#include <expected>
#include <span>

#include "kova/format/backup_container.hpp"
#include "kova/protocol/vault_meta.hpp"

namespace kova::format {

// Size caps of the families a vault directory is read from as well.
inline constexpr std::uint64_t kMetaCap = protocol::kMaxVaultMetaSize;
inline constexpr std::uint64_t kPrefsCap = 65'602;
inline constexpr std::uint64_t kCatalogCap = 17'825'792;
inline constexpr std::uint64_t kNoteCap = 17'825'792;
inline constexpr std::uint64_t kSnapshotCap = 17'825'792;
inline constexpr std::uint64_t kAttachmentCap = 68'157'440;

struct MemberFamily {
  std::uint64_t size_cap = 0;
};

// The family of a member path; InvalidPath for a path that breaks the shape rules or is
// not UTF-8, NotAllowlisted for a well-formed path outside every family.
[[nodiscard]] std::expected<MemberFamily, ContainerErrorKind> member_path_family(
    std::span<const std::uint8_t> path) noexcept;

}  // namespace kova::format
