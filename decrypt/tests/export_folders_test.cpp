// Folders from front matter that another vault member wrote: too deep, too
// long, or named like the export's own entries. Every note is still exported.

#include <gtest/gtest.h>

#include <algorithm>

#include "export_fixture.hpp"

namespace kova::decrypt {
namespace {

using test::ExportRun;
using test::kUnlocked;
using test::summary;
using test::Tree;

// A hang or a runaway must fail the test rather than stall the suite: the
// tool runs under a generous kill timer.
void exec_guarded(ExportRun& run, const std::vector<std::string>& flags = {}) {
  std::vector<std::string> args = {"-s", "KILL", "300", KOVA_DECRYPT_BINARY};
  args.insert(args.end(), flags.begin(), flags.end());
  args.push_back(run.vault.string());
  args.push_back(run.dest.string());
  run.result = testing::run_process("/usr/bin/timeout", args,
                                    {.stdin_data = std::string(testing::kTestPassword) + "\n"});
}

std::string repeated(const std::string& piece, int n) {
  std::string out;
  for (int i = 0; i < n; ++i) out += piece;
  return out;
}

TEST(ExportFolders, TooDeepOrTooLongFoldersAreCutAndEveryNoteExported) {
  testing::VaultBuilder vault;
  vault.add_note("---\ntitle: Deep\nfolder: " + repeated("a/", 100'000) + "\n---\n");
  const std::string b200(200, 'b');
  vault.add_note("---\ntitle: Long\nfolder: " + repeated(b200 + "/", 40) + "\n---\n");
  vault.add_note("---\ntitle: Fine\nfolder: Work\n---\n");
  ExportRun run;
  vault.write(run.vault);
  exec_guarded(run);
  EXPECT_EQ(run.result.status, 0) << run.result.err;
  // 128 levels of "a", ten 200-byte segments (2,009 bytes; an eleventh would
  // pass 2,048), and "Work".
  EXPECT_EQ(run.result.err,
            kUnlocked + summary(3, 0, 128 + 10 + 1, 0, 0, 0) +
                "kova-decrypt: the folder path of 2 note(s) was too deep or too long and was cut "
                "to the levels that fit\n");
  const std::string deep = repeated("a/", 128) + "Deep.md";
  const std::string long_path = repeated(b200 + "/", 10) + "Long.md";
  const Tree tree = run.tree();
  EXPECT_TRUE(tree.contains(deep));
  EXPECT_TRUE(tree.contains(long_path));
  EXPECT_TRUE(tree.contains("Work/Fine.md"));
  EXPECT_EQ(std::count_if(tree.begin(), tree.end(),
                          [](const auto& e) { return e.first.ends_with(".md"); }),
            3);
}

// A long destination path leaves less room for folders below it: a folder
// that would fit below a short one is cut to the levels that fit there, and
// counted as cut, instead of failing the export.
TEST(ExportFolders, ALongDestinationCutsFoldersToTheRoomItLeaves) {
  const std::string b200(200, 'b');
  testing::VaultBuilder vault;
  vault.add_note("---\ntitle: Long\nfolder: " + repeated(b200 + "/", 10) + "\n---\n");
  vault.add_note("---\ntitle: Fine\nfolder: Work\n---\n");
  ExportRun run;
  vault.write(run.vault);
  // A destination path of 2,100 bytes, in components of 200 bytes or fewer.
  std::filesystem::path dest = run.tmp.path();
  while (2'100 - dest.native().size() > 202) dest /= std::string(200, 'p');
  dest /= std::string(2'100 - dest.native().size() - 1, 'o');
  ASSERT_EQ(dest.native().size(), 2'100u);
  std::filesystem::create_directories(dest.parent_path());
  run.dest = dest;

  exec_guarded(run);
  EXPECT_EQ(run.result.status, 0) << run.result.err;
  // Ten 200-byte levels (2,009 bytes) fit below a short destination; nine
  // fit below this one.
  EXPECT_EQ(run.result.err,
            kUnlocked + summary(2, 0, 9 + 1, 0, 0, 0) +
                "kova-decrypt: the folder path of 1 note(s) was too deep or too long and was cut "
                "to the levels that fit\n");
  const Tree tree = run.tree();
  EXPECT_TRUE(tree.contains(repeated(b200 + "/", 9) + "Long.md"));
  EXPECT_TRUE(tree.contains("Work/Fine.md"));
  EXPECT_EQ(std::count_if(tree.begin(), tree.end(),
                          [](const auto& e) { return e.first.ends_with(".md"); }),
            2);
}

TEST(ExportFolders, FoldersNamedLikeTheExportsFilesMoveAsideAndItsFoldersAreShared) {
  testing::VaultBuilder vault;
  const auto pic = vault.add_attachment("pic.png", "image/png", testing::bytes_of("PNG"));
  const auto first = vault.add_note("---\ntitle: Plan\n---\n");
  vault.add_note("---\ntitle: In plan\nfolder: Plan.md\n---\n");
  vault.add_note("---\ntitle: Pic\nfolder: attachments/pic.png\n---\n![[att:" + pic + "]]");
  vault.add_note("---\ntitle: Case\nfolder: Attachments\n---\n");
  vault.add_note("---\ntitle: F\nfolder: _FAILED.txt\n---\n");
  vault.add_note("---\ntitle: T\nfolder: _trash\n---\n");
  vault.add_note("---\ntitle: Gone\ntrashed: 2024-01-01T00:00:00Z\n---\n");
  vault.add_note("---\ntitle: S\nfolder: snapshots\n---\n");
  vault.add_note("---\ntitle: U\nfolder: _undecodable\n---\n");
  vault.add_note("---\ntitle: X\nfolder: Q.md\n---\n");
  vault.add_note("---\ntitle: Q\n---\n");
  const std::string bad = common::format_uuid(vault.next_note_id()) + ".kov";
  vault.add_file(std::filesystem::path("notes") / bad, "not a blob");
  const std::string snapshot = common::format_uuid(first) + "__1.kov";
  vault.add_snapshot(snapshot, first, "then");
  vault.set_prefs_json(testing::VaultBuilder::prefs_with_folders({"_FAILED.txt/kept", "Attachments"}));
  ExportRun run;
  vault.write(run.vault);
  exec_guarded(run, {"--history"});
  EXPECT_EQ(run.result.status, 1);
  EXPECT_EQ(run.result.err,
            kUnlocked + summary(10, 1, 10, 1, 1, 1) +
                "kova-decrypt: 1 item(s) could not be decrypted; see _undecodable/ and "
                "_FAILED.txt\n");
  const Tree want = {
      {"Plan.md", "---\ntitle: Plan\n---\n"},
      {"Plan (1).md/", ""},
      {"Plan (1).md/In plan.md", "---\ntitle: In plan\nfolder: Plan.md\n---\n"},
      // The export's own folders are shared, in any letter case; only a
      // file's name makes a folder move aside.
      {"attachments/", ""},
      {"attachments/pic (1).png", "PNG"},
      {"attachments/pic.png/", ""},
      {"attachments/pic.png/Pic.md", "---\ntitle: Pic\nfolder: attachments/pic.png\n---\n![[pic (1).png]]"},
      {"Attachments/", ""},
      {"Attachments/Case.md", "---\ntitle: Case\nfolder: Attachments\n---\n"},
      {"_FAILED (1).txt/", ""},
      {"_FAILED (1).txt/F.md", "---\ntitle: F\nfolder: _FAILED.txt\n---\n"},
      {"_FAILED (1).txt/kept/", ""},
      {"_trash/", ""},
      {"_trash/T.md", "---\ntitle: T\nfolder: _trash\n---\n"},
      {"_trash/Gone.md", "---\ntitle: Gone\ntrashed: 2024-01-01T00:00:00Z\n---\n"},
      {"snapshots/", ""},
      {"snapshots/S.md", "---\ntitle: S\nfolder: snapshots\n---\n"},
      {"snapshots/" + snapshot, "then"},
      {"_undecodable/", ""},
      {"_undecodable/U.md", "---\ntitle: U\nfolder: _undecodable\n---\n"},
      {"_undecodable/" + bad, "not a blob"},
      {"_FAILED.txt",
       "The following notes and snapshots could not be decrypted and were preserved under "
       "_undecodable/:\n" + bad + "\n"},
      {"Q.md/", ""},
      {"Q.md/X.md", "---\ntitle: X\nfolder: Q.md\n---\n"},
      {"Q (1).md", "---\ntitle: Q\n---\n"},
  };
  EXPECT_EQ(run.tree(), want);
}

// The snapshots' names are taken in "snapshots" whether a note folder or a
// folder of the preferences (placed after every note) is the first to land
// there, under any first segment that sanitizes or folds to that name.
TEST(ExportFolders, FoldersInSnapshotsMoveAsideFromTheSnapshotsNames) {
  struct Case {
    std::string first;    // the folder's first segment
    std::string spelled;  // the directory it makes
  };
  const Case cases[] = {
      {"snapshots", "snapshots"},
      {"Snapshots", "Snapshots"},
      {"snapshots.", "snapshots"},
      {"SNAPSHOTS . ", "SNAPSHOTS"},
  };
  for (const auto& c : cases) {
    for (const bool from_prefs : {false, true}) {
      SCOPED_TRACE(c.first + (from_prefs ? " (preferences)" : " (note)"));
      testing::VaultBuilder vault;
      const auto id = vault.add_note("---\ntitle: Plan\n---\n");
      const std::string snapshot = common::format_uuid(id) + "__1.kov";
      const std::string moved = common::format_uuid(id) + "__1 (1).kov";
      vault.add_snapshot(snapshot, id, "then");
      const std::string folder = c.first + "/" + snapshot;
      if (from_prefs)
        vault.set_prefs_json(testing::VaultBuilder::prefs_with_folders({folder}));
      else
        vault.add_note("---\ntitle: In\nfolder: " + folder + "\n---\n");
      ExportRun run;
      vault.write(run.vault);
      exec_guarded(run, {"--history"});
      EXPECT_EQ(run.result.status, 0) << run.result.err;
      Tree want = {
          {"Plan.md", "---\ntitle: Plan\n---\n"},
          {"snapshots/", ""},
          {"snapshots/" + snapshot, "then"},
          {c.spelled + "/", ""},
          {c.spelled + "/" + moved + "/", ""},
      };
      if (!from_prefs)
        want.emplace(c.spelled + "/" + moved + "/In.md",
                     "---\ntitle: In\nfolder: " + folder + "\n---\n");
      EXPECT_EQ(run.tree(), want);
    }
  }
}

}  // namespace
}  // namespace kova::decrypt
