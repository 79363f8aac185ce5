#pragma once
// Vocabulary shared by the vault-key layer: its failure kinds, the Argon2id
// parameters, format versions and the fixed-size identifiers.

#include <array>
#include <cstdint>
#include <expected>
#include <string_view>

namespace kova::protocol {

enum class ProtocolError : std::uint8_t {
  Decrypt,        // a sealed value did not open, or opened to the wrong length
  KeyDerivation,  // the password hash refused its inputs
  OutOfMemory,    // the password hash could not get its working memory
  Malformed,      // a file or parameter set violates its format or bounds
};

template <class T>
using ProtocolResult = std::expected<T, ProtocolError>;

// A vault format version; its profile row (format_profile.hpp) holds what it selects.
enum class FormatVersion : std::uint8_t { V1 = 1, V2 = 2 };

enum class CredentialKind : std::uint8_t { Password, RecoveryPhrase };

struct KdfParams {
  std::uint32_t memory_kib = 0;
  std::uint32_t iterations = 0;
  std::uint8_t parallelism = 0;
  std::uint8_t version = 0;
  friend bool operator==(const KdfParams&, const KdfParams&) = default;
};

inline constexpr std::uint8_t kArgon2Version13 = 0x13;

// Bounds checked before any Argon2id work: memory 8 MiB..4 GiB, iterations
// and parallelism 1..16. The Argon2 version is checked elsewhere.
[[nodiscard]] ProtocolResult<void> validate_kdf_params(const KdfParams& params) noexcept;

using AccountHash = std::array<std::uint8_t, 16>;
using ItemsKeyId = std::array<std::uint8_t, 16>;
using NoteId = std::array<std::uint8_t, 16>;
using AttachmentId = std::array<std::uint8_t, 32>;
using Salt16 = std::array<std::uint8_t, 16>;
using Nonce24 = std::array<std::uint8_t, 24>;
using SealedKey = std::array<std::uint8_t, 64>;  // a 32-byte key and its 32-byte tag

// A violated internal precondition: writes the fixed message and aborts.
[[noreturn]] void fatal_internal_fault(std::string_view message) noexcept;

}  // namespace kova::protocol
