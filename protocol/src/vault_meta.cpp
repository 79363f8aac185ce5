#include "kova/protocol/vault_meta.hpp"

#include <algorithm>

#include "kova/common/byte_cursor.hpp"
#include "kova/protocol/aead.hpp"
#include "kova/protocol/kdf.hpp"
#include "kova/protocol/subkey.hpp"

namespace kova::protocol {

namespace {

// Offsets of the layouts drawn in the header.
namespace base {
constexpr std::size_t kLayoutVersion = 4;
constexpr std::size_t kFlags = 5;
constexpr std::size_t kAccountHash = 6;
constexpr std::size_t kKdfId = 22;
constexpr std::size_t kMemoryKib = 23;
constexpr std::size_t kIterations = 27;
constexpr std::size_t kParallelism = 31;
constexpr std::size_t kArgon2Version = 32;
constexpr std::size_t kPasswordSalt = 33;
constexpr std::size_t kRecoverySalt = 49;
constexpr std::size_t kPasswordWrapNonce = 65;
constexpr std::size_t kSealedRootKeyPassword = 89;
constexpr std::size_t kRecoveryWrapNonce = 153;
constexpr std::size_t kSealedRootKeyRecovery = 177;
constexpr std::size_t kItemsKeyId = 241;
constexpr std::size_t kItemsKeyWrapNonce = 257;
constexpr std::size_t kSealedItemsKey = 281;
constexpr std::uint8_t kArgon2idId = 0x01;
}  // namespace base

constexpr std::size_t kExtensionAt = kVaultMetaBaseSize;  // extension nonce, then value
constexpr std::size_t kExtensionEnd = 417;  // blob nonce
constexpr std::size_t kGroupKeyNonceAt = kVaultMetaBaseSize;
constexpr std::size_t kSealedGroupKeyAt = 369;
constexpr std::size_t kGroupEpochAt = 433;
constexpr std::size_t kBlobLengthAt = 441;  // both shapes
constexpr std::size_t kBlobHeaderEnd = 445;  // the blob itself, both shapes
constexpr std::size_t kTrailerSize = 72;
constexpr std::uint32_t kMaxBlob = 65'536;
static_assert(kMaxVaultMetaSize == kBlobHeaderEnd + kMaxBlob);

template <std::size_t N>
void copy_at(std::span<const std::uint8_t> bytes, std::size_t offset, std::array<std::uint8_t, N>& out) {
  std::copy_n(bytes.begin() + static_cast<std::ptrdiff_t>(offset), N, out.begin());
}

// The magic and layout version of `shape`'s row.
bool header_is(std::span<const std::uint8_t> bytes, MetaShape shape) {
  const MetaLayout* row = meta_layout_of(bytes);
  return row && row->shape == shape && bytes.size() > base::kLayoutVersion &&
         bytes[base::kLayoutVersion] == row->layout_version;
}

// Checks the key-derivation identifier and the Argon2 version, then reads the
// fields. The magic, layout version and flags are the caller's to check.
ProtocolResult<VaultMeta> read_base_block(std::span<const std::uint8_t> bytes) {
  if (bytes.size() < kVaultMetaBaseSize || bytes[base::kKdfId] != base::kArgon2idId ||
      bytes[base::kArgon2Version] != kArgon2Version13) {
    return std::unexpected(ProtocolError::Malformed);
  }
  VaultMeta m;
  copy_at(bytes, base::kAccountHash, m.account_hash);
  m.kdf.memory_kib = common::load_u32be(bytes.data() + base::kMemoryKib);
  m.kdf.iterations = common::load_u32be(bytes.data() + base::kIterations);
  m.kdf.parallelism = bytes[base::kParallelism];
  m.kdf.version = bytes[base::kArgon2Version];
  copy_at(bytes, base::kPasswordSalt, m.password_salt);
  copy_at(bytes, base::kRecoverySalt, m.recovery_salt);
  copy_at(bytes, base::kPasswordWrapNonce, m.password_wrap_nonce);
  copy_at(bytes, base::kSealedRootKeyPassword, m.sealed_root_key_password);
  copy_at(bytes, base::kRecoveryWrapNonce, m.recovery_wrap_nonce);
  copy_at(bytes, base::kSealedRootKeyRecovery, m.sealed_root_key_recovery);
  copy_at(bytes, base::kItemsKeyId, m.items_key_id);
  copy_at(bytes, base::kItemsKeyWrapNonce, m.items_key_wrap_nonce);
  copy_at(bytes, base::kSealedItemsKey, m.sealed_items_key);
  return m;
}

// The base-only shape: exactly the base block, flags 0.
ProtocolResult<VaultMeta> parse_base_only(std::span<const std::uint8_t> bytes) {
  if (bytes.size() != kVaultMetaBaseSize || !header_is(bytes, MetaShape::BaseOnly) ||
      bytes[base::kFlags] != 0) {
    return std::unexpected(ProtocolError::Malformed);
  }
  return read_base_block(bytes);
}

SealedExtension sealed_extension_at(std::span<const std::uint8_t> bytes, std::size_t offset) {
  SealedExtension e;
  copy_at(bytes, offset, e.nonce);
  copy_at(bytes, offset + 24, e.value);
  return e;
}

// Only the accepted flags/length pairs of the extensions shape pass.
bool extensions_shape_ok(std::span<const std::uint8_t> bytes) {
  const std::size_t len = bytes.size();
  if (len != kVaultMetaBaseSize && len < kExtensionEnd) return false;
  if (!header_is(bytes, MetaShape::Extensions)) return false;
  const std::uint8_t flags = bytes[base::kFlags];
  const unsigned mode = flags & 3u;
  const std::size_t trailer = (flags & 0x10) ? kTrailerSize : 0;
  if ((flags & 0xEC) != 0 || mode == 3) return false;
  if (mode != 0 && len < kExtensionEnd) return false;
  if (flags == 0 && len != kVaultMetaBaseSize) return false;
  if (mode == 0 && trailer != 0 && len != kExtensionEnd) return false;
  if (mode == 2) {
    if (len < kBlobHeaderEnd) return false;
    const std::uint32_t n = common::load_u32be(bytes.data() + kBlobLengthAt);
    if (n < 1 || n > kMaxBlob || len != kBlobHeaderEnd + n + trailer) return false;
  }
  if (mode == 1 && len != kExtensionEnd + trailer) return false;
  return true;
}

ProtocolResult<common::Key32> unwrap_with_info(std::span<const std::uint8_t, 32> owner_key,
                                               std::string_view info,
                                               std::span<const std::uint8_t, 24> nonce,
                                               std::span<const std::uint8_t> sealed,
                                               const Context& context) {
  const common::Key32 wrap_key = derive_with_context(owner_key, info);
  return open_key32(wrap_key.span(), nonce, sealed, context);
}

}  // namespace

ProtocolResult<ParsedVaultMeta> parse_vault_meta_any(std::span<const std::uint8_t> bytes) {
  const MetaLayout* row = meta_layout_of(bytes);
  if (!row) return std::unexpected(ProtocolError::Malformed);
  ParsedVaultMeta parsed;
  parsed.layout = row->layout;
  switch (row->shape) {
    case MetaShape::Extensions: {
      auto extended = parse_vault_meta_extended(bytes);
      if (!extended) return std::unexpected(extended.error());
      parsed.meta = extended->meta;
      parsed.extensions = std::move(extended->extensions);
      return parsed;
    }
    case MetaShape::BaseOnly: {
      auto meta = parse_base_only(bytes);
      if (!meta) return std::unexpected(meta.error());
      parsed.meta = *meta;
      return parsed;
    }
    case MetaShape::Group: {
      // The group block is left to parse_group_block.
      if (bytes.size() < kVaultMetaBaseSize || bytes[base::kFlags] != 0) {
        return std::unexpected(ProtocolError::Malformed);
      }
      auto meta = read_base_block(bytes);
      if (!meta) return std::unexpected(meta.error());
      parsed.meta = *meta;
      return parsed;
    }
  }
  return std::unexpected(ProtocolError::Malformed);
}

ProtocolResult<ExtendedVaultMeta> parse_vault_meta_extended(std::span<const std::uint8_t> bytes) {
  if (!extensions_shape_ok(bytes)) return std::unexpected(ProtocolError::Malformed);
  auto meta = read_base_block(bytes);
  if (!meta) return std::unexpected(meta.error());
  ExtendedVaultMeta out{*meta, {}};
  const std::uint8_t flags = bytes[base::kFlags];
  const unsigned mode = flags & 3u;
  if (mode == 1 || mode == 2) out.extensions.extension = sealed_extension_at(bytes, kExtensionAt);
  if (mode == 2) {
    ExtensionBlob blob;
    copy_at(bytes, kExtensionEnd, blob.nonce);
    const std::uint32_t n = common::load_u32be(bytes.data() + kBlobLengthAt);
    const auto body = bytes.subspan(kBlobHeaderEnd, n);
    blob.bytes.assign(body.begin(), body.end());
    out.extensions.blob = std::move(blob);
  }
  if (flags & 0x10) out.extensions.trailer = sealed_extension_at(bytes, bytes.size() - kTrailerSize);
  return out;
}

ProtocolResult<GroupBlock> parse_group_block(std::span<const std::uint8_t> bytes) {
  const auto malformed = std::unexpected(ProtocolError::Malformed);
  if (bytes.size() < kBlobHeaderEnd || !header_is(bytes, MetaShape::Group) ||
      bytes[base::kFlags] != 0) {
    return malformed;
  }
  const std::uint32_t n = common::load_u32be(bytes.data() + kBlobLengthAt);
  if (n < 56 || n > kMaxBlob || bytes.size() != kBlobHeaderEnd + n) return malformed;
  const std::uint64_t epoch = common::load_u64be(bytes.data() + kGroupEpochAt);
  if (epoch == 0) return malformed;
  GroupBlock out;
  copy_at(bytes, kGroupKeyNonceAt, out.group_key_wrap_nonce);
  copy_at(bytes, kSealedGroupKeyAt, out.sealed_group_key);
  out.group_key_epoch = epoch;
  const auto blob = bytes.subspan(kBlobHeaderEnd);
  out.group_blob.assign(blob.begin(), blob.end());
  return out;
}

ProtocolResult<GroupVaultMeta> parse_vault_meta_group(std::span<const std::uint8_t> bytes) {
  auto group = parse_group_block(bytes);
  if (!group) return std::unexpected(group.error());
  auto meta = read_base_block(bytes);
  if (!meta) return std::unexpected(meta.error());
  return GroupVaultMeta{*meta, std::move(*group)};
}

ProtocolResult<common::Key32> unlock_root_key(const FormatProfile& profile, CredentialKind kind,
                                              const VaultMeta& meta,
                                              std::span<const std::uint8_t> credential) {
  const bool password = kind == CredentialKind::Password;
  auto wrap_key =
      password ? derive_password_wrap_key(profile, credential, meta.password_salt,
                                          meta.account_hash, meta.kdf)
               : derive_recovery_wrap_key_from_normalized(profile, credential, meta.recovery_salt,
                                                          meta.account_hash, meta.kdf);
  if (!wrap_key) return std::unexpected(wrap_key.error());
  return password ? open_key32(wrap_key->span(), meta.password_wrap_nonce,
                               meta.sealed_root_key_password, aad_password_wrap(profile, meta.kdf))
                  : open_key32(wrap_key->span(), meta.recovery_wrap_nonce,
                               meta.sealed_root_key_recovery, aad_recovery_wrap(profile, meta.kdf));
}

ProtocolResult<common::Key32> derive_items_key(const FormatProfile& profile,
                                               std::span<const std::uint8_t, 32> owner_key,
                                               const VaultMeta& meta) {
  return unwrap_with_info(owner_key, profile.items_key_wrap_info, meta.items_key_wrap_nonce,
                          meta.sealed_items_key, aad_items_key_wrap(profile, meta.items_key_id));
}

ProtocolResult<common::Key32> unlock_group_key(const FormatProfile& profile,
                                               std::span<const std::uint8_t, 32> root_key,
                                               const GroupBlock& group,
                                               const AccountHash& account_hash) {
  if (profile.group_key_wrap_info.empty()) return std::unexpected(ProtocolError::Malformed);
  return unwrap_with_info(root_key, profile.group_key_wrap_info, group.group_key_wrap_nonce,
                          group.sealed_group_key,
                          aad_group_key_wrap(profile, group.group_key_epoch, account_hash));
}

}  // namespace kova::protocol
