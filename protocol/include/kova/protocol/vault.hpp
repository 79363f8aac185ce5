#pragma once
// The vault as its keys define it. vault.meta is parsed once, from bytes the
// caller read once, into a LockedVault; a credential turns that into an
// UnlockedVault, which holds every key the export needs and derives the
// vault-level subkeys from the right owner key.
//
//   credential -> root key -> items key                     base-only and extensions shapes
//   credential -> root key -> group key -> items key        group shape
//   subkeys (preferences, catalog) from the group key when there is one,
//   else from the root key.
// Every step reads the format profile of vault.meta's layout.

#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <variant>

#include "kova/common/secure_buffer.hpp"
#include "kova/protocol/subkey.hpp"
#include "kova/protocol/types.hpp"
#include "kova/protocol/vault_meta.hpp"

namespace kova::protocol {

enum class UnlockFailure : std::uint8_t {
  WrongCredential,  // the credential does not open the root key
  // Key-derivation parameters out of bounds, a malformed group block, or a
  // key past the root key that does not open.
  Damaged,
  // Argon2id could not get its working memory: the credential was never tried.
  OutOfMemory,
};

class UnlockedVault;

// vault.meta parsed, nothing opened. Holds no secret.
class LockedVault {
 public:
  // Any layout of kMetaLayouts; Malformed for anything else. A group block
  // is judged here too, but a fault in it is reported by unlock, once
  // the credential has been shown right.
  [[nodiscard]] static ProtocolResult<LockedVault> parse(std::span<const std::uint8_t> meta_bytes);

  [[nodiscard]] const FormatProfile& profile() const noexcept { return *layout_->profile; }
  [[nodiscard]] FormatVersion format_version() const noexcept { return profile().version; }
  [[nodiscard]] const KdfParams& kdf_params() const noexcept { return meta_.kdf; }

  // Checks the key-derivation parameters, runs Argon2id once, then opens the
  // root key, the group key (group shape) and the items key. The credential is the
  // password, or the phrase already normalized.
  [[nodiscard]] std::expected<UnlockedVault, UnlockFailure> unlock(
      CredentialKind kind, std::span<const std::uint8_t> credential) const;

 private:
  LockedVault() = default;

  const MetaLayout* layout_ = nullptr;
  VaultMeta meta_;
  std::optional<ProtocolResult<GroupBlock>> group_;  // group shape only
};

// Every key of an unlocked vault, wiped when it is released. Move-only.
class UnlockedVault {
 public:
  UnlockedVault(UnlockedVault&&) noexcept = default;
  UnlockedVault& operator=(UnlockedVault&&) noexcept = default;
  UnlockedVault(const UnlockedVault&) = delete;
  UnlockedVault& operator=(const UnlockedVault&) = delete;

  [[nodiscard]] const FormatProfile& profile() const noexcept { return *profile_; }
  [[nodiscard]] FormatVersion format_version() const noexcept { return profile_->version; }
  [[nodiscard]] std::span<const std::uint8_t, 32> items_key() const noexcept {
    return items_key_.span();
  }
  [[nodiscard]] const ItemsKeyId& items_key_id() const noexcept { return items_key_id_; }
  [[nodiscard]] const AccountHash& account_hash() const noexcept { return account_hash_; }
  // The preferences or catalog key, from the group key or the root key.
  [[nodiscard]] common::Key32 subkey(SubkeyLabel label) const;

 private:
  friend class LockedVault;
  // Which key the vault-level subkeys come from; a group vault's root key is
  // not kept once the group key is open.
  struct RootKey {
    common::Key32 key;
  };
  struct GroupKey {
    common::Key32 key;
  };

  UnlockedVault(const FormatProfile& profile, std::variant<RootKey, GroupKey> owner,
                common::Key32 items_key, const ItemsKeyId& items_key_id,
                const AccountHash& account_hash);

  const FormatProfile* profile_;
  std::variant<RootKey, GroupKey> owner_;
  common::Key32 items_key_;
  ItemsKeyId items_key_id_{};
  AccountHash account_hash_{};
};

}  // namespace kova::protocol
