#include "kova/protocol/envelope.hpp"

#include "kova/common/byte_cursor.hpp"
#include "kova/protocol/aead.hpp"

namespace kova::protocol {

std::expected<common::SecureBuffer, EnvelopeError> open_singleton_blob(
    const SingletonKind& kind, const FormatProfile& profile,
    std::span<const std::uint8_t, 32> subkey, const AccountHash& account_hash,
    std::span<const std::uint8_t> file) {
  if (file.size() <= 33) return std::unexpected(EnvelopeError::TooShort);
  if (!has_magic(file, profile.*kind.magic)) return std::unexpected(EnvelopeError::WrongMagic);
  if (file[4] != 0x01) return std::unexpected(EnvelopeError::UnsupportedVersion);
  if (file[5] != 0x00) return std::unexpected(EnvelopeError::UnsupportedFlags);
  const std::uint32_t sealed_len = common::load_u32be(file.data() + 30);
  if (sealed_len > kind.max_sealed) return std::unexpected(EnvelopeError::TooLarge);
  if (file.size() - kEnvelopeHeaderSize < sealed_len) return std::unexpected(EnvelopeError::Truncated);

  const auto nonce = file.subspan<6, 24>();
  const auto sealed = file.subspan(kEnvelopeHeaderSize, sealed_len);
  const Context context = aad_singleton_blob(profile, kind.name, account_hash);
  auto opened = aead_open_ctx(subkey, nonce, sealed, context);
  if (!opened) return std::unexpected(EnvelopeError::AuthFailed);
  return std::move(*opened);
}

std::expected<common::SecureBuffer, EnvelopeError> open_singleton_blob_any(
    const SingletonKind& kind, std::span<const std::uint8_t, 32> subkey,
    const AccountHash& account_hash, std::span<const std::uint8_t> file) {
  if (file.size() < 4) return std::unexpected(EnvelopeError::TooShort);
  if (const FormatProfile* profile = profile_of_envelope(kind.magic, file)) {
    return open_singleton_blob(kind, *profile, subkey, account_hash, file);
  }
  return std::unexpected(file.size() > 33 ? EnvelopeError::WrongMagic : EnvelopeError::TooShort);
}

}  // namespace kova::protocol
