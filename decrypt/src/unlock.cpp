#include "kova/decrypt/unlock.hpp"

#include <string>
#include <vector>

#include "output.hpp"

namespace kova::decrypt {

namespace {

using Kind = UnlockError::Kind;

// vault.meta read whole and parsed; a refused file (a link, a special file)
// is no vault, and only an operating-system failure has a reason of its own.
std::expected<protocol::LockedVault, UnlockError> read_locked(const format::VaultSource& vault) {
  std::vector<std::uint8_t> raw;
  if (auto r = vault.read(format::VaultFile::Meta, raw); !r) {
    if (r.error().refusal) return std::unexpected(UnlockError{Kind::VaultUnreadable});
    return std::unexpected(UnlockError{
        Kind::VaultUnreadable,
        common::Cause{"reading " + std::string(format::item_path(format::VaultFile::Meta)),
                      r.error().io}});
  }
  auto locked = protocol::LockedVault::parse(raw);
  if (!locked) return std::unexpected(UnlockError{Kind::VaultUnreadable});
  return std::move(*locked);
}

std::expected<protocol::UnlockedVault, UnlockError> unlock(const format::VaultSource& vault,
                                                           protocol::CredentialKind kind,
                                                           std::span<const std::uint8_t> secret) {
  const auto locked = read_locked(vault);
  if (!locked) return std::unexpected(locked.error());
  write_stderr("Deriving the vault key (Argon2id, ~1-3 s)... ");
  auto unlocked = locked->unlock(kind, secret);
  if (!unlocked) {
    return std::unexpected(UnlockError{unlocked.error() == protocol::UnlockFailure::WrongCredential
                                           ? Kind::WrongCredential
                                           : Kind::VaultUnreadable});
  }
  write_stderr("done\n");
  return std::move(*unlocked);
}

}  // namespace

std::expected<protocol::UnlockedVault, UnlockError> unlock_with_password(
    const format::VaultSource& vault, std::span<const std::uint8_t> password) {
  return unlock(vault, protocol::CredentialKind::Password, password);
}

std::expected<protocol::UnlockedVault, UnlockError> unlock_with_phrase(
    const format::VaultSource& vault, std::span<const std::uint8_t> normalized_phrase) {
  return unlock(vault, protocol::CredentialKind::RecoveryPhrase, normalized_phrase);
}

}  // namespace kova::decrypt
