// Key unwrapping through vault.meta files sealed by the test builder.

#include <gtest/gtest.h>

#include "kova/protocol/vault_meta.hpp"
#include "kova/testing/seal.hpp"
#include "kova/testing/vault_meta_builder.hpp"
#include "test_util.hpp"

namespace kova::protocol {
namespace {

using testing::BuiltVaultMeta;
using testing::VaultMetaOptions;
using Bytes = std::vector<std::uint8_t>;

Bytes key_bytes(const common::Key32& key) { return test::vec(key.span()); }

ProtocolResult<common::Key32> unlock_root(const ParsedVaultMeta& parsed, bool recovery,
                                          std::string_view secret) {
  return unlock_root_key(parsed.profile(),
                         recovery ? CredentialKind::RecoveryPhrase : CredentialKind::Password,
                         parsed.meta, testing::bytes_of(secret));
}

// The items key (and group key) as the unlock sequence reaches them.
struct Unwrapped {
  ProtocolResult<common::Key32> items_key = std::unexpected(ProtocolError::Decrypt);
  std::optional<common::Key32> group_key;
};
Unwrapped unwrap_items(const common::Key32& root, const ParsedVaultMeta& parsed, const Bytes& raw) {
  Unwrapped out;
  if (parsed.layout == VaultLayout::V2Group) {
    const auto group_meta = parse_vault_meta_group(raw);
    if (!group_meta) {
      out.items_key = std::unexpected(group_meta.error());
      return out;
    }
    auto group = unlock_group_key(kFormatV2, root.span(), group_meta->group,
                                  group_meta->meta.account_hash);
    if (!group) {
      out.items_key = std::unexpected(group.error());
      return out;
    }
    out.items_key = derive_items_key(kFormatV2, group->span(), group_meta->meta);
    out.group_key = std::move(*group);
  } else if (parsed.format_version() == FormatVersion::V2) {
    out.items_key = derive_items_key(kFormatV2, root.span(), parsed.meta);
  } else {
    out.items_key = derive_items_key(kFormatV1, root.span(), parsed.meta);
  }
  return out;
}

TEST(Unlock, EveryLayoutYieldsTheSealedKeys) {
  const struct {
    const char* name;
    VaultLayout layout;
    std::uint8_t flags;
  } cases[] = {
      {"KVV1", VaultLayout::V1, 0},      {"NTV5 0x00", VaultLayout::V2, 0x00},
      {"NTV5 0x10", VaultLayout::V2, 0x10}, {"NTV5 0x01", VaultLayout::V2, 0x01},
      {"NTV5 0x11", VaultLayout::V2, 0x11}, {"NTV5 0x02", VaultLayout::V2, 0x02},
      {"NTV5 0x12", VaultLayout::V2, 0x12}, {"NTV6", VaultLayout::V2Group, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const BuiltVaultMeta built = testing::build_vault_meta({.layout = c.layout, .extension_flags = c.flags});
    const auto parsed = parse_vault_meta_any(built.bytes);
    ASSERT_TRUE(parsed.has_value());
    EXPECT_EQ(parsed->layout, c.layout);
    EXPECT_EQ(parsed->meta.items_key_id, built.items_key_id);
    EXPECT_EQ(parsed->meta.account_hash, built.account_hash);
    ASSERT_TRUE(validate_kdf_params(parsed->meta.kdf).has_value());

    for (bool recovery : {false, true}) {
      const auto root = unlock_root(*parsed, recovery,
                                    recovery ? testing::kTestPhrase : testing::kTestPassword);
      ASSERT_TRUE(root.has_value()) << recovery;
      EXPECT_EQ(key_bytes(*root), key_bytes(built.root_key));
    }
    const auto root = unlock_root(*parsed, false, testing::kTestPassword);
    const Unwrapped keys = unwrap_items(*root, *parsed, built.bytes);
    ASSERT_TRUE(keys.items_key.has_value());
    EXPECT_EQ(key_bytes(*keys.items_key), key_bytes(built.items_key));
    ASSERT_EQ(keys.group_key.has_value(), built.group_key.has_value());
    if (keys.group_key) {
      EXPECT_EQ(key_bytes(*keys.group_key), key_bytes(*built.group_key));
    }
  }
}

TEST(Unlock, WrongCredentialsDoNotOpenTheRootKey) {
  for (auto layout : {VaultLayout::V1, VaultLayout::V2}) {
    const BuiltVaultMeta built = testing::build_vault_meta({.layout = layout});
    const auto parsed = parse_vault_meta_any(built.bytes).value();
    const struct {
      bool recovery;
      std::string_view secret;
    } wrong[] = {
        {false, "correct horse battery stapl"},
        {false, testing::kTestPhrase},  // the phrase on the password path
        {true, testing::kTestPassword},
        {false, ""},
    };
    for (const auto& w : wrong) {
      const auto root = unlock_root(parsed, w.recovery, w.secret);
      ASSERT_FALSE(root.has_value()) << w.secret;
      EXPECT_EQ(root.error(), ProtocolError::Decrypt);
    }
  }
}

TEST(Unlock, FormatVersionSeparatesOtherwiseEqualFiles) {
  // The same base block relabelled as "NTV5" uses the version-2 salt labels and contexts.
  const BuiltVaultMeta built = testing::build_vault_meta({.layout = VaultLayout::V1});
  Bytes relabelled = built.bytes;
  std::copy_n("NTV5", 4, relabelled.begin());
  relabelled[4] = 2;
  const auto parsed = parse_vault_meta_any(relabelled).value();
  ASSERT_TRUE(parsed.format_version() == FormatVersion::V2);
  EXPECT_EQ(unlock_root(parsed, false, testing::kTestPassword).error(), ProtocolError::Decrypt);
  // Past the root key, the items-key wrap is versioned as well.
  EXPECT_EQ(derive_items_key(kFormatV2, built.root_key.span(), parsed.meta).error(), ProtocolError::Decrypt);
  EXPECT_TRUE(derive_items_key(kFormatV1, built.root_key.span(), parsed.meta).has_value());
}

TEST(Unlock, DamageAfterTheRootKeyFailsTheKeyItGuards) {
  const BuiltVaultMeta group = testing::build_vault_meta({.layout = VaultLayout::V2Group});
  const struct {
    const char* name;
    std::size_t offset;
    std::uint8_t value;
    ProtocolError expected;
  } cases[] = {
      {"sealed items key", 300, 0, ProtocolError::Decrypt},
      {"sealed group key", 400, 0, ProtocolError::Decrypt},
      {"group nonce", 350, 0, ProtocolError::Decrypt},
      {"epoch", 440, 0, ProtocolError::Decrypt},  // lowest epoch byte: epoch 1 becomes 0 or 2
      {"blob length", 444, 0, ProtocolError::Malformed},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Bytes damaged = group.bytes;
    damaged[c.offset] ^= 0x02;
    const auto parsed = parse_vault_meta_any(damaged);
    ASSERT_TRUE(parsed.has_value());  // the base block alone still parses
    const auto root = unlock_root(*parsed, false, testing::kTestPassword);
    ASSERT_TRUE(root.has_value());
    const Unwrapped keys = unwrap_items(*root, *parsed, damaged);
    ASSERT_FALSE(keys.items_key.has_value());
    EXPECT_EQ(keys.items_key.error(), c.expected);
  }
}

TEST(Unlock, ItemsKeyIsBoundToItsId) {
  const BuiltVaultMeta built = testing::build_vault_meta({.layout = VaultLayout::V2});
  Bytes damaged = built.bytes;
  damaged[241] ^= 1;  // items key id
  const auto parsed = parse_vault_meta_any(damaged).value();
  EXPECT_EQ(derive_items_key(kFormatV2, built.root_key.span(), parsed.meta).error(), ProtocolError::Decrypt);
}

}  // namespace
}  // namespace kova::protocol
