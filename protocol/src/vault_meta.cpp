#include "kova/protocol/vault_meta.hpp"

#include <algorithm>

#include "kova/common/byte_cursor.hpp"
#include "kova/protocol/aead.hpp"
#include "kova/protocol/kdf.hpp"
#include "kova/protocol/subkey.hpp"
#include "kova/protocol/vault_meta_v0_2.hpp"
#include "vault_meta_base.hpp"

namespace kova::protocol {

namespace detail {

std::optional<VaultLayout> layout_of(std::span<const std::uint8_t> bytes) noexcept {
  static constexpr std::pair<std::string_view, VaultLayout> kMagics[] = {
      {"KVV1", VaultLayout::Kvv1}, {"NTV5", VaultLayout::Ntv5}, {"NTV6", VaultLayout::Ntv6}};
  for (const auto& [magic, layout] : kMagics) {
    if (bytes.size() >= magic.size() && std::equal(magic.begin(), magic.end(), bytes.begin()))
      return layout;
  }
  return std::nullopt;
}

namespace {
template <std::size_t N>
void copy_at(std::span<const std::uint8_t> bytes, std::size_t offset, std::array<std::uint8_t, N>& out) {
  std::copy_n(bytes.begin() + static_cast<std::ptrdiff_t>(offset), N, out.begin());
}
}  // namespace

ProtocolResult<VaultMeta> read_base_block(std::span<const std::uint8_t> bytes) {
  if (bytes.size() < kVaultMetaBaseSize || bytes[22] != 0x01 || bytes[32] != kArgon2Version13) {
    return std::unexpected(ProtocolError::Malformed);
  }
  VaultMeta m;
  copy_at(bytes, 6, m.account_hash);
  m.kdf.memory_kib = common::load_u32be(bytes.data() + 23);
  m.kdf.iterations = common::load_u32be(bytes.data() + 27);
  m.kdf.parallelism = bytes[31];
  m.kdf.version = bytes[32];
  copy_at(bytes, 33, m.password_salt);
  copy_at(bytes, 49, m.recovery_salt);
  copy_at(bytes, 65, m.password_wrap_nonce);
  copy_at(bytes, 89, m.sealed_root_key_password);
  copy_at(bytes, 153, m.recovery_wrap_nonce);
  copy_at(bytes, 177, m.sealed_root_key_recovery);
  copy_at(bytes, 241, m.items_key_id);
  copy_at(bytes, 257, m.items_key_wrap_nonce);
  copy_at(bytes, 281, m.sealed_items_key);
  return m;
}

}  // namespace detail

ProtocolResult<VaultMeta> parse_vault_meta(std::span<const std::uint8_t> bytes) {
  if (bytes.size() != kVaultMetaBaseSize || detail::layout_of(bytes) != VaultLayout::Kvv1 ||
      bytes[4] != 1 ||
      bytes[5] != 0) {
    return std::unexpected(ProtocolError::Malformed);
  }
  return detail::read_base_block(bytes);
}

ProtocolResult<ParsedVaultMeta> parse_vault_meta_any(std::span<const std::uint8_t> bytes) {
  const auto layout = detail::layout_of(bytes);
  if (!layout) return std::unexpected(ProtocolError::Malformed);
  ParsedVaultMeta parsed;
  parsed.layout = *layout;
  switch (*layout) {
    case VaultLayout::Ntv5: {
      auto ntv5 = parse_vault_meta_v0_2(bytes);
      if (!ntv5) return std::unexpected(ntv5.error());
      parsed.meta = ntv5->meta;
      parsed.extensions = std::move(ntv5->extensions);
      return parsed;
    }
    case VaultLayout::Kvv1: {
      auto meta = parse_vault_meta(bytes);
      if (!meta) return std::unexpected(meta.error());
      parsed.meta = *meta;
      return parsed;
    }
    case VaultLayout::Ntv6: {
      // The group block is left to parse_ntv6_group_block.
      if (bytes.size() < kVaultMetaBaseSize || bytes[5] != 0) {
        return std::unexpected(ProtocolError::Malformed);
      }
      auto meta = detail::read_base_block(bytes);
      if (!meta) return std::unexpected(meta.error());
      parsed.meta = *meta;
      return parsed;
    }
  }
  return std::unexpected(ProtocolError::Malformed);
}

ProtocolResult<common::Key32> unlock_root_key_password(const VaultMeta& meta,
                                                       std::span<const std::uint8_t> password) {
  auto wrap_key =
      derive_password_wrap_key(password, meta.password_salt, meta.account_hash, meta.kdf);
  if (!wrap_key) return std::unexpected(wrap_key.error());
  return open_key32(wrap_key->span(), meta.password_wrap_nonce, meta.sealed_root_key_password,
                    aad_password_wrap(meta.kdf));
}

ProtocolResult<common::Key32> unlock_root_key_recovery(
    const VaultMeta& meta, std::span<const std::uint8_t> normalized_phrase) {
  auto wrap_key = derive_recovery_wrap_key_from_normalized(normalized_phrase, meta.recovery_salt,
                                                           meta.account_hash, meta.kdf);
  if (!wrap_key) return std::unexpected(wrap_key.error());
  return open_key32(wrap_key->span(), meta.recovery_wrap_nonce, meta.sealed_root_key_recovery,
                    aad_recovery_wrap(meta.kdf));
}

ProtocolResult<common::Key32> derive_items_key(std::span<const std::uint8_t, 32> root_key,
                                               const VaultMeta& meta) {
  const common::Key32 wrap_key = derive_with_context(root_key, "kova.v0.1 itemsKey-wrap");
  return open_key32(wrap_key.span(), meta.items_key_wrap_nonce, meta.sealed_items_key,
                    aad_items_key_wrap(FormatVersion::V1, meta.items_key_id));
}

}  // namespace kova::protocol
