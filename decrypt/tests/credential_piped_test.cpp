// Credentials piped into standard input: only trailing line terminators go,
// everything else reaches the unlock byte for byte.

#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "cli.hpp"
#include "kova/decrypt/password.hpp"
#include "kova/testing/vault_meta_builder.hpp"
#include "spawn.hpp"
#include "vault_dir.hpp"

namespace kova::decrypt {
namespace {

using Kind = Credential::Kind;

struct PipedCase {
  std::string label;
  std::string input;
  bool recovery;
  std::optional<std::string> text;  // the credential, or nullopt for an error
  std::string error = {};
};

TEST(PipedCredential, TrailingTerminatorsGoAndNothingElseChanges) {
  const std::string not_utf8 = "read credential from stdin: stream did not contain valid UTF-8";
  const std::string phrase_error(kPhraseError);
  const std::vector<PipedCase> cases = {
      {"lf", "hunter2\n", false, "hunter2"},
      {"cr lf", "hunter2\r\n", false, "hunter2"},
      {"several lf", "hunter2\n\n\n", false, "hunter2"},
      {"mixed terminators", "hunter2\r\n\n\r", false, "hunter2"},
      {"no terminator", "hunter2", false, "hunter2"},
      {"trailing space kept", "hunter2 \n", false, "hunter2 "},
      {"leading tab kept", "\thunter2\n", false, "\thunter2"},
      {"two lines", "first\nsecond\n", false, "first\nsecond"},
      {"inner cr lf", "first\r\nsecond\r\n", false, "first\r\nsecond"},
      {"empty", "", false, ""},
      {"only terminators", "\r\n\n", false, ""},
      {"non-ascii unchanged", "P\xC3\xA4ss\xEF\xAC\x81\n", false, "P\xC3\xA4ss\xEF\xAC\x81"},
      {"embedded nul kept", std::string("a\0b\n", 4), false, std::string("a\0b", 3)},
      {"empty phrase", "", true, std::nullopt, phrase_error},
      {"terminators only phrase", "\n\n", true, std::nullopt, phrase_error},
      {"password as phrase", "hunter2\n", true, std::nullopt, phrase_error},
      {"invalid utf-8", "hunter\xFF\n", false, std::nullopt, not_utf8},
      {"truncated sequence", "hunter\xC3\n", false, std::nullopt, not_utf8},
      {"overlong nul", "\xC0\x80", true, std::nullopt, not_utf8},
      {"surrogate", "pass\xED\xA0\x80\n", false, std::nullopt, not_utf8},
      {"beyond U+10FFFF", "\xF4\x90\x80\x80", true, std::nullopt, not_utf8},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    auto result = credential_from_piped(common::SecureBuffer::copy_of(c.input), c.recovery);
    if (!c.text) {
      ASSERT_FALSE(result.has_value());
      EXPECT_EQ(result.error(), c.error);
      continue;
    }
    ASSERT_TRUE(result.has_value()) << result.error();
    EXPECT_EQ(result->kind, Kind::Password);
    EXPECT_EQ(result->text.view(), *c.text);
  }
}

TEST(PipedCredential, RecoveryPhraseIsNormalized) {
  const std::string messy =
      "  LEGAL winner\tthank year wave sausage worth useful legal winner "
      "thank\nYELLOW\r\n";
  auto result = credential_from_piped(common::SecureBuffer::copy_of(messy), true);
  ASSERT_TRUE(result.has_value()) << result.error();
  EXPECT_EQ(result->kind, Kind::Phrase);
  EXPECT_EQ(result->text.view(), testing::kTestPhrase);
}

// The bytes that reach the key derivation are the piped bytes minus the
// trailing terminators: a vault sealed with the kept spaces and line feeds opens.
TEST(PipedCredential, PipedPasswordReachesTheUnlockUnchanged) {
  struct Case {
    std::string password;  // what the vault was built with
    std::string piped;
    bool opens;
  };
  const std::vector<Case> cases = {
      {"pass word ", "pass word \r\n", true},
      {"pass word ", "pass word\n", false},
      {"first\nsecond", "first\nsecond\n\n", true},
      {"", "\n", true},
      {" lead", " lead", true},
  };
  testing::TempDir dir;
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE("password \"" + c.password + "\"");
    const auto built = testing::build_vault_meta({.password = c.password});
    const auto vault = test::write_vault(dir.path() / ("vault" + std::to_string(n)), built.bytes);
    const auto dest = dir.path() / ("out" + std::to_string(n++));
    const auto r = test::run_tool({vault.string(), dest.string()}, {.stdin_data = c.piped});
    EXPECT_EQ(r.status, c.opens ? 0 : 1);
    if (c.opens) {
      EXPECT_TRUE(r.err.starts_with(std::string(test::kProgress) + "done\n")) << r.err;
    } else {
      EXPECT_EQ(r.status, 1);
      EXPECT_EQ(r.err, std::string(test::kProgress) + std::string(test::kWrongCredential));
    }
  }
}

TEST(PipedCredential, CredentialErrorsEndTheRunBeforeAnythingElse) {
  testing::TempDir dir;
  const auto built = testing::build_vault_meta();
  const auto vault = test::write_vault(dir.path() / "vault", built.bytes);
  const auto dest = dir.path() / "out";
  struct Case {
    std::vector<std::string> flags;
    std::string piped;
    std::string line;
  };
  const std::vector<Case> cases = {
      {{}, "pass\xFF\n", "read credential from stdin: stream did not contain valid UTF-8"},
      {{"--recovery"}, "", std::string(kPhraseError)},
      {{"--recovery"}, test::repeat_words("abandon", 22, "art") + "\n", std::string(kPhraseError)},
  };
  for (const auto& c : cases) {
    auto args = c.flags;
    args.push_back(vault.string());
    args.push_back(dest.string());
    const auto r = test::run_tool(args, {.stdin_data = c.piped});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "kova-decrypt: " + c.line + "\n");
    EXPECT_FALSE(std::filesystem::exists(dest));
  }
}

// No credential comes near 64 KiB: more piped input than that is refused as
// soon as it arrives, so an endless stream (< /dev/zero) neither fills memory
// nor keeps the tool waiting.
TEST(PipedCredential, InputPastTheBoundIsRefusedWithoutWaitingForItsEnd) {
  testing::TempDir dir;
  const auto built = testing::build_vault_meta();
  const auto vault = test::write_vault(dir.path() / "vault", built.bytes);
  const auto dest = dir.path() / "out";
  const std::string too_long =
      "kova-decrypt: read credential from stdin: input is longer than 65536 bytes\n";
  struct Case {
    const char* label;
    std::string piped;
    bool stays_open;  // the stream has not ended when the tool must answer
    std::string err;
  };
  const std::vector<Case> cases = {
      {"at the bound", std::string(65535, 'a') + "\n", false,
       std::string(test::kProgress) + std::string(test::kWrongCredential)},
      {"one byte past it", std::string(65536, 'a') + "\n", false, too_long},
      {"a stream that does not end", std::string(std::size_t{1} << 20, '\0'), true, too_long},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    testing::ChildProcess tool(KOVA_DECRYPT_BINARY, {vault.string(), dest.string()},
                               {.stdin_data = c.piped, .keep_stdin_open = c.stays_open});
    if (c.stays_open) {
      EXPECT_TRUE(tool.wait_for_err(c.err, test::kPatience)) << tool.err();
    }
    const auto r = tool.wait(test::kPatience);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, c.err);
    EXPECT_FALSE(std::filesystem::exists(dest));
  }
}

}  // namespace
}  // namespace kova::decrypt
