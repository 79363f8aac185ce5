// A container source verified under hooks that cancel: the run learns it was
// cancelled, and no temporary directory is made.

#include <gtest/gtest.h>

#include <csignal>
#include <cstdlib>
#include <optional>
#include <string>

#include "export_fixture.hpp"
#include "interruptible_hooks.hpp"
#include "kova/decrypt/source.hpp"

namespace kova::decrypt {
namespace {

// TMPDIR pointed at a directory of the test's own for as long as it lives.
class TmpdirOverride {
 public:
  explicit TmpdirOverride(const std::filesystem::path& dir) {
    if (const char* old = std::getenv("TMPDIR")) old_ = old;
    ::setenv("TMPDIR", dir.c_str(), 1);
  }
  ~TmpdirOverride() {
    if (old_) ::setenv("TMPDIR", old_->c_str(), 1);
    else ::unsetenv("TMPDIR");
  }

 private:
  std::optional<std::string> old_;
};

TEST(OpenSource, InterruptedVerificationIsCancelledBeforeAnyExtraction) {
  testing::VaultBuilder vault;
  vault.add_note("---\ntitle: T\n---\nbody");
  test::ExportRun run;
  vault.write(run.vault);
  const auto backup = run.tmp.path() / "v.kova-backup";
  ASSERT_TRUE(testing::write_container_file(backup, test::container_members(run.vault)));
  const auto temp = run.tmp.path() / "tmp";
  std::filesystem::create_directory(temp);
  TmpdirOverride tmpdir(temp);

  volatile std::sig_atomic_t interrupted = 1;
  InterruptibleVerifyHooks hooks(interrupted);
  const auto cancelled = open_source(backup, hooks);
  ASSERT_FALSE(cancelled);
  EXPECT_EQ(cancelled.error().kind, SourceError::Kind::Cancelled);
  EXPECT_TRUE(std::filesystem::is_empty(temp));

  interrupted = 0;
  {
    const auto opened = open_source(backup, hooks);
    ASSERT_TRUE(opened) << opened.error().text;
    ASSERT_TRUE(opened->temp);
    EXPECT_EQ(opened->vault_dir.parent_path(), temp);
    EXPECT_TRUE(std::filesystem::is_regular_file(opened->vault_dir / "vault.meta"));
  }
  EXPECT_TRUE(std::filesystem::is_empty(temp));
}

}  // namespace
}  // namespace kova::decrypt
