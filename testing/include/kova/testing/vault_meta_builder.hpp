#pragma once
// Builds vault.meta files of every layout with freshly sealed keys, and hands
// back the keys it used so tests can check what unlocking yields.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "kova/common/secure_buffer.hpp"
#include "kova/protocol/types.hpp"
#include "kova/protocol/vault.hpp"
#include "kova/protocol/vault_meta.hpp"

namespace kova::testing {

// Argon2id parameters small enough for tests: 8 MiB, one pass, one lane.
[[nodiscard]] protocol::KdfParams small_kdf_params() noexcept;

inline constexpr std::string_view kTestPassword = "correct horse battery staple";
// A valid 12-word BIP-39 phrase in normalized form.
inline constexpr std::string_view kTestPhrase =
    "legal winner thank year wave sausage worth useful legal winner thank yellow";

struct VaultMetaOptions {
  protocol::VaultLayout layout = protocol::VaultLayout::V1;
  std::uint8_t extension_flags = 0x00;         // one of 0x00, 0x10, 0x01, 0x11, 0x02, 0x12
  std::uint32_t extension_blob_size = 16;      // N for modes 2 (0x02, 0x12)
  std::uint32_t group_blob_size = 56;     // N for "NTV6"
  std::uint64_t group_key_epoch = 1;
  std::string password{kTestPassword};
  std::string recovery_phrase{kTestPhrase};
  protocol::KdfParams kdf = small_kdf_params();
};

struct BuiltVaultMeta {
  std::vector<std::uint8_t> bytes;  // the whole file
  common::Key32 root_key;
  common::Key32 items_key;
  protocol::ItemsKeyId items_key_id{};
  std::optional<common::Key32> group_key;  // "NTV6" only
  protocol::AccountHash account_hash{};
};

[[nodiscard]] BuiltVaultMeta build_vault_meta(const VaultMetaOptions& options = {});

// The built file unlocked through the vault module with the default test
// password; throws std::runtime_error when it does not open.
[[nodiscard]] protocol::UnlockedVault unlock_built(const BuiltVaultMeta& built);

}  // namespace kova::testing
