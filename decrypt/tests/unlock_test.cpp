// The key set an unlock yields: the exact keys a vault was built with, the
// group key only for group vaults, nothing from a wrong root key.

#include "kova/decrypt/unlock.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>

#include "kova/testing/process.hpp"
#include "kova/testing/seal.hpp"
#include "kova/testing/vault_meta_builder.hpp"
#include "vault_dir.hpp"

namespace kova::decrypt {
namespace {

using protocol::VaultLayout;

bool same(std::span<const std::uint8_t> a, std::span<const std::uint8_t> b) {
  return std::ranges::equal(a, b);
}

struct LayoutCase {
  std::string label;
  testing::VaultMetaOptions options;
  bool is_v0_2;
};

std::vector<LayoutCase> layouts() {
  return {
      {"KVV1", {.layout = VaultLayout::Kvv1}, false},
      {"NTV5", {.layout = VaultLayout::Ntv5, .ntv5_flags = 0x12}, true},
      {"NTV6", {.layout = VaultLayout::Ntv6}, true},
  };
}

MetaFile meta_file(const std::vector<std::uint8_t>& bytes) {
  auto parsed = protocol::parse_vault_meta_any(bytes);
  if (!parsed) ADD_FAILURE() << "builder produced an unparsable vault.meta";
  return MetaFile{bytes, parsed.value_or(protocol::ParsedVaultMeta{})};
}

TEST(ItemsKeyFromRoot, OpensEachLayoutAndYieldsTheGroupKeyOnlyForGroupVaults) {
  for (const auto& c : layouts()) {
    SCOPED_TRACE(c.label);
    const auto built = testing::build_vault_meta(c.options);
    const MetaFile meta = meta_file(built.bytes);
    auto keys = items_key_from_root(built.root_key.span(), meta);
    ASSERT_TRUE(keys.has_value());
    EXPECT_TRUE(same(keys->items_key.span(), built.items_key.span()));
    ASSERT_EQ(keys->group_key.has_value(), built.group_key.has_value());
    if (built.group_key) {
      EXPECT_TRUE(same(keys->group_key->span(), built.group_key->span()));
    }

    // A different root key opens nothing.
    const auto other = testing::random_array<32>();
    EXPECT_FALSE(items_key_from_root(std::span<const std::uint8_t, 32>(other), meta).has_value());
  }
}

// The group layout is checked only here, not when vault.meta is first read.
TEST(ItemsKeyFromRoot, DamagedGroupBlockIsMalformedOrDoesNotOpen) {
  const auto built = testing::build_vault_meta({.layout = VaultLayout::Ntv6});
  auto cut = built.bytes;
  cut.pop_back();
  auto keys = items_key_from_root(built.root_key.span(), meta_file(cut));
  ASSERT_FALSE(keys.has_value());
  EXPECT_EQ(keys.error(), protocol::ProtocolError::Malformed);

  auto flipped = built.bytes;
  flipped[400] ^= 0x80;  // inside the sealed group key
  keys = items_key_from_root(built.root_key.span(), meta_file(flipped));
  ASSERT_FALSE(keys.has_value());
  EXPECT_EQ(keys.error(), protocol::ProtocolError::Decrypt);
}

TEST(Unlock, YieldsTheKeysTheVaultWasBuiltWithForEitherCredential) {
  testing::TempDir dir;
  int n = 0;
  for (const auto& c : layouts()) {
    const auto built = testing::build_vault_meta(c.options);
    const auto vault =
        *format::VaultSource::open_directory(test::write_vault(dir.path() / std::to_string(n++), built.bytes));
    for (const bool recovery : {false, true}) {
      SCOPED_TRACE(c.label + (recovery ? " phrase" : " password"));
      ::testing::internal::CaptureStderr();
      auto unlocked = recovery
                          ? unlock_with_phrase(vault, testing::bytes_of(testing::kTestPhrase))
                          : unlock_with_password(vault, testing::bytes_of(testing::kTestPassword));
      EXPECT_EQ(::testing::internal::GetCapturedStderr(), std::string(test::kProgress) + "done\n");
      ASSERT_TRUE(unlocked.has_value());
      EXPECT_EQ(unlocked->is_v0_2, c.is_v0_2);
      EXPECT_TRUE(same(unlocked->root_key.span(), built.root_key.span()));
      EXPECT_TRUE(same(unlocked->items_key.span(), built.items_key.span()));
      EXPECT_EQ(unlocked->items_key_id, built.items_key_id);
      ASSERT_EQ(unlocked->group_key.has_value(), built.group_key.has_value());
      if (built.group_key) {
        EXPECT_TRUE(same(unlocked->group_key->span(), built.group_key->span()));
      }
    }
  }
}

TEST(Unlock, ReadMetaRefusesWhatCannotBeAVault) {
  testing::TempDir dir;
  EXPECT_FALSE(read_meta(*format::VaultSource::open_directory(dir.path())).has_value());  // no vault.meta
  const auto built = testing::build_vault_meta({.layout = VaultLayout::Ntv6});
  test::write_vault(dir.path(), built.bytes);
  const auto meta = read_meta(*format::VaultSource::open_directory(dir.path()));
  ASSERT_TRUE(meta.has_value());
  EXPECT_EQ(meta->raw, built.bytes);
  EXPECT_EQ(meta->parsed.layout, VaultLayout::Ntv6);
}

}  // namespace
}  // namespace kova::decrypt
