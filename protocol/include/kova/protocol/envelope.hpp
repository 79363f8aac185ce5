#pragma once
// The singleton blob envelope: one file holding one sealed document (the
// preferences document and the attachments catalog).
//
//   0  magic (4)   4  envelope version 0x01   5  flags 0x00   6  nonce (24)
//   30 sealed length S, u32 big-endian        34 sealed value (S)   then ignored bytes

#include <cstdint>
#include <expected>
#include <span>
#include <string_view>

#include "kova/common/secure_buffer.hpp"
#include "kova/protocol/format_profile.hpp"
#include "kova/protocol/types.hpp"

namespace kova::protocol {

// The failures of a sealed singleton document: the envelope's checks in
// their order (the first failing check decides), then the decoders' own.
enum class EnvelopeError : std::uint8_t {
  TooShort,            // under the 34-byte header, or no magic to choose a profile by
  WrongMagic,          // bytes 0-3
  UnsupportedVersion,  // byte 4
  UnsupportedFlags,    // byte 5
  TooLarge,            // sealed length at offset 30 over the kind's cap
  Truncated,           // fewer bytes than the sealed length
  AuthFailed,          // the sealed value does not open
  Malformed,           // opened, but not the kind's document (decoders only)
};

struct SingletonKind {
  std::string_view FormatProfile::*magic;  // the kind's magic in each profile row
  std::uint32_t max_sealed;                // ciphertext plus the 32-byte tag
  std::string_view name;                   // bound into the context
};

inline constexpr SingletonKind kPrefsBlob{&FormatProfile::prefs_magic, 65'568, "prefs-blob"};
inline constexpr SingletonKind kAttachmentsCatalogBlob{&FormatProfile::catalog_magic, 16'777'248,
                                                       "attachments-catalog"};

inline constexpr std::size_t kEnvelopeHeaderSize = 34;

// Opens the envelope as the kind's envelope of the given format profile.
[[nodiscard]] std::expected<common::SecureBuffer, EnvelopeError> open_singleton_blob(
    const SingletonKind& kind, const FormatProfile& profile, std::span<const std::uint8_t, 32> subkey,
    const AccountHash& account_hash, std::span<const std::uint8_t> file);

// Reads the magic to choose the profile, then opens as above.
[[nodiscard]] std::expected<common::SecureBuffer, EnvelopeError> open_singleton_blob_any(
    const SingletonKind& kind, std::span<const std::uint8_t, 32> subkey,
    const AccountHash& account_hash, std::span<const std::uint8_t> file);

}  // namespace kova::protocol
