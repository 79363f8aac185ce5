#pragma once
// vault.meta: the 345-byte base block shared by every layout ("KVV1", "NTV5",
// "NTV6"), the format-version-1 parser and the format-version-1 key unwraps.
// Every layout violation is Malformed; the parsers do not say which rule failed.

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "kova/common/secure_buffer.hpp"
#include "kova/protocol/types.hpp"

namespace kova::protocol {

inline constexpr std::size_t kVaultMetaBaseSize = 345;

struct VaultMeta {
  AccountHash account_hash{};
  KdfParams kdf{};
  Salt16 password_salt{};
  Salt16 recovery_salt{};
  Nonce24 password_wrap_nonce{};
  SealedKey sealed_root_key_password{};
  Nonce24 recovery_wrap_nonce{};
  SealedKey sealed_root_key_recovery{};
  ItemsKeyId items_key_id{};
  Nonce24 items_key_wrap_nonce{};
  SealedKey sealed_items_key{};
};

enum class VaultLayout : std::uint8_t { Kvv1, Ntv5, Ntv6 };

// A sealed 48-byte value kept with its nonce; never opened by this tool.
struct SealedExtension {
  Nonce24 nonce{};
  std::array<std::uint8_t, 48> value{};
};
struct ExtensionBlob {
  Nonce24 nonce{};
  std::vector<std::uint8_t> bytes;
};
// The "NTV5" extensions that the flags byte says are present.
struct Ntv5Extensions {
  std::optional<SealedExtension> extension;  // modes 1 and 2
  std::optional<ExtensionBlob> blob;         // mode 2
  std::optional<SealedExtension> trailer;    // flag bit 4
  [[nodiscard]] bool has_trailer() const noexcept { return trailer.has_value(); }
};

struct ParsedVaultMeta {
  VaultLayout layout = VaultLayout::Kvv1;
  VaultMeta meta;
  Ntv5Extensions extensions;  // empty unless layout is Ntv5
  // "NTV5" and "NTV6" are format version 2.
  [[nodiscard]] FormatVersion format_version() const noexcept {
    return layout == VaultLayout::Kvv1 ? FormatVersion::V1 : FormatVersion::V2;
  }
};

// The "KVV1" layout only: exactly 345 bytes.
[[nodiscard]] ProtocolResult<VaultMeta> parse_vault_meta(std::span<const std::uint8_t> bytes);

// Dispatches on the magic. For "NTV6" only the base block is read; the group
// block is checked by parse_ntv6_group_block.
[[nodiscard]] ProtocolResult<ParsedVaultMeta> parse_vault_meta_any(
    std::span<const std::uint8_t> bytes);

// Format version 1 root key: Argon2id wrap key with the "kova.v0.1" salt
// label, then the sealed root key under the version-1 wrap context.
// KeyDerivation when Argon2id refuses, Decrypt when the root key does not open.
[[nodiscard]] ProtocolResult<common::Key32> unlock_root_key_password(
    const VaultMeta& meta, std::span<const std::uint8_t> password);
[[nodiscard]] ProtocolResult<common::Key32> unlock_root_key_recovery(
    const VaultMeta& meta, std::span<const std::uint8_t> normalized_phrase);

// Format version 1 items key: wrap key "kova.v0.1 itemsKey-wrap" from the root key. Decrypt on failure.
[[nodiscard]] ProtocolResult<common::Key32> derive_items_key(
    std::span<const std::uint8_t, 32> root_key, const VaultMeta& meta);

}  // namespace kova::protocol
