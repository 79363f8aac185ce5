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

// Six notes are added, but the summary counts five notes and one trashed. The seven folders are
// Home, Work, Work/Projects, _trash, a, a/_ and a/_/b.
TEST(ExportNotes, PlacesNamesAndCountsNotes) {
  testing::VaultBuilder vault;
  const std::string work = "---\ntitle: Plan\nfolder: Work/Projects\n---\nbody\n";
  vault.add_note(work);
  // Leading, trailing and doubled slashes fold into the same Work/Projects folder. The title
  // differs from "Plan" only in letter case, yet it still takes the " (1)" suffix.
  vault.add_note("---\ntitle: plan\nfolder: /Work//Projects/\n---\nsecond\n");
  vault.add_note("no front matter\n");
  vault.add_note("---\ntitle: Old: draft\nfolder: Home\ntrashed: 2024-01-01T00:00:00Z\n---\nx");
  // A ".." segment does not climb out of the destination; it becomes "_", giving a/_/b.
  vault.add_note("---\ntitle: Q\nfolder: a/../b\n---\nq");
  // Only a timestamp trashes a note.
  const std::string kept = "---\ntitle: Kept\nfolder: Home\ntrashed: false\n---\nk";
  vault.add_note(kept);
  ExportRun run;
  run.run(vault);
  EXPECT_EQ(run.result.status, 0) << run.result.err;
  EXPECT_EQ(run.result.out, run.closing());
  // The title "Old: draft" is exported as "Old_ draft.md". The note goes under _trash, not Home,
  // because its trashed field holds a timestamp.
  EXPECT_EQ(run.result.err, kUnlocked + summary(5, 0, 7, 1, 0, 0));
  const Tree want = {
      {"Home/", ""},
      {"Home/Kept.md", kept},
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
  // The destination directory is created owner-only, mode 0700.
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  // After a successful run, no staging directory or other leftover sits beside the vault and out.
  EXPECT_EQ(run.siblings(), (std::vector<std::string>{"out", "vault"}));
}

// The line that follows the summary when n items failed.
std::string failure_line(unsigned n) {
  return "kova-decrypt: " + std::to_string(n) +
         " item(s) could not be decrypted; see _undecodable/ and _FAILED.txt\n";
}

// Notes with equal titles are numbered in id order, so the first added keeps "Plan.md" and the
// second gets " (1)".
TEST(ExportNotes, SkipsFilesThatAreNotNotesAndDedupsInIdOrder) {
  testing::VaultBuilder vault;
  const auto first = vault.add_note("---\ntitle: Plan\n---\n1");
  vault.add_note("---\ntitle: Plan\n---\n2");
  // The same valid blob under names the listing must ignore.
  auto upper = common::format_uuid(first);
  for (auto& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  ExportRun run;
  vault.write(run.vault);
  // Copies of the first note's blob under an upper-case id, another id, a non-id name and a .txt
  // extension must all be skipped. Only two notes are expected.
  for (const std::string& name : {upper + ".kov", std::string("0190f5e2-7c3a-4d41-9a2b-3c4d5e6f7a8b.kov"),
                                 std::string("x.kov"), common::format_uuid(first) + ".txt"}) {
    std::filesystem::copy_file(run.vault / "notes" / (common::format_uuid(first) + ".kov"),
                               run.vault / "notes" / name);
  }
  // A subdirectory inside notes/ is skipped as well.
  std::filesystem::create_directory(run.vault / "notes" / "sub");
  run.exec();
  EXPECT_EQ(run.result.status, 0) << run.result.err;
  EXPECT_EQ(run.tree(), (Tree{{"Plan.md", "---\ntitle: Plan\n---\n1"},
                              {"Plan (1).md", "---\ntitle: Plan\n---\n2"}}));
}

TEST(ExportNotes, TakesModificationTimeFromUpdated) {
  testing::VaultBuilder vault;
  // The +01:00 offset is applied, so noon local becomes 11:00 UTC, 1709290800 s. The ".5" becomes
  // 500000000 ns.
  vault.add_note("---\ntitle: A\nupdated: 2024-03-01T12:00:00.5+01:00\n---\n");
  // An unparseable "updated" leaves the file with the export's own time, which is later than A's.
  vault.add_note("---\ntitle: B\nupdated: yesterday\n---\n");
  ExportRun run;
  run.run(vault);
  ASSERT_EQ(run.result.status, 0) << run.result.err;
  struct stat st {};
  ASSERT_EQ(::stat((run.dest / "A.md").c_str(), &st), 0);
  EXPECT_EQ(st.st_mtim.tv_sec, 1709290800);
  EXPECT_EQ(st.st_mtim.tv_nsec, 500000000);
  ASSERT_EQ(::stat((run.dest / "B.md").c_str(), &st), 0);
  EXPECT_GT(st.st_mtim.tv_sec, 1709290800);
}

TEST(ExportNotes, CountsSnapshotsAndExportsThemWithHistory) {
  testing::VaultBuilder vault;
  const auto id = vault.add_note("---\ntitle: N\n---\nnow");
  const std::string prefix = common::format_uuid(id);
  vault.add_snapshot(prefix + "__1712345678.kov", id, "then");
  vault.add_snapshot(prefix + "__1712345679.kov", id, "before");
  // Only snapshot names ending in ".kov" count; this one is neither counted nor exported.
  vault.add_snapshot(prefix + "__x.txt", id, "not counted");
  {
    ExportRun run;
    run.run(vault);
    EXPECT_EQ(run.result.status, 0);
    // Without --history, snapshots are neither counted nor written out.
    EXPECT_EQ(run.result.err, kUnlocked + summary(1, 0, 0, 0, 0, 0));
    EXPECT_FALSE(std::filesystem::exists(run.dest / "snapshots"));
  }
  ExportRun run;
  run.run(vault, {"--history"});
  EXPECT_EQ(run.result.status, 0) << run.result.err;
  EXPECT_EQ(run.result.err, kUnlocked + summary(1, 0, 0, 0, 2, 0));
  EXPECT_EQ(run.tree(), (Tree{{"N.md", "---\ntitle: N\n---\nnow"},
                              {"snapshots/", ""},
                              {"snapshots/" + prefix + "__1712345678.kov", "then"},
                              {"snapshots/" + prefix + "__1712345679.kov", "before"}}));
}

TEST(ExportNotes, KeepsUndecodableItemsRawAndListsThem) {
  testing::VaultBuilder vault;
  vault.add_note("---\ntitle: Fine\n---\n");
  const auto bad_note = vault.next_note_id();
  const std::string bad_name = common::format_uuid(bad_note) + ".kov";
  vault.add_file(std::filesystem::path("notes") / bad_name, "not a blob");
  // The three failures are: the undecodable note, a snapshot whose name gives no note id, and a
  // snapshot named like the failed note.
  vault.add_file("snapshots/b__x.kov", "snapshot without a note id");
  // A snapshot named exactly like the failed note's file: both must survive.
  vault.add_file(std::filesystem::path("snapshots") / bad_name, "same name, other bytes");
  ExportRun run;
  run.run(vault, {"--history"});
  EXPECT_EQ(run.result.status, 1);
  EXPECT_EQ(run.result.out, run.closing());
  // A failure makes the exit status 1, yet the closing line on stdout is still printed.
  EXPECT_EQ(run.result.err, kUnlocked + summary(1, 0, 0, 0, 0, 3) + failure_line(3));
  // The snapshot keeps the plain name in _undecodable/, while the failed note's file moves aside
  // to " (1)". _FAILED.txt lists the three in that order.
  const std::string renamed = common::format_uuid(bad_note) + " (1).kov";
  const Tree want = {
      {"Fine.md", "---\ntitle: Fine\n---\n"},
      {"_FAILED.txt",
       "The following notes and snapshots could not be decrypted and were preserved under "
       "_undecodable/:\n" + bad_name + "\nb__x.kov\n" + renamed + "\n"},
      {"_undecodable/", ""},
      {"_undecodable/" + bad_name, "same name, other bytes"},
      {"_undecodable/b__x.kov", "snapshot without a note id"},
      {"_undecodable/" + renamed, "not a blob"},
  };
  EXPECT_EQ(run.tree(), want);
}

TEST(ExportNotes, LongTitlesStillMakeValidFileNames) {
  testing::VaultBuilder vault;
  std::string title;
  // Each "é" is two bytes in UTF-8, so the title alone is 500 bytes, past the 255-byte name limit.
  for (int i = 0; i < 250; ++i) title += "\xC3\xA9";  // 500 bytes of "é"
  vault.add_note("---\ntitle: " + title + "\n---\none");
  vault.add_note("---\ntitle: " + title + "\n---\ntwo");
  ExportRun run;
  run.run(vault);
  ASSERT_EQ(run.result.status, 0) << run.result.err;
  const Tree tree = run.tree();
  ASSERT_EQ(tree.size(), 2u);
  for (const auto& [name, content] : tree) {
    // The fixed reserve stays free on top of any counter.
    EXPECT_LE(name.size() + 36, 255u) << name;
    EXPECT_TRUE(name.starts_with("\xC3\xA9\xC3\xA9")) << name;
    EXPECT_TRUE(name.ends_with(".md")) << name;
  }
}

TEST(ExportNotes, ReportsAreasSealedUnderADeviceKey) {
  testing::VaultBuilder vault;
  vault.add_file("captures/one", "x");
  std::filesystem::path sealed = "pending-shares/sealed";
  ExportRun run;
  vault.write(run.vault);
  std::filesystem::create_directories(run.vault / sealed);
  run.exec();
  // Files in captures/ produce the notice before the summary without failing the run. The
  // pending-shares/sealed directory adds no line of its own here.
  EXPECT_EQ(run.result.status, 0);
  EXPECT_EQ(run.result.err,
            kUnlocked +
                "kova-decrypt: watch-dictated notes in captures/ cannot be opened here (sealed "
                "under a device-local key); recover them from inside the app on the device that "
                "made them\n" +
                summary(0, 0, 0, 0, 0, 0));
}

}  // namespace
}  // namespace kova::decrypt
