// Exporting vault directories end to end: placement, names, trash, snapshots,
// undecodable items, and what is left on disk after every outcome.

#include <gtest/gtest.h>

#include "export_fixture.hpp"

namespace kova::decrypt {
namespace {

using test::ExportRun;
using test::kUnlocked;
using test::summary;
using test::Tree;

TEST(ExportNotes, PlacesNamesAndCountsNotes) {
  testing::VaultBuilder vault;
  const std::string work = "---\ntitle: Plan\nfolder: Work/Projects\n---\nbody\n";
  vault.add_note(work);
  vault.add_note("---\ntitle: plan\nfolder: /Work//Projects/\n---\nsecond\n");
  vault.add_note("no front matter\n");
  vault.add_note("---\ntitle: Old: draft\nfolder: Home\ntrashed: 2024-01-01T00:00:00Z\n---\nx");
  vault.add_note("---\ntitle: Q\nfolder: a/../b\n---\nq");
  ExportRun run;
  run.run(vault);
  EXPECT_EQ(run.result.status, 0) << run.result.err;
  EXPECT_EQ(run.result.out, run.closing());
  EXPECT_EQ(run.result.err, kUnlocked + summary(4, 0, 6, 1, 0, 0));
  const Tree want = {
      {"Untitled.md", "no front matter\n"},
      {"Work/", ""},
      {"Work/Projects/", ""},
      {"Work/Projects/Plan.md", work},
      {"Work/Projects/plan (1).md", "---\ntitle: plan\nfolder: /Work//Projects/\n---\nsecond\n"},
      {"_trash/", ""},
      {"_trash/Old_ draft.md", "---\ntitle: Old: draft\nfolder: Home\ntrashed: 2024-01-01T00:00:00Z\n---\nx"},
      {"a/", ""},
      {"a/_/", ""},
      {"a/_/b/", ""},
      {"a/_/b/Q.md", "---\ntitle: Q\nfolder: a/../b\n---\nq"},
  };
  EXPECT_EQ(run.tree(), want);
  struct stat st {};
  ASSERT_EQ(::stat(run.dest.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  EXPECT_EQ(run.siblings(), (std::vector<std::string>{"out", "vault"}));
}

}  // namespace
}  // namespace kova::decrypt
