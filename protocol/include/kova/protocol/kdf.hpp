#pragma once
// Wrap-key derivation: the credential stretched with Argon2id into the key
// that opens the sealed root key. The Argon2id salt is derived, not stored:
// SHA-256(label ‖ account-number hash ‖ stored salt), first 16 bytes.

#include <cstdint>
#include <span>
#include <string_view>

#include "kova/common/secure_buffer.hpp"
#include "kova/protocol/format_profile.hpp"
#include "kova/protocol/types.hpp"

namespace kova::protocol {

inline constexpr std::size_t kSaltLabelSize = 28;

[[nodiscard]] Salt16 build_salt(std::span<const std::uint8_t, kSaltLabelSize> label,
                                const AccountHash& account_hash, const Salt16& stored_salt);

// Argon2id v1.3, 32-byte output, no secret key or associated data. Parameter
// sets libargon2 would refuse are refused up front: KeyDerivation. OutOfMemory
// when its working memory cannot be had.
[[nodiscard]] ProtocolResult<common::Key32> argon2id_derive(std::span<const std::uint8_t> secret,
                                                            const Salt16& salt,
                                                            const KdfParams& params);

// The profile's salt label ‖ Argon2id, for each credential. The recovery form
// takes the phrase already normalized; it does not normalize.
[[nodiscard]] ProtocolResult<common::Key32> derive_password_wrap_key(
    const FormatProfile& profile, std::span<const std::uint8_t> password,
    const Salt16& stored_salt, const AccountHash& account_hash, const KdfParams& params);
[[nodiscard]] ProtocolResult<common::Key32> derive_recovery_wrap_key_from_normalized(
    const FormatProfile& profile, std::span<const std::uint8_t> phrase, const Salt16& stored_salt,
    const AccountHash& account_hash, const KdfParams& params);

}  // namespace kova::protocol
