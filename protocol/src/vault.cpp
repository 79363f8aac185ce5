#include "kova/protocol/vault.hpp"

#include <utility>

namespace kova::protocol {

namespace {

ProtocolResult<common::Key32> open_root_key(const VaultMeta& meta, FormatVersion version,
                                            CredentialKind kind,
                                            std::span<const std::uint8_t> credential) {
  const bool password = kind == CredentialKind::Password;
  if (version == FormatVersion::V2) {
    return password ? unlock_root_key_v0_2_password(meta, credential)
                    : unlock_root_key_v0_2_recovery(meta, credential);
  }
  return password ? unlock_root_key_password(meta, credential)
                  : unlock_root_key_recovery(meta, credential);
}

}  // namespace

ProtocolResult<LockedVault> LockedVault::parse(std::span<const std::uint8_t> meta_bytes) {
  auto parsed = parse_vault_meta_any(meta_bytes);
  if (!parsed) return std::unexpected(parsed.error());
  LockedVault vault;
  vault.layout_ = parsed->layout;
  vault.meta_ = parsed->meta;
  if (parsed->layout == VaultLayout::Ntv6) vault.group_ = parse_ntv6_group_block(meta_bytes);
  return vault;
}

FormatVersion LockedVault::format_version() const noexcept {
  return layout_ == VaultLayout::Kvv1 ? FormatVersion::V1 : FormatVersion::V2;
}

std::expected<UnlockedVault, UnlockFailure> LockedVault::unlock(
    CredentialKind kind, std::span<const std::uint8_t> credential) const {
  if (!validate_kdf_params(meta_.kdf)) return std::unexpected(UnlockFailure::Damaged);
  const FormatVersion version = format_version();
  auto root_key = open_root_key(meta_, version, kind, credential);
  if (!root_key) {
    return std::unexpected(root_key.error() == ProtocolError::Malformed
                               ? UnlockFailure::Damaged
                               : UnlockFailure::WrongCredential);
  }
  const auto unlocked = [&](auto owner, common::Key32 items_key) {
    return UnlockedVault(version, std::move(owner), std::move(items_key), meta_.items_key_id,
                         meta_.account_hash);
  };
  if (!group_) {
    auto items_key = version == FormatVersion::V2 ? derive_items_key_v0_2(root_key->span(), meta_)
                                                  : derive_items_key(root_key->span(), meta_);
    if (!items_key) return std::unexpected(UnlockFailure::Damaged);
    return unlocked(UnlockedVault::RootKey{std::move(*root_key)}, std::move(*items_key));
  }
  if (!*group_) return std::unexpected(UnlockFailure::Damaged);
  auto group_key = unlock_group_key_ntv6(root_key->span(), **group_, meta_.account_hash);
  if (!group_key) return std::unexpected(UnlockFailure::Damaged);
  auto items_key = unlock_items_key_ntv6(group_key->span(), meta_);
  if (!items_key) return std::unexpected(UnlockFailure::Damaged);
  return unlocked(UnlockedVault::GroupKey{std::move(*group_key)}, std::move(*items_key));
}

UnlockedVault::UnlockedVault(FormatVersion version, std::variant<RootKey, GroupKey> owner,
                             common::Key32 items_key, const ItemsKeyId& items_key_id,
                             const AccountHash& account_hash)
    : version_(version),
      owner_(std::move(owner)),
      items_key_(std::move(items_key)),
      items_key_id_(items_key_id),
      account_hash_(account_hash) {}

common::Key32 UnlockedVault::subkey(SubkeyLabel label) const {
  if (const auto* group = std::get_if<GroupKey>(&owner_)) {
    return derive_group_subkey_v0_2(group->key.span(),
                                    label == SubkeyLabel::PrefsKey
                                        ? GroupSubkeyLabel::PrefsKey
                                        : GroupSubkeyLabel::AttachmentsCatalogKey);
  }
  return derive_subkey_versioned(version_, std::get<RootKey>(owner_).key.span(), label);
}

}  // namespace kova::protocol
