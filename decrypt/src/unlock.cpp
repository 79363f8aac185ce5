#include "kova/decrypt/unlock.hpp"

#include <cstring>

#include "kova/protocol/vault_meta_v0_2.hpp"
#include "output.hpp"

namespace kova::decrypt {

namespace {

enum class Secret { Password, Phrase };

protocol::ProtocolResult<common::Key32> open_root_key(const MetaFile& meta, Secret kind,
                                                      std::span<const std::uint8_t> secret) {
  const protocol::VaultMeta& m = meta.parsed.meta;
  if (meta.parsed.is_v0_2()) {
    return kind == Secret::Password ? protocol::unlock_root_key_v0_2_password(m, secret)
                                    : protocol::unlock_root_key_v0_2_recovery(m, secret);
  }
  return kind == Secret::Password ? protocol::unlock_root_key_password(m, secret)
                                  : protocol::unlock_root_key_recovery(m, secret);
}

std::expected<UnlockedVault, UnlockError> unlock(const format::VaultSource& vault, Secret kind,
                                                 std::span<const std::uint8_t> secret) {
  std::optional<common::Cause> cause;
  const auto meta = read_meta(vault, &cause);
  if (!meta)
    return std::unexpected(UnlockError{UnlockError::Kind::VaultUnreadable, std::move(cause)});

  write_stderr("Deriving the vault key (Argon2id, ~1-3 s)... ");
  if (!protocol::validate_kdf_params(meta->parsed.meta.kdf))
    return std::unexpected(UnlockError{UnlockError::Kind::VaultUnreadable});
  auto root_key = open_root_key(*meta, kind, secret);
  if (!root_key) {
    return std::unexpected(root_key.error() == protocol::ProtocolError::Malformed
                               ? UnlockError{UnlockError::Kind::VaultUnreadable}
                               : UnlockError{UnlockError::Kind::WrongCredential});
  }
  auto keys = items_key_from_root(root_key->span(), *meta);
  if (!keys) return std::unexpected(UnlockError{UnlockError::Kind::VaultUnreadable});
  write_stderr("done\n");
  return UnlockedVault{std::move(keys->group_key), meta->parsed.is_v0_2(), std::move(*root_key),
                       std::move(keys->items_key), meta->parsed.meta.items_key_id};
}

}  // namespace

std::optional<MetaFile> read_meta(const format::VaultSource& vault,
                                  std::optional<common::Cause>* cause) {
  std::vector<std::uint8_t> raw;
  if (auto r = vault.read(format::VaultFile::Meta, raw); !r) {
    // A refused vault.meta (a link, a special file) is no vault; only an
    // operating-system failure has a reason of its own.
    if (cause != nullptr && !r.error().refusal)
      *cause = common::Cause{"reading " + std::string(format::item_path(format::VaultFile::Meta)),
                             r.error().io};
    return std::nullopt;
  }
  if (raw.size() < 4) return std::nullopt;
  const bool known = std::memcmp(raw.data(), "KVV1", 4) == 0 ||
                     std::memcmp(raw.data(), "NTV5", 4) == 0 ||
                     std::memcmp(raw.data(), "NTV6", 4) == 0;
  if (!known) return std::nullopt;
  auto parsed = protocol::parse_vault_meta_any(raw);
  if (!parsed) return std::nullopt;
  return MetaFile{std::move(raw), std::move(*parsed)};
}

protocol::ProtocolResult<ItemsKeys> items_key_from_root(std::span<const std::uint8_t, 32> root_key,
                                                        const MetaFile& meta) {
  if (meta.raw.size() >= 4 && std::memcmp(meta.raw.data(), "NTV6", 4) == 0) {
    const auto group_meta = protocol::parse_vault_meta_ntv6(meta.raw);
    if (!group_meta) return std::unexpected(group_meta.error());
    auto group_key = protocol::unlock_group_key_ntv6(root_key, *group_meta);
    if (!group_key) return std::unexpected(group_key.error());
    auto items_key = protocol::unlock_items_key_ntv6(group_key->span(), *group_meta);
    if (!items_key) return std::unexpected(items_key.error());
    return ItemsKeys{std::move(*items_key), std::move(*group_key)};
  }
  auto items_key = meta.parsed.is_v0_2() ? protocol::derive_items_key_v0_2(root_key, meta.parsed.meta)
                                         : protocol::derive_items_key(root_key, meta.parsed.meta);
  if (!items_key) return std::unexpected(items_key.error());
  return ItemsKeys{std::move(*items_key), std::nullopt};
}

std::expected<UnlockedVault, UnlockError> unlock_with_password(
    const format::VaultSource& vault, std::span<const std::uint8_t> password) {
  return unlock(vault, Secret::Password, password);
}

std::expected<UnlockedVault, UnlockError> unlock_with_phrase(
    const format::VaultSource& vault, std::span<const std::uint8_t> normalized_phrase) {
  return unlock(vault, Secret::Phrase, normalized_phrase);
}

}  // namespace kova::decrypt
