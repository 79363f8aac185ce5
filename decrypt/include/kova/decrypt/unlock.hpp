#pragma once
// The unlock sequence: vault.meta, read once, and the credential become the
// vault's keys.

#include <csignal>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>

#include "kova/common/cause.hpp"
#include "kova/format/vault_source.hpp"
#include "kova/protocol/vault.hpp"

namespace kova::decrypt {

struct UnlockError {
  // WrongCredential also when the key derivation could not run at all (no
  // memory for it); the cause then says so, and the credential was never tried.
  enum class Kind : std::uint8_t { WrongCredential, VaultUnreadable } kind;
  common::Cause cause{};  // why vault.meta could not be read or used, when known

  friend bool operator==(const UnlockError& e, Kind k) noexcept { return e.kind == k; }
};

// Both write the progress text to standard error, then "done" on success.
// The key derivation cannot stop half-way: when standard error is a terminal
// and *interrupted rises during it, the line says at once that the run stops
// after it (and ends without "done").
[[nodiscard]] std::expected<protocol::UnlockedVault, UnlockError> unlock_with_password(
    const format::VaultSource& vault, std::span<const std::uint8_t> password,
    const volatile std::sig_atomic_t* interrupted = nullptr);
[[nodiscard]] std::expected<protocol::UnlockedVault, UnlockError> unlock_with_phrase(
    const format::VaultSource& vault, std::span<const std::uint8_t> normalized_phrase,
    const volatile std::sig_atomic_t* interrupted = nullptr);

}  // namespace kova::decrypt
