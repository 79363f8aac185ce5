/*
 * Builds a vault.meta byte image for tests from VaultMetaOptions, using fresh random root, items
 * and account values, and returns the bytes together with those keys. build_vault_meta writes the
 * fixed header into a zeroed base, then calls seal_root twice to wrap the root key under the
 * password and recovery credentials. Next it wraps the items key under a key derived from the root
 * key, or from the group key in group vaults, and appends the tail that belongs to the layout. The
 * layout field chooses the magic, the format profile, the derivation contexts and the tail.
 * unlock_built turns a built image back into an unlocked vault.
 */
#include "kova/testing/vault_meta_builder.hpp"

#include <cstdlib>
#include <stdexcept>

#include "kova/common/byte_cursor.hpp"
#include "kova/protocol/aead.hpp"
#include "kova/protocol/kdf.hpp"
#include "kova/protocol/subkey.hpp"
#include "kova/testing/seal.hpp"

namespace kova::testing {

namespace {

using protocol::VaultLayout;

common::Key32 random_key() {
  common::Key32 key;
  fill_random(key.span());
  return key;
}

common::Key32 must(protocol::ProtocolResult<common::Key32> key) {
  // Aborts on a failed derivation, so callers only ever get a usable key.
  if (!key) std::abort();
  return std::move(*key);
}

// Writes in place without growing out, so the caller must keep offset plus the span size within
// out.
void put(Bytes& out, std::size_t offset, std::span<const std::uint8_t> bytes) {
  std::copy(bytes.begin(), bytes.end(), out.begin() + static_cast<std::ptrdiff_t>(offset));
}

// Seals the root key under the wrap key of one credential at the given offsets.
void seal_root(Bytes& out, const BuiltVaultMeta& built, const VaultMetaOptions& o, bool recovery,
               std::size_t salt_at, std::size_t nonce_at) {
  // V2 and V2Group both use the V2 profile; only V1 uses kFormatV1.
  const protocol::FormatProfile& profile =
      o.layout == VaultLayout::V1 ? protocol::kFormatV1 : protocol::kFormatV2;
  const auto stored_salt = random_array<16>();
  const auto secret = bytes_of(recovery ? o.recovery_phrase : o.password);
  common::Key32 wrap_key =
      recovery ? must(protocol::derive_recovery_wrap_key_from_normalized(
                     profile, secret, stored_salt, built.account_hash, o.kdf))
               : must(protocol::derive_password_wrap_key(profile, secret, stored_salt,
                                                         built.account_hash, o.kdf));
  const auto context = recovery ? protocol::aad_recovery_wrap(profile, o.kdf)
                                : protocol::aad_password_wrap(profile, o.kdf);
  const auto nonce = random_nonce();
  put(out, salt_at, stored_salt);
  put(out, nonce_at, nonce);
  // The sealed root follows its 24-byte nonce. With the offsets used below, the password root
  // spans 89 to 153 and the recovery root spans 177 to 241, so each gets 64 bytes before the next
  // field.
  put(out, nonce_at + 24, seal_ctx(wrap_key.span(), nonce, built.root_key.span(), context));
}

void append_random(Bytes& out, std::size_t n) {
  const std::size_t at = out.size();
  out.resize(at + n);
  fill_random(std::span(out).subspan(at));
}

}  // namespace

protocol::KdfParams small_kdf_params() noexcept {
  return {.memory_kib = 8192, .iterations = 1, .parallelism = 1, .version = 0x13};
}

BuiltVaultMeta build_vault_meta(const VaultMetaOptions& o) {
  BuiltVaultMeta built{.bytes = {},
                       .root_key = random_key(),
                       .items_key = random_key(),
                       .items_key_id = random_array<16>(),
                       .group_key = std::nullopt,
                       .account_hash = random_array<16>()};
  const bool v2 = o.layout != VaultLayout::V1;
  Bytes& out = built.bytes;
  // Header fields land at fixed offsets in this zeroed base: magic at 0-3, format byte at 4,
  // extension flags at 5 (V2 only, zero otherwise), account hash at 6-21, a constant 1 at 22 and
  // the KDF parameters at 23-32.
  out.assign(protocol::kVaultMetaBaseSize, 0);
  const std::string_view magic =
      o.layout == VaultLayout::V1 ? "KVV1" : (o.layout == VaultLayout::V2 ? "NTV5" : "NTV6");
  put(out, 0, bytes_of(magic));
  out[4] = v2 ? 2 : 1;
  out[5] = o.layout == VaultLayout::V2 ? o.extension_flags : 0;
  put(out, 6, built.account_hash);
  out[22] = 1;
  common::store_u32be(out.data() + 23, o.kdf.memory_kib);
  common::store_u32be(out.data() + 27, o.kdf.iterations);
  out[31] = o.kdf.parallelism;
  out[32] = o.kdf.version;
  // For the password credential the salt is at 33 and the nonce at 65; for recovery the salt is at
  // 49 and the nonce at 153.
  seal_root(out, built, o, false, 33, 65);
  seal_root(out, built, o, true, 49, 153);
  put(out, 241, built.items_key_id);

  // Items key: wrapped under a subkey of the group key in group vaults, else of the root key.
  if (o.layout == VaultLayout::V2Group) built.group_key = random_key();
  const auto& items_owner = built.group_key ? *built.group_key : built.root_key;
  // The context string follows v2, so V2 and V2Group share the same one.
  const auto items_wrap_key = protocol::derive_with_context(
      items_owner.span(), v2 ? "kova.v0.2 itemsKey-wrap" : "kova.v0.1 itemsKey-wrap");
  const auto items_nonce = random_nonce();
  put(out, 257, items_nonce);
  // The sealed items key starts right after its 24-byte nonce at 257.
  put(out, 281,
      seal_ctx(items_wrap_key.span(), items_nonce, built.items_key.span(),
               protocol::aad_items_key_wrap(v2 ? protocol::kFormatV2 : protocol::kFormatV1,
                                            built.items_key_id)));

  if (o.layout == VaultLayout::V2) {
    // The low two bits choose the tail. 1 adds 72 random bytes. 2 adds those, then 24 random
    // bytes, a big-endian size and that many random bytes. Bit 0x10 adds 72 more. Example: flags
    // 0x12 with blob size 10 add 72+24+4+10+72 = 182 bytes.
    const unsigned mode = o.extension_flags & 3u;
    if (mode == 1 || mode == 2) append_random(out, 24 + 48);
    if (mode == 2) {
      append_random(out, 24);
      out.resize(out.size() + 4);
      common::store_u32be(out.data() + out.size() - 4, o.extension_blob_size);
      append_random(out, o.extension_blob_size);
    }
    if (o.extension_flags & 0x10) append_random(out, 72);
  } else if (o.layout == VaultLayout::V2Group) {
    const auto group_wrap_key =
        protocol::derive_with_context(built.root_key.span(), "kova.v0.2 group-key-wrap");
    const auto group_nonce = random_nonce();
    const Bytes sealed_group =
        seal_ctx(group_wrap_key.span(), group_nonce, built.group_key->span(),
                 protocol::aad_group_key_wrap(protocol::kFormatV2, o.group_key_epoch, built.account_hash));
    out.insert(out.end(), group_nonce.begin(), group_nonce.end());
    out.insert(out.end(), sealed_group.begin(), sealed_group.end());
    // 433 and 441 are absolute offsets. They fall inside the 12 bytes just reserved only when the
    // base size, the 24-byte nonce and the sealed group key together end at 433.
    out.resize(out.size() + 12);
    common::store_u64be(out.data() + 433, o.group_key_epoch);
    common::store_u32be(out.data() + 441, o.group_blob_size);
    append_random(out, o.group_blob_size);
  }
  return built;
}

// Opens with kTestPassword, so it fails for images built with any other password. Both failures
// throw runtime_error instead of aborting.
protocol::UnlockedVault unlock_built(const BuiltVaultMeta& built) {
  auto locked = protocol::LockedVault::parse(built.bytes);
  if (!locked) throw std::runtime_error("the built vault.meta does not parse");
  auto unlocked = locked->unlock(protocol::CredentialKind::Password, bytes_of(kTestPassword));
  if (!unlocked) throw std::runtime_error("the built vault.meta does not open");
  return std::move(*unlocked);
}

}  // namespace kova::testing
