// The key set an unlock yields from a vault directory: the exact keys a vault
// was built with, with the progress text around the derivation.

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

using protocol::FormatVersion;
using protocol::VaultLayout;

bool same(std::span<const std::uint8_t> a, std::span<const std::uint8_t> b) {
  return std::ranges::equal(a, b);
}

struct LayoutCase {
  std::string label;
  testing::VaultMetaOptions options;
  FormatVersion version;
};

std::vector<LayoutCase> layouts() {
  return {
      {"KVV1", {.layout = VaultLayout::V1}, FormatVersion::V1},
      {"NTV5", {.layout = VaultLayout::V2, .extension_flags = 0x12}, FormatVersion::V2},
      {"NTV6", {.layout = VaultLayout::V2Group}, FormatVersion::V2},
  };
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
      EXPECT_EQ(unlocked->format_version(), c.version);
      EXPECT_TRUE(same(unlocked->items_key(), built.items_key.span()));
      EXPECT_EQ(unlocked->items_key_id(), built.items_key_id);
      EXPECT_EQ(unlocked->account_hash(), built.account_hash);
    }
  }
}

}  // namespace
}  // namespace kova::decrypt
