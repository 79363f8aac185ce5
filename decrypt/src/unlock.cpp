#include "kova/decrypt/unlock.hpp"

#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <future>
#include <string>
#include <system_error>
#include <vector>

#include "output.hpp"

namespace kova::decrypt {

namespace {

using Kind = UnlockError::Kind;

// vault.meta read whole and parsed; a refused file (a link, a special file,
// one too large) is no vault, and the reason says which refusal it was.
std::expected<protocol::LockedVault, UnlockError> read_locked(const format::VaultSource& vault) {
  std::vector<std::uint8_t> raw;
  if (auto r = vault.read(format::VaultFile::Meta, raw); !r) {
    std::string what = "reading " + std::string(format::item_path(format::VaultFile::Meta));
    return std::unexpected(UnlockError{
        Kind::VaultUnreadable,
        r.error().refusal
            ? common::Cause::finding(std::move(what), format::refusal_text(*r.error().refusal))
            : common::Cause::io(std::move(what), r.error().io)});
  }
  auto locked = protocol::LockedVault::parse(raw);
  if (!locked) {
    return std::unexpected(UnlockError{
        Kind::VaultUnreadable,
        common::Cause::finding("reading vault.meta",
                               protocol::meta_layout_of(raw) == nullptr
                                   ? "its first bytes name no known format version"
                                   : "its fields break the layout its first bytes name")});
  }
  return std::move(*locked);
}

// The key derivation never ran: mmap and malloc fail only for want of memory
// (ENOMEM), be it the machine's or the address-space limit's.
common::Cause no_memory(const protocol::KdfParams& params) {
  const std::uint64_t mib = (std::uint64_t{params.memory_kib} + 1023) / 1024;
  return common::Cause::io("the key derivation could not get its " + std::to_string(mib) +
                               " MiB of memory",
                           common::IoError::from_errno(ENOMEM));
}

constexpr std::string_view kDeriving = "Deriving the vault key (Argon2id, ~1-3 s)... ";

// The derivation on a thread of its own while this one watches the flag, so
// that a Ctrl-C is answered on the terminal at once instead of by "^Cdone"
// a second later. The line is rewritten whole, over the terminal's "^C".
std::expected<protocol::UnlockedVault, protocol::UnlockFailure> derive_watching(
    const protocol::LockedVault& locked, protocol::CredentialKind kind,
    std::span<const std::uint8_t> secret, const volatile std::sig_atomic_t& interrupted,
    bool& acknowledged) {
  std::future<std::expected<protocol::UnlockedVault, protocol::UnlockFailure>> derived;
  try {
    derived = std::async(std::launch::async, [&] { return locked.unlock(kind, secret); });
  } catch (const std::system_error&) {
    // No thread to be had (a process limit): derive here, and answer a
    // Ctrl-C once it is done.
    return locked.unlock(kind, secret);
  }
  while (derived.wait_for(std::chrono::milliseconds(20)) != std::future_status::ready) {
    if (!acknowledged && interrupted != 0) {
      write_stderr("\r" + std::string(kDeriving) + "stopping after the key derivation\u2026\x1b[K");
      acknowledged = true;
    }
  }
  return derived.get();
}

std::expected<protocol::UnlockedVault, UnlockError> unlock(const format::VaultSource& vault,
                                                           protocol::CredentialKind kind,
                                                           std::span<const std::uint8_t> secret,
                                                           const volatile std::sig_atomic_t* interrupted) {
  const auto locked = read_locked(vault);
  if (!locked) return std::unexpected(locked.error());
  write_stderr(kDeriving);
  bool acknowledged = false;
  auto unlocked = interrupted != nullptr && ::isatty(2) == 1
                      ? derive_watching(*locked, kind, secret, *interrupted, acknowledged)
                      : locked->unlock(kind, secret);
  if (acknowledged) write_stderr("\n");
  if (!unlocked) {
    if (unlocked.error() == protocol::UnlockFailure::WrongCredential)
      return std::unexpected(UnlockError{Kind::WrongCredential});
    if (unlocked.error() == protocol::UnlockFailure::OutOfMemory)
      return std::unexpected(UnlockError{Kind::WrongCredential, no_memory(locked->kdf_params())});
    return std::unexpected(UnlockError{
        Kind::VaultUnreadable,
        common::Cause::finding(
            "unlocking the vault",
            protocol::validate_kdf_params(locked->kdf_params())
                ? "the credential opened the root key, but the keys sealed under it are damaged"
                : "its key-derivation parameters are out of bounds")});
  }
  if (!acknowledged) write_stderr("done\n");
  return std::move(*unlocked);
}

}  // namespace

std::expected<protocol::UnlockedVault, UnlockError> unlock_with_password(
    const format::VaultSource& vault, std::span<const std::uint8_t> password,
    const volatile std::sig_atomic_t* interrupted) {
  return unlock(vault, protocol::CredentialKind::Password, password, interrupted);
}

std::expected<protocol::UnlockedVault, UnlockError> unlock_with_phrase(
    const format::VaultSource& vault, std::span<const std::uint8_t> normalized_phrase,
    const volatile std::sig_atomic_t* interrupted) {
  return unlock(vault, protocol::CredentialKind::RecoveryPhrase, normalized_phrase, interrupted);
}

}  // namespace kova::decrypt
