/*
 * Parses the two v0.2 vault.meta layouts and unwraps the keys they hold. For "NTV5", ntv5_shape_ok
 * first accepts only the allowed flags and length pairs. read_base_block then reads the shared
 * fields, and the flags decide which sealed extension, blob and trailer are copied out at fixed
 * offsets. For "NTV6", parse_ntv6_group_block checks and copies the group block before the base
 * block is read. The unlock functions form a chain: a password or recovery phrase opens the root
 * key. For NTV5 the root key opens the items key directly; for NTV6 it opens the group key, and
 * the group key opens the items key.
 */
#include "kova/protocol/vault_meta_v0_2.hpp"

#include <algorithm>

#include "kova/common/byte_cursor.hpp"
#include "kova/protocol/aead.hpp"
#include "kova/protocol/kdf.hpp"
#include "kova/protocol/subkey.hpp"
#include "vault_meta_base.hpp"

namespace kova::protocol {

namespace {

// Offsets of the layouts drawn in the header.
constexpr std::size_t kExtensionAt = kVaultMetaBaseSize;  // "NTV5" extension nonce, then value
// The NTV5 blob nonce runs from here to kBlobLengthAt, which is 24 bytes.
constexpr std::size_t kExtensionEnd = 417;  // "NTV5" blob nonce
constexpr std::size_t kGroupKeyNonceAt = kVaultMetaBaseSize;
// NTV6 layout: the nonce runs from kGroupKeyNonceAt up to here. The sealed group key then fills 64
// bytes up to kGroupEpochAt, and an 8-byte big-endian epoch fills the space up to kBlobLengthAt.
constexpr std::size_t kSealedGroupKeyAt = 369;
constexpr std::size_t kGroupEpochAt = 433;
// A four-byte big-endian length, so the blob body starts at 441 + 4 = kBlobHeaderEnd.
constexpr std::size_t kBlobLengthAt = 441;  // both layouts
constexpr std::size_t kBlobHeaderEnd = 445;  // the blob itself, both layouts
constexpr std::size_t kTrailerSize = 72;
constexpr std::uint32_t kMaxBlob = 65'536;

template <std::size_t N>
void copy_at(std::span<const std::uint8_t> bytes, std::size_t offset, std::array<std::uint8_t, N>& out) {
  // Reads N bytes with no bounds check, so each caller relies on an earlier length check that
  // covers offset + N.
  std::copy_n(bytes.begin() + static_cast<std::ptrdiff_t>(offset), N, out.begin());
}

// A nonce followed, 24 bytes later, by its sealed value. This reads both the extension after the
// base block and the trailer in the last kTrailerSize bytes.
SealedExtension sealed_extension_at(std::span<const std::uint8_t> bytes, std::size_t offset) {
  SealedExtension e;
  copy_at(bytes, offset, e.nonce);
  copy_at(bytes, offset + 24, e.value);
  return e;
}

// Rules 1 to 8 of the "NTV5" layout: only the accepted flags/length pairs pass.
bool ntv5_shape_ok(std::span<const std::uint8_t> bytes) {
  const std::size_t len = bytes.size();
  // Only two size classes pass: exactly the base block, or at least kExtensionEnd bytes. A length
  // between the two fails before the flags are read.
  if (len != kVaultMetaBaseSize && len < kExtensionEnd) return false;
  if (detail::layout_of(bytes) != VaultLayout::Ntv5 || bytes[4] != 2) return false;
  const std::uint8_t flags = bytes[5];
  // Bits 0 and 1 choose the mode: 0 has no extension, 1 has the extension only, 2 has the
  // extension plus a blob. Bit 0x10 adds a trailer in the final kTrailerSize bytes.
  const unsigned mode = flags & 3u;
  const std::size_t trailer = (flags & 0x10) ? kTrailerSize : 0;
  // 0xEC covers every bit except 0x01, 0x02 and 0x10, so any other flag bit, or mode 3, is
  // malformed.
  if ((flags & 0xEC) != 0 || mode == 3) return false;
  if (mode != 0 && len < kExtensionEnd) return false;
  if (flags == 0 && len != kVaultMetaBaseSize) return false;
  // A trailer with no extension requires a total length of exactly kExtensionEnd.
  if (mode == 0 && trailer != 0 && len != kExtensionEnd) return false;
  if (mode == 2) {
    if (len < kBlobHeaderEnd) return false;
    const std::uint32_t n = common::load_u32be(bytes.data() + kBlobLengthAt);
    // The total length must match the declared length exactly. Example: flags 0x12 (mode 2 with
    // trailer) and n = 100 require len = 445 + 100 + 72 = 617.
    if (n < 1 || n > kMaxBlob || len != kBlobHeaderEnd + n + trailer) return false;
  }
  // Mode 1 is 417 bytes, or 489 bytes with flag 0x10.
  if (mode == 1 && len != kExtensionEnd + trailer) return false;
  return true;
}

}  // namespace

ProtocolResult<Ntv5VaultMeta> parse_vault_meta_v0_2(std::span<const std::uint8_t> bytes) {
  // The shape check runs first because read_base_block leaves the magic, layout version and flags
  // to the caller. Every offset read below also depends on the lengths this check proved.
  if (!ntv5_shape_ok(bytes)) return std::unexpected(ProtocolError::Malformed);
  auto meta = detail::read_base_block(bytes);
  if (!meta) return std::unexpected(meta.error());
  Ntv5VaultMeta out{*meta, {}};
  const std::uint8_t flags = bytes[5];
  const unsigned mode = flags & 3u;
  if (mode == 1 || mode == 2) out.extensions.extension = sealed_extension_at(bytes, kExtensionAt);
  if (mode == 2) {
    ExtensionBlob blob;
    // The body is exactly n bytes after kBlobHeaderEnd, because ntv5_shape_ok already matched n
    // against the total length.
    copy_at(bytes, kExtensionEnd, blob.nonce);
    const std::uint32_t n = common::load_u32be(bytes.data() + kBlobLengthAt);
    const auto body = bytes.subspan(kBlobHeaderEnd, n);
    blob.bytes.assign(body.begin(), body.end());
    out.extensions.blob = std::move(blob);
  }
  // The trailer is always the final kTrailerSize bytes, whatever mode comes before it.
  if (flags & 0x10) out.extensions.trailer = sealed_extension_at(bytes, bytes.size() - kTrailerSize);
  return out;
}

ProtocolResult<Ntv6GroupBlock> parse_ntv6_group_block(std::span<const std::uint8_t> bytes) {
  const auto malformed = std::unexpected(ProtocolError::Malformed);
  if (bytes.size() < kBlobHeaderEnd || detail::layout_of(bytes) != VaultLayout::Ntv6 ||
      bytes[4] != 2 || bytes[5] != 0) {
    return malformed;
  }
  const std::uint32_t n = common::load_u32be(bytes.data() + kBlobLengthAt);
  // No flags or trailer are allowed. The blob is 56 to 65,536 bytes and must fill the rest of the
  // input; for example, n = 56 means 501 bytes in total.
  if (n < 56 || n > kMaxBlob || bytes.size() != kBlobHeaderEnd + n) return malformed;
  const std::uint64_t epoch = common::load_u64be(bytes.data() + kGroupEpochAt);
  if (epoch == 0) return malformed;
  Ntv6GroupBlock out;
  copy_at(bytes, kGroupKeyNonceAt, out.group_key_wrap_nonce);
  copy_at(bytes, kSealedGroupKeyAt, out.sealed_group_key);
  out.group_key_epoch = epoch;
  const auto blob = bytes.subspan(kBlobHeaderEnd);
  out.group_blob.assign(blob.begin(), blob.end());
  return out;
}

ProtocolResult<B2bVaultMeta> parse_vault_meta_ntv6(std::span<const std::uint8_t> bytes) {
  // The group-block parse checks the magic, version, flags and length, so it has to run before
  // read_base_block, which checks none of them.
  auto group = parse_ntv6_group_block(bytes);
  if (!group) return std::unexpected(group.error());
  auto meta = detail::read_base_block(bytes);
  if (!meta) return std::unexpected(meta.error());
  return B2bVaultMeta{*meta, std::move(*group)};
}

ProtocolResult<common::Key32> unlock_root_key_v0_2_password(const VaultMeta& meta,
                                                            std::span<const std::uint8_t> password) {
  // The AAD binds the label and the same KDF parameters that derived the wrap key.
  auto wrap_key =
      derive_password_wrap_key_v0_2(password, meta.password_salt, meta.account_hash, meta.kdf);
  if (!wrap_key) return std::unexpected(wrap_key.error());
  return open_key32(wrap_key->span(), meta.password_wrap_nonce, meta.sealed_root_key_password,
                    build_wrap_aad_v0_2("password-wrap", meta.kdf));
}

ProtocolResult<common::Key32> unlock_root_key_v0_2_recovery(
    const VaultMeta& meta, std::span<const std::uint8_t> normalized_phrase) {
  auto wrap_key = derive_recovery_wrap_key_v0_2(normalized_phrase, meta.recovery_salt,
                                                meta.account_hash, meta.kdf);
  if (!wrap_key) return std::unexpected(wrap_key.error());
  return open_key32(wrap_key->span(), meta.recovery_wrap_nonce, meta.sealed_root_key_recovery,
                    build_wrap_aad_v0_2("recovery-wrap", meta.kdf));
}

ProtocolResult<common::Key32> derive_items_key_v0_2(std::span<const std::uint8_t, 32> root_key,
                                                    const VaultMeta& meta) {
  // NTV5: the items key is wrapped under a key derived from the root key.
  const common::Key32 wrap_key = derive_with_context(root_key, "kova.v0.2 itemsKey-wrap");
  return open_key32(wrap_key.span(), meta.items_key_wrap_nonce, meta.sealed_items_key,
                    aad_items_key_wrap(FormatVersion::V2, meta.items_key_id));
}

ProtocolResult<common::Key32> unlock_group_key_ntv6(std::span<const std::uint8_t, 32> root_key,
                                                    const Ntv6GroupBlock& group,
                                                    const AccountHash& account_hash) {
  // The AAD binds the epoch and the account hash, so the sealed group key opens only with the
  // values it was sealed under.
  const common::Key32 wrap_key = derive_with_context(root_key, "kova.v0.2 group-key-wrap");
  return open_key32(wrap_key.span(), group.group_key_wrap_nonce, group.sealed_group_key,
                    aad_group_key_wrap(group.group_key_epoch, account_hash));
}

ProtocolResult<common::Key32> unlock_items_key_ntv6(std::span<const std::uint8_t, 32> group_key,
                                                    const VaultMeta& meta) {
  // This uses the same context string as derive_items_key_v0_2 but is keyed by the group key. In
  // NTV6 the items key depends on the group key instead of the root key.
  const common::Key32 wrap_key = derive_with_context(group_key, "kova.v0.2 itemsKey-wrap");
  return open_key32(wrap_key.span(), meta.items_key_wrap_nonce, meta.sealed_items_key,
                    aad_items_key_wrap(FormatVersion::V2, meta.items_key_id));
}

}  // namespace kova::protocol
