#pragma once
// Subkeys of the root key or group key: HKDF-SHA256 with a 32-byte zero salt,
// the key as input keying material and the info string prefix ‖ label,
// expanded to 32 bytes; the prefix comes from the format profile.

#include <cstdint>
#include <span>
#include <string_view>

#include "kova/common/secure_buffer.hpp"
#include "kova/protocol/format_profile.hpp"
#include "kova/protocol/types.hpp"

namespace kova::protocol {

// Only the subkeys this program derives. The labels are the same text in
// both key families; the prefix tells them apart.
enum class SubkeyLabel : std::uint8_t {
  PrefsKey,
  AttachmentsCatalogKey,
};

enum class GroupSubkeyLabel : std::uint8_t {
  PrefsKey,
  AttachmentsCatalogKey,
};

[[nodiscard]] std::string_view subkey_label(SubkeyLabel label) noexcept;
[[nodiscard]] std::string_view group_subkey_label(GroupSubkeyLabel label) noexcept;

// Throws std::bad_alloc when the library cannot allocate, its only failure.
[[nodiscard]] common::Key32 derive_with_context(std::span<const std::uint8_t, 32> key,
                                                std::span<const std::uint8_t> info);
[[nodiscard]] common::Key32 derive_with_context(std::span<const std::uint8_t, 32> key,
                                                std::string_view info);

// Info: the profile's subkey prefix ‖ label. A group key's subkeys come from
// the vault's profile like a root key's; only their labels' type differs.
[[nodiscard]] common::Key32 derive_subkey(const FormatProfile& profile,
                                          std::span<const std::uint8_t, 32> key, SubkeyLabel label);
[[nodiscard]] common::Key32 derive_group_subkey(const FormatProfile& profile,
                                                std::span<const std::uint8_t, 32> group_key,
                                                GroupSubkeyLabel label);

}  // namespace kova::protocol
