// The unlock as the user meets it: every layout opens with either credential,
// and every failure prints exactly one fixed line, after the progress text
// only once the key derivation has been announced.

#include <gtest/gtest.h>

#include <fstream>
#include <functional>
#include <optional>
#include <string>
#include <utility>

#include "cli.hpp"
#include "kova/common/byte_cursor.hpp"
#include "kova/common/sanitizers.hpp"
#include "kova/testing/vault_meta_builder.hpp"
#include "vault_dir.hpp"

namespace kova::decrypt {
namespace {

using protocol::VaultLayout;
using Bytes = std::vector<std::uint8_t>;

const std::string kPassword(testing::kTestPassword);
const std::string kPhrase(testing::kTestPhrase);

struct Layout {
  std::string label;
  testing::VaultMetaOptions options;
};

std::vector<Layout> layouts() {
  return {
      {"KVV1", {.layout = VaultLayout::V1}},
      {"NTV5 plain", {.layout = VaultLayout::V2, .extension_flags = 0x00}},
      {"NTV5 extension and trailer", {.layout = VaultLayout::V2, .extension_flags = 0x11}},
      {"NTV5 blob and trailer",
       {.layout = VaultLayout::V2, .extension_flags = 0x12, .extension_blob_size = 40}},
      {"NTV6", {.layout = VaultLayout::V2Group}},
  };
}

testing::ProcessResult run_on(const std::filesystem::path& vault, const std::filesystem::path& dest,
                              bool recovery, const std::string& piped) {
  std::vector<std::string> args;
  if (recovery) args.emplace_back("--recovery");
  args.push_back(vault.string());
  args.push_back(dest.string());
  return test::run_tool(args, {.stdin_data = piped});
}

std::string upper_case(std::string text) {
  for (char& c : text) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return text;
}

TEST(UnlockCli, EveryLayoutOpensWithPasswordAndWithPhrase) {
  testing::TempDir dir;
  int n = 0;
  for (const auto& layout : layouts()) {
    const auto built = testing::build_vault_meta(layout.options);
    const auto vault = test::write_vault(dir.path() / ("vault" + std::to_string(n++)), built.bytes);
    for (const bool recovery : {false, true}) {
      SCOPED_TRACE(layout.label + (recovery ? " with phrase" : " with password"));
      // The phrase is typed the way users do; it must be normalized before the derivation.
      const std::string piped = recovery ? "  " + upper_case(kPhrase) + "\n" : kPassword + "\n";
      const auto r = run_on(vault, dir.path() / ("out" + std::to_string(n++)), recovery, piped);
      EXPECT_EQ(r.status, 0);  // an empty vault exports
      EXPECT_TRUE(r.err.starts_with(std::string(test::kProgress) + "done\n")) << r.err;
    }
  }
}

struct FailureCase {
  std::string label;
  std::optional<Bytes> meta;  // nullopt: no vault.meta at all
  bool recovery;
  std::string piped;
  bool announced;  // the failure comes after the progress text
  std::string line;
};

Bytes built_bytes(const testing::VaultMetaOptions& options) {
  return testing::build_vault_meta(options).bytes;
}

Bytes changed(Bytes bytes, const std::function<void(Bytes&)>& change) {
  change(bytes);
  return bytes;
}

void flip(Bytes& b, std::size_t at) { b.at(at) ^= 0x01; }

std::vector<FailureCase> failure_cases() {
  const testing::VaultMetaOptions kvv1{.layout = VaultLayout::V1};
  const testing::VaultMetaOptions ntv5{.layout = VaultLayout::V2};
  const testing::VaultMetaOptions ntv6{.layout = VaultLayout::V2Group};
  const std::string wrong(test::kWrongCredential);
  // The line, and why vault.meta or the keys in it could not be used.
  const auto unreadable = [](std::string_view why) {
    return std::string(test::kVaultUnreadable) + "kova-decrypt: reason: " + std::string(why) + "\n";
  };
  const std::string unknown = unreadable("reading vault.meta: its first bytes name no known format version");
  const std::string broken = unreadable("reading vault.meta: its fields break the layout its first bytes name");
  const std::string bounds = unreadable("unlocking the vault: its key-derivation parameters are out of bounds");
  const std::string damaged = unreadable(
      "unlocking the vault: the credential opened the root key, but the keys sealed under it are "
      "damaged");
  const std::string other_phrase = test::repeat_words("abandon", 11, "about");
  const auto relabel = [](const char* magic, std::uint8_t version) {
    return [=](Bytes& b) {
      std::copy(magic, magic + 4, b.begin());
      b[4] = version;
    };
  };
  return {
      // The credential does not open the root key.
      {"wrong password", built_bytes(kvv1), false, "hunter2\n", true, wrong},
      {"wrong password, group vault", built_bytes(ntv6), false, "hunter2\n", true, wrong},
      {"password with a case change", built_bytes(ntv5), false, upper_case(kPassword) + "\n", true,
       wrong},
      {"phrase on the password path", built_bytes(kvv1), false, kPhrase + "\n", true, wrong},
      {"phrase on the password path, NTV5", built_bytes(ntv5), false, kPhrase + "\n", true, wrong},
      {"another valid phrase", built_bytes(ntv6), true, other_phrase + "\n", true, wrong},
      {"password sealed root key damaged",
       changed(built_bytes(kvv1), [](Bytes& b) { flip(b, 120); }), false, kPassword, true, wrong},
      {"recovery sealed root key damaged",
       changed(built_bytes(ntv5), [](Bytes& b) { flip(b, 200); }), true, kPhrase, true, wrong},
      // Version-1 and version-2 labels never derive the same keys.
      {"KVV1 bytes relabelled NTV5", changed(built_bytes(kvv1), relabel("NTV5", 2)), false,
       kPassword, true, wrong},
      {"NTV5 bytes relabelled KVV1", changed(built_bytes(ntv5), relabel("KVV1", 1)), true, kPhrase,
       true, wrong},
      // vault.meta unusable before any derivation.
      {"no vault.meta", std::nullopt, false, kPassword, false, std::string(test::kVaultMetaMissing)},
      {"empty vault.meta", Bytes{}, false, kPassword, false, unknown},
      {"three bytes", Bytes{'K', 'V', 'V'}, false, kPassword, false, unknown},
      {"unknown magic", changed(built_bytes(kvv1), relabel("NTV4", 2)), false, kPassword, false,
       unknown},
      {"KVV1 one byte long", changed(built_bytes(kvv1), [](Bytes& b) { b.push_back(0); }), false,
       kPassword, false, broken},
      {"NTV5 flags without their extension",
       changed(built_bytes(ntv5), [](Bytes& b) { b[5] = 0x10; }), false, kPassword, false,
       broken},
      {"Argon2 version 0x10", changed(built_bytes(kvv1), [](Bytes& b) { b[32] = 0x10; }), false,
       kPassword, false, broken},
      // Parameters out of bounds: refused after the announcement, before Argon2id.
      {"memory below 8 MiB",
       changed(built_bytes(kvv1), [](Bytes& b) { common::store_u32be(b.data() + 23, 8191); }),
       false, kPassword, true, bounds},
      {"memory above 4 GiB",
       changed(built_bytes(ntv5), [](Bytes& b) { common::store_u32be(b.data() + 23, 4'194'305); }),
       false, kPassword, true, bounds},
      {"17 iterations",
       changed(built_bytes(ntv6), [](Bytes& b) { common::store_u32be(b.data() + 27, 17); }), true,
       kPhrase, true, bounds},
      {"no lanes", changed(built_bytes(kvv1), [](Bytes& b) { b[31] = 0; }), false, kPassword, true,
       bounds},
      // Root key opened, the rest of the chain does not: damage, not a wrong credential.
      {"group key damaged", changed(built_bytes(ntv6), [](Bytes& b) { flip(b, 345 + 24 + 3); }),
       false, kPassword, true, damaged},
      {"group key epoch changed", changed(built_bytes(ntv6), [](Bytes& b) { b[440] ^= 0x02; }),
       false, kPassword, true, damaged},
      {"group key epoch zero",
       changed(built_bytes(ntv6), [](Bytes& b) { common::store_u64be(b.data() + 433, 0); }), true,
       kPhrase, true, damaged},
      {"group blob cut short", changed(built_bytes(ntv6), [](Bytes& b) { b.pop_back(); }), false,
       kPassword, true, damaged},
      {"group blob below its minimum",
       built_bytes({.layout = VaultLayout::V2Group, .group_blob_size = 55}), false, kPassword, true,
       damaged},
      {"items key damaged, KVV1", changed(built_bytes(kvv1), [](Bytes& b) { flip(b, 300); }), false,
       kPassword, true, damaged},
      {"items key damaged, NTV5", changed(built_bytes(ntv5), [](Bytes& b) { flip(b, 257); }), true,
       kPhrase, true, damaged},
      {"items key damaged, NTV6", changed(built_bytes(ntv6), [](Bytes& b) { flip(b, 344); }), false,
       kPassword, true, damaged},
      {"items key id changed", changed(built_bytes(ntv5), [](Bytes& b) { flip(b, 241); }), false,
       kPassword, true, damaged},
  };
}

TEST(UnlockCli, EachFailurePrintsExactlyItsLine) {
  testing::TempDir dir;
  int n = 0;
  for (const auto& c : failure_cases()) {
    SCOPED_TRACE(c.label);
    const auto vault = dir.path() / ("vault" + std::to_string(n));
    if (c.meta) {
      test::write_vault(vault, *c.meta);
    } else {
      std::filesystem::create_directories(vault);
    }
    const auto r = run_on(vault, dir.path() / ("out" + std::to_string(n++)), c.recovery, c.piped);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err,
              (c.announced ? std::string(test::kProgress) : std::string()) + std::string(c.line));
  }
}

// Where the machine, not the credential, falls short, the right credential
// must never pass for a wrong one. Without threads (a process limit such as
// RLIMIT_NPROC or a cgroup's pids.max) the four lanes take turns and the
// vault opens; without the memory the derivation asks for (a `ulimit -v`, a
// small machine) the run says so, and the destination is left as it was.
TEST(UnlockCli, ShortOfThreadsOrMemoryTheRightCredentialIsNotCalledWrong) {
  testing::TempDir dir;
  const bool threads_refusable = testing::threads_can_be_refused();
  const protocol::KdfParams four_lanes{
      .memory_kib = 8192, .iterations = 1, .parallelism = 4, .version = 0x13};
  const Bytes meta = built_bytes({.layout = VaultLayout::V2, .kdf = four_lanes});
  // 4 GiB asked for, where the tool may hold 1 GiB.
  const Bytes big = changed(meta, [](Bytes& b) { common::store_u32be(b.data() + 23, 4'194'304); });
  int n = 0;
  const auto run = [&](const Bytes& vault_meta, bool recovery, testing::ProcessOptions options) {
    const auto vault = test::write_vault(dir.path() / ("vault" + std::to_string(n)), vault_meta);
    const auto out = dir.path() / ("out" + std::to_string(n++));
    std::vector<std::string> args;
    if (recovery) args.emplace_back("--recovery");
    args.push_back(vault.string());
    args.push_back(out.string());
    options.stdin_data = recovery ? kPhrase + "\n" : kPassword + "\n";
    return std::pair(test::run_tool(args, options), out);
  };
  for (const bool recovery : {false, true}) {
    SCOPED_TRACE(recovery ? "phrase" : "password");
    if (threads_refusable) {
      const auto [r, out] = run(meta, recovery, {.refuse_threads = true});
      EXPECT_EQ(r.status, 0) << r.err;
      EXPECT_TRUE(r.err.starts_with(std::string(test::kProgress) + "done\n")) << r.err;
    }
#ifndef KOVA_ASAN  // it reserves more address space than the limit allows
    const auto [r, out] = run(big, recovery, {.address_space_limit = std::uint64_t{1} << 30});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, std::string(test::kProgress) + std::string(test::kWrongCredential) +
                         "kova-decrypt: reason: the key derivation could not get its 4096 MiB of "
                         "memory: Cannot allocate memory (os error 12)\n");
    EXPECT_FALSE(std::filesystem::exists(out));
#endif
  }
  if (!threads_refusable) GTEST_SKIP() << "threads cannot be refused here (seccomp); memory checked";
}

// A libcrypto configured without the default provider offers none of the
// algorithms a vault needs: the run says so before the credential is read,
// rather than failing later as if memory had run out.
TEST(UnlockCli, ALibcryptoWithoutTheAlgorithmsSaysSoBeforeTheCredential) {
  testing::TempDir dir;
  const auto vault = test::write_vault(dir.path() / "vault", built_bytes({}));
  const auto conf = dir.path() / "openssl.cnf";
  std::ofstream(conf) << "openssl_conf = init\n[init]\nproviders = providers\n"
                         "[providers]\nbase = base\n[base]\nactivate = 1\n";
  const auto out = dir.path() / "out";
  const auto r = test::run_tool({vault.string(), out.string()},
                                {.stdin_data = kPassword + "\n", .env = {{"OPENSSL_CONF", conf.string()}}});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err,
            "kova-decrypt: could not initialise the cryptographic library\n"
            "kova-decrypt: reason: libcrypto offers no SHA-256 under its configuration\n");
  EXPECT_FALSE(std::filesystem::exists(out));
}

}  // namespace
}  // namespace kova::decrypt
