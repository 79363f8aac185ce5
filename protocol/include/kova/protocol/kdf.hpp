#pragma once
// Wrap-key derivation: the credential stretched with Argon2id into the key
// that opens the sealed root key. The Argon2id salt is derived, not stored:
// SHA-256(label ‖ account-number hash ‖ stored salt), first 16 bytes.

#include <cstdint>
#include <span>
#include <string_view>

#include "kova/common/secure_buffer.hpp"
#include "kova/protocol/types.hpp"

namespace kova::protocol {

inline constexpr std::size_t kSaltLabelSize = 28;
inline constexpr std::string_view kSaltLabelPasswordV1 = "kova.v0.1 argon2id-password|";
inline constexpr std::string_view kSaltLabelRecoveryV1 = "kova.v0.1 argon2id-recovery|";
inline constexpr std::string_view kSaltLabelPasswordV2 = "kova.v0.2 argon2id-password|";
inline constexpr std::string_view kSaltLabelRecoveryV2 = "kova.v0.2 argon2id-recovery|";

[[nodiscard]] Salt16 build_salt(std::span<const std::uint8_t, kSaltLabelSize> label,
                                const AccountHash& account_hash, const Salt16& stored_salt) noexcept;

// Argon2id v1.3, 32-byte output, no secret key or associated data. Parameter
// sets libargon2 would refuse are refused up front: KeyDerivation.
[[nodiscard]] ProtocolResult<common::Key32> argon2id_derive(std::span<const std::uint8_t> secret,
                                                            const Salt16& salt,
                                                            const KdfParams& params);

// Salt label ‖ Argon2id for each credential and format version. The recovery
// forms take the phrase already normalized; they do not normalize.
[[nodiscard]] ProtocolResult<common::Key32> derive_password_wrap_key(
    std::span<const std::uint8_t> password, const Salt16& stored_salt,
    const AccountHash& account_hash, const KdfParams& params);
[[nodiscard]] ProtocolResult<common::Key32> derive_recovery_wrap_key_from_normalized(
    std::span<const std::uint8_t> phrase, const Salt16& stored_salt,
    const AccountHash& account_hash, const KdfParams& params);
[[nodiscard]] ProtocolResult<common::Key32> derive_password_wrap_key_v0_2(
    std::span<const std::uint8_t> password, const Salt16& stored_salt,
    const AccountHash& account_hash, const KdfParams& params);
[[nodiscard]] ProtocolResult<common::Key32> derive_recovery_wrap_key_v0_2(
    std::span<const std::uint8_t> phrase, const Salt16& stored_salt,
    const AccountHash& account_hash, const KdfParams& params);

}  // namespace kova::protocol
