// The vault module as one object: each layout unlocks with either credential
// to the keys it was built with, the vault-level subkeys come from the group
// key exactly when there is one, and a failure names the credential only when
// the credential is what failed.

#include "kova/protocol/vault.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <string>

#include "kova/common/byte_cursor.hpp"
#include "kova/testing/seal.hpp"
#include "kova/testing/vault_meta_builder.hpp"

namespace kova::protocol {
namespace {

using testing::BuiltVaultMeta;
using Bytes = std::vector<std::uint8_t>;

bool same(std::span<const std::uint8_t> a, std::span<const std::uint8_t> b) {
  return std::ranges::equal(a, b);
}

TEST(Vault, EachLayoutOpensToItsKeysAndDerivesSubkeysFromTheRightOwner) {
  const struct {
    const char* name;
    testing::VaultMetaOptions options;
    FormatVersion version;
  } cases[] = {
      {"KVV1", {.layout = VaultLayout::V1}, FormatVersion::V1},
      {"NTV5", {.layout = VaultLayout::V2, .extension_flags = 0x12}, FormatVersion::V2},
      {"NTV6", {.layout = VaultLayout::V2Group}, FormatVersion::V2},
  };
  for (const auto& c : cases) {
    const BuiltVaultMeta built = testing::build_vault_meta(c.options);
    const auto locked = LockedVault::parse(built.bytes);
    ASSERT_TRUE(locked.has_value()) << c.name;
    EXPECT_EQ(locked->format_version(), c.version);
    for (const auto kind : {CredentialKind::Password, CredentialKind::RecoveryPhrase}) {
      SCOPED_TRACE(std::string(c.name) +
                   (kind == CredentialKind::Password ? " password" : " phrase"));
      const auto secret = kind == CredentialKind::Password ? testing::kTestPassword
                                                           : testing::kTestPhrase;
      const auto vault = locked->unlock(kind, testing::bytes_of(secret));
      ASSERT_TRUE(vault.has_value());
      EXPECT_EQ(vault->format_version(), c.version);
      EXPECT_TRUE(same(vault->items_key(), built.items_key.span()));
      EXPECT_EQ(vault->items_key_id(), built.items_key_id);
      EXPECT_EQ(vault->account_hash(), built.account_hash);
      for (const auto label : {SubkeyLabel::PrefsKey, SubkeyLabel::AttachmentsCatalogKey}) {
        const common::Key32 expected =
            built.group_key
                ? derive_group_subkey(kFormatV2, built.group_key->span(),
                                      label == SubkeyLabel::PrefsKey
                                          ? GroupSubkeyLabel::PrefsKey
                                          : GroupSubkeyLabel::AttachmentsCatalogKey)
                : derive_subkey(profile_of(c.version), built.root_key.span(), label);
        EXPECT_TRUE(same(vault->subkey(label).span(), expected.span()));
        // A group vault never derives from its root key.
        if (built.group_key) {
          EXPECT_FALSE(same(vault->subkey(label).span(),
                            derive_subkey(kFormatV2, built.root_key.span(), label).span()));
        }
      }
    }
  }
}

TEST(Vault, AFaultPastTheRootKeyIsDamageOnlyOnceTheCredentialIsRight) {
  const auto damaged = [](VaultLayout layout, const std::function<void(Bytes&)>& change) {
    Bytes bytes = testing::build_vault_meta({.layout = layout}).bytes;
    change(bytes);
    return bytes;
  };
  const struct {
    const char* name;
    Bytes meta;
  } cases[] = {
      {"group blob cut short", damaged(VaultLayout::V2Group, [](Bytes& b) { b.pop_back(); })},
      {"group key epoch zero",
       damaged(VaultLayout::V2Group, [](Bytes& b) { common::store_u64be(b.data() + 433, 0); })},
      {"sealed group key", damaged(VaultLayout::V2Group, [](Bytes& b) { b[400] ^= 0x80; })},
      {"sealed items key, group vault", damaged(VaultLayout::V2Group, [](Bytes& b) { b[300] ^= 1; })},
      {"sealed items key", damaged(VaultLayout::V2, [](Bytes& b) { b[300] ^= 1; })},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto locked = LockedVault::parse(c.meta);
    ASSERT_TRUE(locked.has_value());  // the base block alone decides whether it parses
    const auto right = locked->unlock(CredentialKind::RecoveryPhrase,
                                      testing::bytes_of(testing::kTestPhrase));
    ASSERT_FALSE(right.has_value());
    EXPECT_EQ(right.error(), UnlockFailure::Damaged);
    const auto wrong = locked->unlock(CredentialKind::Password, testing::bytes_of("hunter2"));
    ASSERT_FALSE(wrong.has_value());
    EXPECT_EQ(wrong.error(), UnlockFailure::WrongCredential);
  }

  // Parameters out of bounds are refused before any credential is tried.
  Bytes no_lanes = testing::build_vault_meta({.layout = VaultLayout::V2Group}).bytes;
  no_lanes[31] = 0;
  const auto locked = LockedVault::parse(no_lanes);
  ASSERT_TRUE(locked.has_value());
  EXPECT_EQ(locked->unlock(CredentialKind::Password, testing::bytes_of("hunter2")).error(),
            UnlockFailure::Damaged);
}

}  // namespace
}  // namespace kova::protocol
