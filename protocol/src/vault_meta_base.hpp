#pragma once
// Reading of the base block shared by the vault.meta parsers.

#include <optional>
#include <span>

#include "kova/protocol/vault_meta.hpp"

namespace kova::protocol::detail {

// The layout the first four bytes name; the only place the magics are known.
[[nodiscard]] std::optional<VaultLayout> layout_of(std::span<const std::uint8_t> bytes) noexcept;

// Checks the key-derivation identifier (byte 22) and the Argon2 version
// (byte 32), then reads the fields. bytes holds at least 345 bytes; the
// magic, layout version and flags are the caller's to check.
[[nodiscard]] ProtocolResult<VaultMeta> read_base_block(std::span<const std::uint8_t> bytes);

}  // namespace kova::protocol::detail
