#include "kova/protocol/kdf.hpp"

#include <gtest/gtest.h>

#include "kova/protocol/primitives.hpp"
#include "kova/protocol/subkey.hpp"
#include "kova/testing/seal.hpp"
#include "kova/testing/vault_meta_builder.hpp"
#include "test_util.hpp"

namespace kova::protocol {
namespace {

TEST(ValidateKdfParams, BoundsAreInclusive) {
  const KdfParams ok{.memory_kib = 8192, .iterations = 1, .parallelism = 1, .version = 0x13};
  const struct {
    std::uint32_t memory;
    std::uint32_t iterations;
    std::uint8_t parallelism;
    bool accepted;
  } cases[] = {
      {8'191, 1, 1, false},     {8'192, 1, 1, true},      {4'194'304, 1, 1, true},
      {4'194'305, 1, 1, false}, {8'192, 0, 1, false},     {8'192, 16, 1, true},
      {8'192, 17, 1, false},    {8'192, 1, 0, false},     {8'192, 1, 16, true},
      {8'192, 1, 17, false},    {0xFFFFFFFF, 1, 1, false}, {8'192, 0xFFFFFFFF, 1, false},
  };
  for (const auto& c : cases) {
    KdfParams p = ok;
    p.memory_kib = c.memory;
    p.iterations = c.iterations;
    p.parallelism = c.parallelism;
    const auto result = validate_kdf_params(p);
    EXPECT_EQ(result.has_value(), c.accepted) << c.memory << " " << c.iterations << " "
                                              << int{c.parallelism};
    if (!result) {
      EXPECT_EQ(result.error(), ProtocolError::Malformed);
    }
  }
  // The version is not this check's business.
  KdfParams other_version = ok;
  other_version.version = 0x10;
  EXPECT_TRUE(validate_kdf_params(other_version).has_value());
}

TEST(Argon2idDerive, RefusesBeforeHashing) {
  const Salt16 salt{};
  const auto password = test::text_bytes("pw");
  const struct {
    KdfParams params;
    bool accepted;
  } cases[] = {
      {{8, 1, 1, 0x13}, true},
      {{8192, 1, 1, 0x10}, false},  // only version 1.3
      {{8192, 1, 0, 0x13}, false},
      {{8192, 0, 1, 0x13}, false},
      {{7, 1, 1, 0x13}, false},
      {{31, 1, 4, 0x13}, false},  // below 8 KiB per lane
      {{32, 1, 4, 0x13}, true},
  };
  for (const auto& c : cases) {
    const auto key = argon2id_derive(password, salt, c.params);
    EXPECT_EQ(key.has_value(), c.accepted) << c.params.memory_kib << " " << c.params.version;
    if (!key) {
      EXPECT_EQ(key.error(), ProtocolError::KeyDerivation);
    }
  }
}

TEST(Argon2idDerive, MatchesTheLibraryWithoutSecretOrData) {
  const auto password = test::text_bytes("password");
  const Salt16 salt = testing::random_array<16>();
  const KdfParams params{.memory_kib = 64, .iterations = 2, .parallelism = 2, .version = 0x13};
  const auto key = argon2id_derive(password, salt, params);
  ASSERT_TRUE(key.has_value());
  std::vector<std::uint8_t> expected(32);
  ASSERT_TRUE(argon2id_hash({.password = password, .salt = salt, .secret = {}, .associated_data = {},
                             .memory_kib = 64, .iterations = 2, .parallelism = 2, .version = 0x13},
                            expected));
  EXPECT_EQ(test::vec(key->span()), expected);
}

TEST(BuildSalt, IsTheTruncatedDigestOfLabelHashAndSalt) {
  const AccountHash hash = testing::random_array<16>();
  const Salt16 stored = testing::random_array<16>();
  auto input = test::text_bytes(kSaltLabelPasswordV1);
  input.insert(input.end(), hash.begin(), hash.end());
  input.insert(input.end(), stored.begin(), stored.end());
  const auto digest = sha256(input);
  const auto label = std::span<const std::uint8_t, 28>(
      reinterpret_cast<const std::uint8_t*>(kSaltLabelPasswordV1.data()), 28);
  EXPECT_EQ(test::vec(build_salt(label, hash, stored)), std::vector(digest.begin(), digest.begin() + 16));
}

TEST(WrapKeys, DependOnLabelVersionAndAccountHash) {
  const auto password = test::text_bytes("same password");
  const Salt16 stored{};
  const AccountHash hash_a{}, hash_b{1};
  const KdfParams params = testing::small_kdf_params();
  auto key = [](ProtocolResult<common::Key32> k) { return test::vec(k.value().span()); };
  const auto v1 = key(derive_password_wrap_key(password, stored, hash_a, params));
  const auto v2 = key(derive_password_wrap_key_v0_2(password, stored, hash_a, params));
  const auto recovery = key(derive_recovery_wrap_key_from_normalized(password, stored, hash_a, params));
  const auto other_vault = key(derive_password_wrap_key(password, stored, hash_b, params));
  EXPECT_NE(v1, v2);
  EXPECT_NE(v1, recovery);
  EXPECT_NE(v1, other_vault);
  EXPECT_EQ(v1, key(derive_password_wrap_key(password, stored, hash_a, params)));
}

TEST(Subkeys, InfoStringsAreVersionedPrefixPlusLabel) {
  const auto root = testing::random_array<32>();
  auto bytes = [](const common::Key32& k) { return test::vec(k.span()); };
  EXPECT_EQ(bytes(derive_subkey(root, SubkeyLabel::PrefsKey)),
            bytes(derive_with_context(root, "kova.v0.1 prefs-key")));
  EXPECT_EQ(bytes(derive_subkey_v0_2(root, SubkeyLabel::AttachmentsCatalogKey)),
            bytes(derive_with_context(root, "kova.v0.2 attachments-catalog-key")));
  EXPECT_EQ(bytes(derive_subkey_versioned(false, root, SubkeyLabel::PersonVaultCarrier)),
            bytes(derive_with_context(root, "kova.v0.1 person-vault-carrier")));
  EXPECT_EQ(bytes(derive_group_subkey_v0_2(root, GroupSubkeyLabel::GroupRosterKey)),
            bytes(derive_with_context(root, "kova.v0.2 group-roster-key")));
  // Index 1 of both tables: same info in version 2, different prefix in version 1.
  EXPECT_NE(bytes(derive_subkey(root, SubkeyLabel::PrefsKey)),
            bytes(derive_group_subkey_v0_2(root, GroupSubkeyLabel::PrefsKey)));
  EXPECT_EQ(bytes(derive_subkey_v0_2(root, SubkeyLabel::PrefsKey)),
            bytes(derive_group_subkey_v0_2(root, GroupSubkeyLabel::PrefsKey)));
  // The two tables diverge after index 7.
  EXPECT_EQ(subkey_label(SubkeyLabel::VaultHeadMac), "vault-head-mac");
  EXPECT_EQ(group_subkey_label(GroupSubkeyLabel::AttachmentTextKey), "attachment-text-key");
  EXPECT_EQ(subkey_label(SubkeyLabel::AttachmentTextKey), "attachment-text-key");
}

TEST(Subkeys, DeriveWithContextIsHkdfWithZeroSalt) {
  const auto key = testing::random_array<32>();
  const std::vector<std::uint8_t> zero_salt(32, 0);
  std::vector<std::uint8_t> expected(32);
  ASSERT_TRUE(hkdf_sha256(zero_salt, key, test::text_bytes("kova.v0.2 group-key-wrap"), expected));
  EXPECT_EQ(test::vec(derive_with_context(key, "kova.v0.2 group-key-wrap").span()), expected);
}

}  // namespace
}  // namespace kova::protocol
