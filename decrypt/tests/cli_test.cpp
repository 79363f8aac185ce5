// The tool's command line as a user meets it: streams, texts and exit statuses.

#include <gtest/gtest.h>

#include "cli.hpp"

namespace kova::decrypt {
namespace {

using test::run_tool;
using test::usage_text;

TEST(Cli, HelpPrintsUsageOnStdoutWithoutReadingTheCredential) {
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{"--help"}, {"-h"}, {"--recovery", "v", "o", "--help"}}) {
    const auto r = run_tool(args);
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, usage_text() + "\n");
    EXPECT_EQ(r.err, "");
  }
  const std::string usage = usage_text();
  EXPECT_EQ(std::count(usage.begin(), usage.end(), '\n'), 28);
}

TEST(Cli, VersionPrintsTheProjectVersionOnStdoutWithoutReadingTheCredential) {
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{"--version"}, {"-V"}, {"v", "--version", "o", "--yes"}}) {
    const auto r = run_tool(args);
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, "kova-decrypt " KOVA_VERSION "\n");
    EXPECT_EQ(r.err, "");
  }
  EXPECT_EQ(run_tool({"-V", "--help"}).out, usage_text() + "\n");
  EXPECT_EQ(run_tool({"--version", "--nope"}).status, 2);
}

TEST(Cli, ArgumentErrorsPrintTheErrorThenUsageOnStderr) {
  const std::vector<std::pair<std::vector<std::string>, std::string>> cases = {
      {{}, "expected <vault-or-backup> and <out-dir>, got 0 argument(s)"},
      {{"a", "b", "c"}, "expected <vault-or-backup> and <out-dir>, got 3 argument(s)"},
      {{"--help", "--nope"}, "unknown option \"--nope\""},
      {{"v\xff", "o"}, "argument 1 is not valid UTF-8: \"v\xEF\xBF\xBD\""},
  };
  for (const auto& [args, error] : cases) {
    const auto r = run_tool(args);
    EXPECT_EQ(r.status, 2);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "kova-decrypt: " + error + "\n\n" + usage_text() + "\n");
  }
}

TEST(Cli, CloudSyncedDestinationIsRefusedWithoutYes) {
  testing::TempDir dir;
  const auto dest = dir.path() / "Dropbox" / "export";
  const auto r = run_tool({dir.path().string(), dest.string()}, {.stdin_data = "pw\n"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "kova-decrypt: " + dest.string() +
                       " is under Dropbox, which syncs to the cloud.\n"
                       "Your notes would be uploaded as plaintext. Re-run with --yes to proceed "
                       "anyway.\n");
  EXPECT_FALSE(std::filesystem::exists(dir.path() / "Dropbox"));

  const auto with_yes =
      run_tool({"--yes", dir.path().string(), dest.string()}, {.stdin_data = "pw\n"});
  EXPECT_EQ(with_yes.err.find("syncs to the cloud"), std::string::npos);
}

}  // namespace
}  // namespace kova::decrypt
