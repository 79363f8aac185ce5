// vault.meta is opened once per run: the unlock reads it, and the walk and
// the attachments catalog take what they need from the unlocked vault.

#include <gtest/gtest.h>
#include <unistd.h>

#include <string>

#include "export_fixture.hpp"

namespace kova::decrypt {
namespace {

TEST(VaultMetaReads, OneOpenPerRunWithPreferencesAndCatalogInUse) {
  const char* strace = "/usr/bin/strace";
  if (::access(strace, X_OK) != 0) GTEST_SKIP() << "strace is not installed (scripts/install-deps)";
  // A group vault whose preferences and catalog are both opened.
  testing::VaultBuilder vault({.layout = protocol::VaultLayout::V2Group});
  const auto sheet = vault.add_attachment("budget.csv", "text/csv", testing::bytes_of("a,b\n"));
  vault.add_note("![[att:" + sheet + "]]\n");
  vault.set_prefs_json(testing::VaultBuilder::prefs_with_folders({"Archive"}));
  test::ExportRun run;
  vault.write(run.vault);
  const auto trace_file = run.tmp.path() / "trace";
  const auto r = testing::run_process(
      strace,
      {"-f", "-qq", "-o", trace_file.string(), "-e", "trace=open,openat,openat2",
       KOVA_DECRYPT_BINARY, run.vault.string(), run.dest.string()},
      {.stdin_data = std::string(testing::kTestPassword) + "\n"});
  if (r.err.find("ptrace") != std::string::npos || r.err.find("PTRACE") != std::string::npos)
    GTEST_SKIP() << "strace cannot trace here: " << r.err;
  ASSERT_EQ(r.status, 0) << r.err;
  // The preference folder and the attachment show both subkeys were used.
  ASSERT_TRUE(std::filesystem::is_directory(run.dest / "Archive"));
  ASSERT_TRUE(std::filesystem::exists(run.dest / "attachments" / "budget.csv"));

  const std::string trace = test::read_text(trace_file);
  int opens = 0;
  for (std::size_t at = trace.find("vault.meta\""); at != std::string::npos;
       at = trace.find("vault.meta\"", at + 1)) {
    ++opens;
  }
  EXPECT_EQ(opens, 1);
}

}  // namespace
}  // namespace kova::decrypt
