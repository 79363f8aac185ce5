#include "kova/protocol/vault.hpp"

#include <utility>

namespace kova::protocol {

ProtocolResult<LockedVault> LockedVault::parse(std::span<const std::uint8_t> meta_bytes) {
  auto parsed = parse_vault_meta_any(meta_bytes);
  if (!parsed) return std::unexpected(parsed.error());
  LockedVault vault;
  vault.layout_ = &meta_layout(parsed->layout);
  vault.meta_ = parsed->meta;
  if (vault.layout_->shape == MetaShape::Group) vault.group_ = parse_group_block(meta_bytes);
  return vault;
}

std::expected<UnlockedVault, UnlockFailure> LockedVault::unlock(
    CredentialKind kind, std::span<const std::uint8_t> credential) const {
  if (!validate_kdf_params(meta_.kdf)) return std::unexpected(UnlockFailure::Damaged);
  const FormatProfile& format = profile();
  auto root_key = unlock_root_key(format, kind, meta_, credential);
  if (!root_key) {
    switch (root_key.error()) {
      case ProtocolError::Malformed: return std::unexpected(UnlockFailure::Damaged);
      case ProtocolError::OutOfMemory: return std::unexpected(UnlockFailure::OutOfMemory);
      case ProtocolError::Decrypt:
      case ProtocolError::KeyDerivation: break;
    }
    return std::unexpected(UnlockFailure::WrongCredential);
  }
  const auto unlocked = [&](auto owner, common::Key32 items_key) {
    return UnlockedVault(format, std::move(owner), std::move(items_key), meta_.items_key_id,
                         meta_.account_hash);
  };
  if (!group_) {
    auto items_key = derive_items_key(format, root_key->span(), meta_);
    if (!items_key) return std::unexpected(UnlockFailure::Damaged);
    return unlocked(UnlockedVault::RootKey{std::move(*root_key)}, std::move(*items_key));
  }
  if (!*group_) return std::unexpected(UnlockFailure::Damaged);
  auto group_key = unlock_group_key(format, root_key->span(), **group_, meta_.account_hash);
  if (!group_key) return std::unexpected(UnlockFailure::Damaged);
  auto items_key = derive_items_key(format, group_key->span(), meta_);
  if (!items_key) return std::unexpected(UnlockFailure::Damaged);
  return unlocked(UnlockedVault::GroupKey{std::move(*group_key)}, std::move(*items_key));
}

UnlockedVault::UnlockedVault(const FormatProfile& profile, std::variant<RootKey, GroupKey> owner,
                             common::Key32 items_key, const ItemsKeyId& items_key_id,
                             const AccountHash& account_hash)
    : profile_(&profile),
      owner_(std::move(owner)),
      items_key_(std::move(items_key)),
      items_key_id_(items_key_id),
      account_hash_(account_hash) {}

common::Key32 UnlockedVault::subkey(SubkeyLabel label) const {
  if (const auto* group = std::get_if<GroupKey>(&owner_)) {
    return derive_group_subkey(*profile_, group->key.span(),
                               label == SubkeyLabel::PrefsKey
                                   ? GroupSubkeyLabel::PrefsKey
                                   : GroupSubkeyLabel::AttachmentsCatalogKey);
  }
  return derive_subkey(*profile_, std::get<RootKey>(owner_).key.span(), label);
}

}  // namespace kova::protocol
