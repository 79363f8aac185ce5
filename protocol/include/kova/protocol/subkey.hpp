#pragma once
// Subkeys of the root key or group key: HKDF-SHA256 with a 32-byte zero salt,
// the key as input keying material and the info string prefix ‖ label,
// expanded to 32 bytes. Label indexes are stable parts of the vault format.

#include <cstdint>
#include <span>
#include <string_view>

#include "kova/common/secure_buffer.hpp"
#include "kova/protocol/types.hpp"

namespace kova::protocol {

enum class SubkeyLabel : std::uint8_t {
  ItemsKeyWrap = 0,
  PrefsKey = 1,
  SearchIndexKey = 2,
  AttachmentsCatalogKey = 3,
  AttachmentsIdHmac = 4,
  SessionStateKey = 5,
  PersonalDictionaryKey = 6,
  VaultIndicesKey = 7,
  VaultHeadMac = 8,
  ServerAuth = 9,
  AttachmentTextKey = 10,
  AiEmbeddingsKey = 11,
  CatalogSyncId = 12,
  PrefsSyncId = 13,
  CustomThemesKey = 14,
  ThemesSyncId = 15,
  GraphLayoutKey = 16,
  ChatsCatalogKey = 17,
  ChatsCatalogSyncId = 18,
  ChatsKey = 19,
  MembershipKey = 20,
  AgentMemoryCatalogKey = 21,
  AgentMemoryCatalogSyncId = 22,
  AgentMemoryKey = 23,
  AgentPersonalityKey = 24,
  AgentPersonalitySyncId = 25,
  PersonVaultCarrier = 26,
};

enum class GroupSubkeyLabel : std::uint8_t {
  ItemsKeyWrap = 0,
  PrefsKey = 1,
  SearchIndexKey = 2,
  AttachmentsCatalogKey = 3,
  AttachmentsIdHmac = 4,
  SessionStateKey = 5,
  PersonalDictionaryKey = 6,
  VaultIndicesKey = 7,
  AttachmentTextKey = 8,
  CatalogSyncId = 9,
  PrefsSyncId = 10,
  CustomThemesKey = 11,
  ThemesSyncId = 12,
  GraphLayoutKey = 13,
  GroupRosterKey = 14,
};

[[nodiscard]] std::string_view subkey_label(SubkeyLabel label) noexcept;
[[nodiscard]] std::string_view group_subkey_label(GroupSubkeyLabel label) noexcept;

// Never fails; a library failure is a fatal internal fault.
[[nodiscard]] common::Key32 derive_with_context(std::span<const std::uint8_t, 32> key,
                                                std::span<const std::uint8_t> info);
[[nodiscard]] common::Key32 derive_with_context(std::span<const std::uint8_t, 32> key,
                                                std::string_view info);

// Info "kova.v0.1 " + label.
[[nodiscard]] common::Key32 derive_subkey(std::span<const std::uint8_t, 32> key, SubkeyLabel label);
// Info "kova.v0.2 " + label.
[[nodiscard]] common::Key32 derive_subkey_v0_2(std::span<const std::uint8_t, 32> key,
                                               SubkeyLabel label);
[[nodiscard]] common::Key32 derive_subkey_versioned(bool is_v0_2,
                                                    std::span<const std::uint8_t, 32> key,
                                                    SubkeyLabel label);
// From a group key, always "kova.v0.2 " + group label.
[[nodiscard]] common::Key32 derive_group_subkey_v0_2(std::span<const std::uint8_t, 32> group_key,
                                                     GroupSubkeyLabel label);

}  // namespace kova::protocol
