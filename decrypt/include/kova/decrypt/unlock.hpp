#pragma once
// The unlock sequence: vault.meta and the credential become the vault's keys.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <span>
#include <vector>

#include "kova/common/io_error.hpp"
#include "kova/common/secure_buffer.hpp"
#include "kova/format/vault_source.hpp"
#include "kova/protocol/types.hpp"
#include "kova/protocol/vault_meta.hpp"

namespace kova::decrypt {

// Every key is wiped when the record is released.
struct UnlockedVault {
  std::optional<common::Key32> group_key;  // group vaults only
  bool is_v0_2 = false;
  common::Key32 root_key;
  common::Key32 items_key;
  protocol::ItemsKeyId items_key_id{};
};

struct UnlockError {
  enum class Kind : std::uint8_t { WrongCredential, VaultUnreadable } kind;
  std::optional<common::Cause> cause{};  // why vault.meta could not be read, if it could not

  friend bool operator==(const UnlockError& e, Kind k) noexcept { return e.kind == k; }
};

// Both write the progress text to standard error, then "done" on success.
[[nodiscard]] std::expected<UnlockedVault, UnlockError> unlock_with_password(
    const format::VaultSource& vault, std::span<const std::uint8_t> password);
[[nodiscard]] std::expected<UnlockedVault, UnlockError> unlock_with_phrase(
    const format::VaultSource& vault, std::span<const std::uint8_t> normalized_phrase);

struct MetaFile {
  std::vector<std::uint8_t> raw;  // kept: the group layout is parsed from it again
  protocol::ParsedVaultMeta parsed;
};
// vault.meta read whole and parsed; nothing when unreadable, refused or malformed.
// A failure of the read itself is stored in cause when one is given.
[[nodiscard]] std::optional<MetaFile> read_meta(const format::VaultSource& vault,
                                                std::optional<common::Cause>* cause = nullptr);

struct ItemsKeys {
  common::Key32 items_key;
  std::optional<common::Key32> group_key;
};
// The items key (and for group vaults the group key) under an opened root key.
[[nodiscard]] protocol::ProtocolResult<ItemsKeys> items_key_from_root(
    std::span<const std::uint8_t, 32> root_key, const MetaFile& meta);

}  // namespace kova::decrypt
