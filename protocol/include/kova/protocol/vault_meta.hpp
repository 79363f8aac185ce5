#pragma once
// vault.meta: the layouts named in kMetaLayouts, their parsers and the key
// unwraps they feed. Every layout begins with the 345-byte base block;
// integers are big-endian.
//
// Base block (every layout):
//   0 magic (4)          4 layout version      5 flags F            6 account-number hash (16)
//   22 KDF id, 0x01      23 memory KiB, u32    27 iterations, u32   31 parallelism
//   32 Argon2 version, 0x13                    33 password salt (16) 49 recovery salt (16)
//   65 password-wrap nonce (24)                89 root key sealed under the password wrap key (64)
//   153 recovery-wrap nonce (24)               177 root key sealed under the recovery wrap key (64)
//   241 items key id (16)  257 items-key wrap nonce (24)  281 sealed items key (64)   345 end
//
// Extensions shape, mode F & 3, trailer when F & 0x10:
//   345 extension nonce (24)    369 extension value (48)           mode 1 or 2
//   417 blob nonce (24)         441 blob length N, u32   445 blob (N)   mode 2
//   end-72 trailer nonce (24)   end-48 trailer value (48)          trailer
//
// Group shape (F = 0), exactly 445 + N bytes:
//   345 group-key wrap nonce (24)   369 sealed group key (64)
//   433 group key epoch, u64 (non-zero)   441 group blob length N, u32   445 group blob (N)
//
// Every layout violation is Malformed; the parsers do not say which rule failed.

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "kova/common/secure_buffer.hpp"
#include "kova/protocol/format_profile.hpp"
#include "kova/protocol/types.hpp"

namespace kova::protocol {

inline constexpr std::size_t kVaultMetaBaseSize = 345;
// The largest file any layout accepts: a group block with a 64 KiB blob.
inline constexpr std::size_t kMaxVaultMetaSize = 445 + 65'536;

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

// A sealed 48-byte value kept with its nonce; never opened by this tool.
struct SealedExtension {
  Nonce24 nonce{};
  std::array<std::uint8_t, 48> value{};
};
struct ExtensionBlob {
  Nonce24 nonce{};
  std::vector<std::uint8_t> bytes;
};
// The extensions that the flags byte says are present.
struct MetaExtensions {
  std::optional<SealedExtension> extension;  // modes 1 and 2
  std::optional<ExtensionBlob> blob;         // mode 2
  std::optional<SealedExtension> trailer;    // flag bit 4
};

struct ParsedVaultMeta {
  VaultLayout layout = VaultLayout::V1;
  VaultMeta meta;
  MetaExtensions extensions;  // empty unless the layout has the extensions shape
  [[nodiscard]] const FormatProfile& profile() const noexcept { return *meta_layout(layout).profile; }
  [[nodiscard]] FormatVersion format_version() const noexcept { return profile().version; }
};

struct ExtendedVaultMeta {
  VaultMeta meta;
  MetaExtensions extensions;
};

// Bytes 345 to the end of a group-shaped file.
struct GroupBlock {
  Nonce24 group_key_wrap_nonce{};
  SealedKey sealed_group_key{};
  std::uint64_t group_key_epoch = 0;
  std::vector<std::uint8_t> group_blob;
};

struct GroupVaultMeta {
  VaultMeta meta;
  GroupBlock group;
};

// Dispatches on the magic. For the group shape only the base block is read;
// the group block is checked by parse_group_block.
[[nodiscard]] ProtocolResult<ParsedVaultMeta> parse_vault_meta_any(
    std::span<const std::uint8_t> bytes);

// A layout of the extensions shape: flags/length pairs 0x00/345, 0x10/417,
// 0x01/417, 0x11/489, 0x02/445+N, 0x12/445+N+72 with 1 <= N <= 65,536;
// anything else Malformed.
[[nodiscard]] ProtocolResult<ExtendedVaultMeta> parse_vault_meta_extended(
    std::span<const std::uint8_t> bytes);

// A layout of the group shape including the group block: exactly 445 + N
// bytes, 56 <= N <= 65,536, non-zero epoch; anything else Malformed.
[[nodiscard]] ProtocolResult<GroupVaultMeta> parse_vault_meta_group(
    std::span<const std::uint8_t> bytes);
// The same rules for the header bytes and the group block only; the base
// block is left to parse_vault_meta_any.
[[nodiscard]] ProtocolResult<GroupBlock> parse_group_block(std::span<const std::uint8_t> bytes);

// The root key: the profile's Argon2id wrap key for the credential, then the
// sealed root key under the profile's wrap context. The phrase comes already
// normalized. KeyDerivation when Argon2id refuses, OutOfMemory when it cannot
// get its working memory, Decrypt when it does not open.
[[nodiscard]] ProtocolResult<common::Key32> unlock_root_key(const FormatProfile& profile,
                                                           CredentialKind kind,
                                                           const VaultMeta& meta,
                                                           std::span<const std::uint8_t> credential);

// The items key, under the profile's items-key wrap key derived from its
// owner: the root key, or the group key of a group vault. Decrypt on failure.
[[nodiscard]] ProtocolResult<common::Key32> derive_items_key(
    const FormatProfile& profile, std::span<const std::uint8_t, 32> owner_key,
    const VaultMeta& meta);

// The group key: the profile's group-key wrap key from the root key, context
// bound to the epoch and the account-number hash. Decrypt on failure;
// Malformed for a profile without group vaults.
[[nodiscard]] ProtocolResult<common::Key32> unlock_group_key(const FormatProfile& profile,
                                                            std::span<const std::uint8_t, 32> root_key,
                                                            const GroupBlock& group,
                                                            const AccountHash& account_hash);

}  // namespace kova::protocol
