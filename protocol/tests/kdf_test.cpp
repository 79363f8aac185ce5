#include "kova/protocol/kdf.hpp"

#include <sys/resource.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>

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

// Exits 0 when a derivation asking for 4 GiB, with the address space held to
// 512 MiB beyond what the process already holds, reports OutOfMemory.
[[noreturn]] void derive_4_gib_past_the_limit(std::uint8_t lanes) {
  std::ifstream statm("/proc/self/statm");
  std::uint64_t pages = 0;
  statm >> pages;
  const rlim_t bytes =
      pages * static_cast<std::uint64_t>(::sysconf(_SC_PAGESIZE)) + (std::uint64_t{512} << 20);
  const rlimit limit{bytes, bytes};
  if (!statm || ::setrlimit(RLIMIT_AS, &limit) != 0) std::_Exit(2);
  const KdfParams params{.memory_kib = 4u << 20, .iterations = 1, .parallelism = lanes, .version = 0x13};
  const auto key = argon2id_derive(test::text_bytes("pw"), Salt16{}, params);
  std::_Exit(!key && key.error() == ProtocolError::OutOfMemory ? 0 : 1);
}

// Memory the parameters ask for may not be there (a small machine, a
// `ulimit -v`): that is no refusal of the inputs and must not pass for one.
TEST(Argon2idDerive, MemoryThatCannotBeHadIsNoRefusal) {
#ifdef KOVA_ASAN
  GTEST_SKIP() << "AddressSanitizer reserves more address space than the limit allows";
#endif
  for (const std::uint8_t lanes : {1, 4}) {
    EXPECT_EXIT(derive_4_gib_past_the_limit(lanes), ::testing::ExitedWithCode(0), "")
        << int{lanes} << " lane(s)";
  }
}

TEST(BuildSalt, IsTheTruncatedDigestOfLabelHashAndSalt) {
  const AccountHash hash = testing::random_array<16>();
  const Salt16 stored = testing::random_array<16>();
  auto input = test::text_bytes(kFormatV1.password_salt_label);
  input.insert(input.end(), hash.begin(), hash.end());
  input.insert(input.end(), stored.begin(), stored.end());
  const auto digest = sha256(input);
  const auto label = std::span<const std::uint8_t, 28>(
      reinterpret_cast<const std::uint8_t*>(kFormatV1.password_salt_label.data()), 28);
  EXPECT_EQ(test::vec(build_salt(label, hash, stored)), std::vector(digest.begin(), digest.begin() + 16));
}

TEST(WrapKeys, DependOnLabelVersionAndAccountHash) {
  const auto password = test::text_bytes("same password");
  const Salt16 stored{};
  const AccountHash hash_a{}, hash_b{1};
  const KdfParams params = testing::small_kdf_params();
  auto key = [](ProtocolResult<common::Key32> k) { return test::vec(k.value().span()); };
  const auto v1 = key(derive_password_wrap_key(kFormatV1, password, stored, hash_a, params));
  const auto v2 = key(derive_password_wrap_key(kFormatV2, password, stored, hash_a, params));
  const auto recovery = key(derive_recovery_wrap_key_from_normalized(kFormatV1, password, stored, hash_a, params));
  const auto other_vault = key(derive_password_wrap_key(kFormatV1, password, stored, hash_b, params));
  EXPECT_NE(v1, v2);
  EXPECT_NE(v1, recovery);
  EXPECT_NE(v1, other_vault);
  EXPECT_EQ(v1, key(derive_password_wrap_key(kFormatV1, password, stored, hash_a, params)));
}

TEST(Subkeys, InfoStringsAreVersionedPrefixPlusLabel) {
  const auto root = testing::random_array<32>();
  auto bytes = [](const common::Key32& k) { return test::vec(k.span()); };
  EXPECT_EQ(bytes(derive_subkey(kFormatV1, root, SubkeyLabel::PrefsKey)),
            bytes(derive_with_context(root, "kova.v0.1 prefs-key")));
  EXPECT_EQ(bytes(derive_subkey(kFormatV2, root, SubkeyLabel::AttachmentsCatalogKey)),
            bytes(derive_with_context(root, "kova.v0.2 attachments-catalog-key")));
  // The same label in both families: same info in version 2, different prefix in version 1.
  EXPECT_NE(bytes(derive_subkey(kFormatV1, root, SubkeyLabel::PrefsKey)),
            bytes(derive_group_subkey(kFormatV2, root, GroupSubkeyLabel::PrefsKey)));
  EXPECT_EQ(bytes(derive_subkey(kFormatV2, root, SubkeyLabel::PrefsKey)),
            bytes(derive_group_subkey(kFormatV2, root, GroupSubkeyLabel::PrefsKey)));
}

// Every subkey the program derives, for the key 00 01 .. 1f, computed from
// HKDF-SHA256 (zero salt, info = prefix + label) outside this code base.
TEST(Subkeys, KnownAnswers) {
  std::array<std::uint8_t, 32> key{};
  for (std::size_t i = 0; i < key.size(); ++i) key[i] = static_cast<std::uint8_t>(i);
  const std::string prefs_v1 = "3960e7101d71b83a4a04c19adedefcddd95cc197849b61b830515370ee18ff71";
  const std::string catalog_v1 = "f7203224e616b10c6f12282050101ce470b5b741272f90f5164dac3bd64ed461";
  const std::string prefs_v2 = "c41e452fef74499cb86af9ada8be02da9519381b252fc511db42ccef7eb0f804";
  const std::string catalog_v2 = "28baf5db63165e20a4c61eeace3de4f20c508579a2929ae832eab5773385d288";
  constexpr auto kV1 = FormatVersion::V1;
  constexpr auto kV2 = FormatVersion::V2;
  const struct {
    const char* name;
    common::Key32 subkey;
    std::string hex;
  } cases[] = {
      {"prefs v1", derive_subkey(profile_of(kV1), key, SubkeyLabel::PrefsKey), prefs_v1},
      {"catalog v1", derive_subkey(profile_of(kV1), key, SubkeyLabel::AttachmentsCatalogKey),
       catalog_v1},
      {"prefs v2", derive_subkey(profile_of(kV2), key, SubkeyLabel::PrefsKey), prefs_v2},
      {"catalog v2", derive_subkey(profile_of(kV2), key, SubkeyLabel::AttachmentsCatalogKey),
       catalog_v2},
      {"group prefs", derive_group_subkey(kFormatV2, key, GroupSubkeyLabel::PrefsKey), prefs_v2},
      {"group catalog", derive_group_subkey(kFormatV2, key, GroupSubkeyLabel::AttachmentsCatalogKey),
       catalog_v2},
      {"items-key wrap v1", derive_with_context(key, "kova.v0.1 itemsKey-wrap"),
       "0f3a4aa063f1b68264beaaecaf20aa91f4f8808dc4124d1a5dde941accab05ba"},
      {"items-key wrap v2", derive_with_context(key, "kova.v0.2 itemsKey-wrap"),
       "0cb4e60928e94211be7b3cb8652cbb6ba1909567effa7889f2da377f5bf11279"},
      {"group-key wrap", derive_with_context(key, "kova.v0.2 group-key-wrap"),
       "5ce71b1c1963d3d22a2245b5ae6e0528516b665db5ddaa6268660856ed95ef22"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(test::vec(c.subkey.span()), test::hex(c.hex)) << c.name;
  }
}

// The four wrap keys for one set of inputs, computed outside this code base
// from the salt labels, SHA-256 and Argon2id (8 KiB, one pass, one lane).
TEST(WrapKeys, KnownAnswers) {
  const auto password = test::text_bytes("correct horse");
  AccountHash hash{};
  Salt16 stored{};
  for (std::size_t i = 0; i < 16; ++i) {
    hash[i] = static_cast<std::uint8_t>(0xA0 + i);
    stored[i] = static_cast<std::uint8_t>(0x40 + i);
  }
  const KdfParams params{.memory_kib = 8, .iterations = 1, .parallelism = 1, .version = 0x13};
  const struct {
    const char* name;
    ProtocolResult<common::Key32> key;
    std::string hex;
  } cases[] = {
      {"password v1", derive_password_wrap_key(kFormatV1, password, stored, hash, params),
       "7f0bb95e780e084b434c7edf54892567fab1a02dc6350cfff4e456c01e858af8"},
      {"password v2", derive_password_wrap_key(kFormatV2, password, stored, hash, params),
       "8a0e5f7cd99e582d17c544a89d265a7eab19dcd4060298e1d7852c0ba1ac659d"},
      {"recovery v1", derive_recovery_wrap_key_from_normalized(kFormatV1, password, stored, hash, params),
       "f19b05bd953f9309350c6caa3546418f3310235af23bf9b2c88d3d0f156dcf73"},
      {"recovery v2", derive_recovery_wrap_key_from_normalized(kFormatV2, password, stored, hash, params),
       "c4c8a1c987b41a5c7583b8fd3de08cdcae2b7636b3743256fa142a6e2ea6e381"},
  };
  for (const auto& c : cases) {
    ASSERT_TRUE(c.key.has_value()) << c.name;
    EXPECT_EQ(test::vec(c.key->span()), test::hex(c.hex)) << c.name;
  }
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
