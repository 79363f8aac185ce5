#include "kova/protocol/kdf.hpp"

#include <algorithm>
#include <array>

#include "kova/protocol/primitives.hpp"

namespace kova::protocol {

namespace {

std::span<const std::uint8_t, kSaltLabelSize> label_bytes(std::string_view label) {
  return std::span<const std::uint8_t, kSaltLabelSize>(
      reinterpret_cast<const std::uint8_t*>(label.data()), kSaltLabelSize);
}

ProtocolResult<common::Key32> derive_wrap_key(std::string_view label,
                                              std::span<const std::uint8_t> secret,
                                              const Salt16& stored_salt,
                                              const AccountHash& account_hash,
                                              const KdfParams& params) {
  const Salt16 salt = build_salt(label_bytes(label), account_hash, stored_salt);
  return argon2id_derive(secret, salt, params);
}

}  // namespace

Salt16 build_salt(std::span<const std::uint8_t, kSaltLabelSize> label,
                  const AccountHash& account_hash, const Salt16& stored_salt) {
  std::array<std::uint8_t, kSaltLabelSize + sizeof(AccountHash) + sizeof(Salt16)> input;
  auto* at = std::copy(label.begin(), label.end(), input.begin());
  at = std::copy(account_hash.begin(), account_hash.end(), at);
  std::copy(stored_salt.begin(), stored_salt.end(), at);
  const Digest32 digest = sha256(input);
  Salt16 salt;
  std::copy_n(digest.begin(), salt.size(), salt.begin());
  return salt;
}

ProtocolResult<common::Key32> argon2id_derive(std::span<const std::uint8_t> secret,
                                              const Salt16& salt, const KdfParams& params) {
  const std::uint64_t min_memory = 8ull * params.parallelism;
  if (params.version != kArgon2Version13 || params.parallelism == 0 || params.iterations == 0 ||
      params.memory_kib < 8 || params.memory_kib < min_memory) {
    return std::unexpected(ProtocolError::KeyDerivation);
  }
  common::Key32 key;
  const Argon2idInput input{
      .password = secret,
      .salt = salt,
      .secret = {},
      .associated_data = {},
      .memory_kib = params.memory_kib,
      .iterations = params.iterations,
      .parallelism = params.parallelism,
      .version = params.version,
  };
  if (const auto hashed = argon2id_hash(input, key.span()); !hashed) {
    return std::unexpected(hashed.error() == Argon2Failure::NoMemory ? ProtocolError::OutOfMemory
                                                                     : ProtocolError::KeyDerivation);
  }
  return key;
}

ProtocolResult<common::Key32> derive_password_wrap_key(const FormatProfile& profile,
                                                       std::span<const std::uint8_t> password,
                                                       const Salt16& stored_salt,
                                                       const AccountHash& account_hash,
                                                       const KdfParams& params) {
  return derive_wrap_key(profile.password_salt_label, password, stored_salt, account_hash, params);
}

ProtocolResult<common::Key32> derive_recovery_wrap_key_from_normalized(
    const FormatProfile& profile, std::span<const std::uint8_t> phrase, const Salt16& stored_salt,
    const AccountHash& account_hash, const KdfParams& params) {
  return derive_wrap_key(profile.recovery_salt_label, phrase, stored_salt, account_hash, params);
}

}  // namespace kova::protocol
