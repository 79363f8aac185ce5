#pragma once
// vault.meta of format version 2: the "NTV5" layout with its optional
// extensions, the "NTV6" group-vault layout, and the version-2 key unwraps.
// Both begin with the 345-byte base block (byte 5 is the flags F); integers
// are big-endian.
//
// "NTV5", extension mode F & 3, trailer when F & 0x10:
//   345 extension nonce (24)    369 extension value (48)           mode 1 or 2
//   417 blob nonce (24)         441 blob length N, u32   445 blob (N)   mode 2
//   end-72 trailer nonce (24)   end-48 trailer value (48)          trailer
//
// "NTV6" (F = 0), exactly 445 + N bytes:
//   345 group-key wrap nonce (24)   369 sealed group key (64)
//   433 group key epoch, u64 (non-zero)   441 group blob length N, u32   445 group blob (N)

#include <cstdint>
#include <span>
#include <vector>

#include "kova/common/secure_buffer.hpp"
#include "kova/protocol/types.hpp"
#include "kova/protocol/vault_meta.hpp"

namespace kova::protocol {

struct Ntv5VaultMeta {
  VaultMeta meta;
  Ntv5Extensions extensions;
};

// Bytes 345 to the end of an "NTV6" file.
struct Ntv6GroupBlock {
  Nonce24 group_key_wrap_nonce{};
  SealedKey sealed_group_key{};
  std::uint64_t group_key_epoch = 0;
  std::vector<std::uint8_t> group_blob;
};

struct B2bVaultMeta {
  VaultMeta meta;
  Ntv6GroupBlock group;
};

// "NTV5": flags/length pairs 0x00/345, 0x10/417, 0x01/417, 0x11/489,
// 0x02/445+N, 0x12/445+N+72 with 1 <= N <= 65,536; anything else Malformed.
[[nodiscard]] ProtocolResult<Ntv5VaultMeta> parse_vault_meta_v0_2(std::span<const std::uint8_t> bytes);

// "NTV6" including the group block: exactly 445 + N bytes, 56 <= N <= 65,536,
// non-zero epoch; anything else Malformed.
[[nodiscard]] ProtocolResult<B2bVaultMeta> parse_vault_meta_ntv6(std::span<const std::uint8_t> bytes);
// The same rules for the header bytes and the group block only; the base
// block is left to parse_vault_meta_any.
[[nodiscard]] ProtocolResult<Ntv6GroupBlock> parse_ntv6_group_block(
    std::span<const std::uint8_t> bytes);

// Format version 2 root key ("kova.v0.2" salt labels, version-2 wrap contexts).
// KeyDerivation when Argon2id refuses, Decrypt when the root key does not open.
[[nodiscard]] ProtocolResult<common::Key32> unlock_root_key_v0_2_password(
    const VaultMeta& meta, std::span<const std::uint8_t> password);
[[nodiscard]] ProtocolResult<common::Key32> unlock_root_key_v0_2_recovery(
    const VaultMeta& meta, std::span<const std::uint8_t> normalized_phrase);

// "NTV5" items key: wrap key "kova.v0.2 itemsKey-wrap" from the root key. Decrypt on failure.
[[nodiscard]] ProtocolResult<common::Key32> derive_items_key_v0_2(
    std::span<const std::uint8_t, 32> root_key, const VaultMeta& meta);

// "NTV6" group key: wrap key "kova.v0.2 group-key-wrap" from the root key,
// context bound to the epoch and the account-number hash. Decrypt on failure.
[[nodiscard]] ProtocolResult<common::Key32> unlock_group_key_ntv6(
    std::span<const std::uint8_t, 32> root_key, const Ntv6GroupBlock& group,
    const AccountHash& account_hash);

// "NTV6" items key: wrap key "kova.v0.2 itemsKey-wrap" from the group key. Decrypt on failure.
[[nodiscard]] ProtocolResult<common::Key32> unlock_items_key_ntv6(
    std::span<const std::uint8_t, 32> group_key, const VaultMeta& meta);

}  // namespace kova::protocol
