// One damaged item, one odd file or one odd name costs only itself: it is
// listed in _FAILED.txt (its bytes kept where they could be read), every
// other note comes out byte for byte as from the intact vault, and the tool
// exits with status 1.

#include <gtest/gtest.h>

#include <fstream>
#include <functional>
#include <optional>
#include <set>

#include "export_fixture.hpp"
#include "kova/testing/item_blobs.hpp"

namespace kova::decrypt {
namespace {

using test::ExportRun;
using test::kUnlocked;
using test::summary;
using test::Tree;

const std::string kUnread =
    "The following items were not read, so nothing of them is in this export:\n";
const std::string kUnexported =
    "The following items could not be exported; what could be read of them is kept under "
    "_undecodable/:\n";
const std::string kUndecrypted =
    "The following notes and snapshots could not be decrypted and were preserved under "
    "_undecodable/:\n";
const std::string kPartial =
    "kova-decrypt: 1 item(s) could not be decrypted; see _undecodable/ and _FAILED.txt\n";
// Said when items among the failed were never read.
const std::string kNeverRead =
    "kova-decrypt: reason: 1 of them never reached decryption (refused or not readable); "
    "_FAILED.txt says why for each\n";

std::string embed(const std::string& id) { return "![[att:" + id + "]]"; }

void write_file(const std::filesystem::path& path, std::string_view bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << bytes;
}

std::string as_text(const testing::Bytes& bytes) { return std::string(bytes.begin(), bytes.end()); }

TEST(ExportResilience, OneBadItemCostsOnlyItself) {
  testing::VaultBuilder vault;
  const auto x = vault.add_attachment("x.png", "image/png", testing::bytes_of("XXX"));
  const auto y = vault.add_attachment("y.png", "image/png", testing::bytes_of("YYY"));
  const auto a = vault.add_note("---\ntitle: A\n---\nplain");
  vault.add_note("---\ntitle: B\n---\n" + embed(x));
  vault.add_note("---\ntitle: C\n---\n" + embed(y));
  const std::string snapshot = "snapshots/" + common::format_uuid(a) + "__1.kov";
  vault.add_snapshot(std::filesystem::path(snapshot).filename(), a, "then");
  ExportRun intact;
  intact.run(vault, {"--history"});
  ASSERT_EQ(intact.result.status, 0) << intact.result.err;
  const Tree whole = intact.tree();

  // Damage made with this vault's own keys: an authentic note that is not
  // UTF-8, and a catalog that lacks x.
  const std::string a_file = "notes/" + common::format_uuid(a) + ".kov";
  const std::string not_utf8 =
      as_text(testing::seal_note_blob(testing::NoteBlobFormat::Markdown, vault.meta().items_key.span(),
                                      vault.meta().items_key_id, a, testing::bytes_of("bad \xff")));
  const std::string not_utf8_snapshot = as_text(
      testing::seal_note_blob(testing::NoteBlobFormat::Markdown, vault.meta().items_key.span(),
                              vault.meta().items_key_id, a, testing::bytes_of("then \xfe")));
  vault.set_catalog_json("{\"" + y +
                         "\":{\"content_type\":\"image/png\",\"created_at\":1700000000000,"
                         "\"filename\":\"y.png\",\"size\":3}}");
  testing::TempDir scratch;
  vault.write(scratch.path());
  const std::string catalog_without_x = test::read_text(scratch.path() / "vault.attachments");

  struct Case {
    const char* name;
    std::function<void(const std::filesystem::path& vault)> damage;
    std::string ledger;
    std::vector<std::string> kept;  // vault files whose bytes land in _undecodable
    Tree changed;                   // "" removes an entry of the intact export
    std::string summary;
  };
  const std::vector<Case> cases = {
      {"attachment blob damaged",
       [&](const auto& dir) {
         std::string blob = test::read_text(dir / "attachments" / x);
         blob.back() = static_cast<char>(blob.back() ^ 1);
         write_file(dir / "attachments" / x, blob);
       },
       kUnexported + "attachments/" + x + ": does not decrypt\n", {"attachments/" + x},
       {{"attachments/x.png", ""}}, summary(3, 1, 0, 0, 1, 1)},
      {"attachment blob missing",
       [&](const auto& dir) { std::filesystem::remove(dir / "attachments" / x); },
       kUnread + "attachments/" + x + ": No such file or directory (os error 2)\n", {},
       {{"attachments/x.png", ""}}, summary(3, 1, 0, 0, 1, 1)},
      {"id missing from the catalog",
       [&](const auto& dir) { write_file(dir / "vault.attachments", catalog_without_x); },
       kUnexported + "attachments/" + x + ": not in the attachments catalog\n",
       {"attachments/" + x},
       {{"attachments/x.png", ""}, {"B.md", "---\ntitle: B\n---\n" + embed(x)}},
       summary(3, 1, 0, 0, 1, 1)},
      {"catalog does not open",
       [&](const auto& dir) { write_file(dir / "vault.attachments", "KVC5 damaged"); },
       kUnexported + "vault.attachments: does not open\n" + "attachments/" + x +
           ": not in the attachments catalog\n" + "attachments/" + y +
           ": not in the attachments catalog\n",
       {"vault.attachments", "attachments/" + x, "attachments/" + y},
       {{"attachments/", ""},
        {"attachments/x.png", ""},
        {"attachments/y.png", ""},
        {"B.md", "---\ntitle: B\n---\n" + embed(x)},
        {"C.md", "---\ntitle: C\n---\n" + embed(y)}},
       summary(3, 0, 0, 0, 1, 3)},
      // The text is kept as decrypted, stray byte and all.
      {"note text not UTF-8", [&](const auto& dir) { write_file(dir / a_file, not_utf8); },
       kUnexported + a_file + ": its text is not UTF-8 (as decrypted: " +
           common::format_uuid(a) + ".md)\n",
       {a_file}, {{"A.md", ""}, {"_undecodable/" + common::format_uuid(a) + ".md", "bad \xff"}},
       summary(2, 2, 0, 0, 1, 1)},
      {"snapshot text not UTF-8",
       [&](const auto& dir) { write_file(dir / snapshot, not_utf8_snapshot); },
       kUnexported + snapshot + ": its text is not UTF-8 (as decrypted: " +
           common::format_uuid(a) + "__1.md)\n",
       {snapshot},
       {{"snapshots/", ""},
        {snapshot, ""},
        {"_undecodable/" + common::format_uuid(a) + "__1.md", "then \xfe"}},
       summary(3, 2, 0, 0, 0, 1)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ExportRun run;
    vault.write(run.vault);
    std::filesystem::copy_file(intact.vault / "vault.attachments", run.vault / "vault.attachments",
                               std::filesystem::copy_options::overwrite_existing);
    c.damage(run.vault);
    run.exec({"--history"});
    EXPECT_EQ(run.result.status, 1);
    EXPECT_EQ(run.result.out, run.closing());
    const std::string partial =
        c.kept.size() > 1 ? "kova-decrypt: " + std::to_string(c.kept.size()) +
                                " item(s) could not be decrypted; see _undecodable/ and "
                                "_FAILED.txt\n"
                          : kPartial;
    EXPECT_EQ(run.result.err,
              kUnlocked + c.summary + partial + (c.ledger.starts_with(kUnread) ? kNeverRead : ""));
    Tree want = whole;
    for (const auto& [path, content] : c.changed) {
      if (content.empty()) {
        want.erase(path);
      } else {
        want[path] = content;
      }
    }
    want["_FAILED.txt"] = c.ledger;
    if (!c.kept.empty()) want["_undecodable/"] = "";
    for (const auto& file : c.kept) {
      want["_undecodable/" + std::filesystem::path(file).filename().string()] =
          test::read_text(run.vault / file);
    }
    EXPECT_EQ(run.tree(), want);
    EXPECT_EQ(run.siblings(), (std::vector<std::string>{"out", "vault"}));
  }
}

// Enough note folders that the staging tree holds more directories than it
// keeps open (128): keeping an undecryptable attachment's bytes makes one
// more, and the attachments around it still come out or go as they should.
// With 127 and 254 folders, "_undecodable" is the directory that finds the
// table full.
TEST(ExportResilience, AttachmentsAroundOneKeptRawComeOutWhateverTheFolderCount) {
  for (const int folders : {10, 127, 128, 254}) {
    SCOPED_TRACE(folders);
    testing::VaultBuilder vault;
    const auto bad =
        vault.add_attachment("bad.bin", "application/octet-stream", testing::bytes_of("A"));
    const auto good =
        vault.add_attachment("good.bin", "application/octet-stream", testing::bytes_of("B"));
    const auto worse =
        vault.add_attachment("worse.bin", "application/octet-stream", testing::bytes_of("C"));
    vault.add_note("---\ntitle: Embeds\n---\n" + embed(bad) + embed(good) + embed(worse));
    for (int i = 0; i < folders; ++i)
      vault.add_note("---\ntitle: N\nfolder: f" + std::to_string(i) + "\n---\n");
    const std::string bad_raw(200, 'a');
    const std::string worse_raw(300, 'c');
    vault.add_file("attachments/" + bad, bad_raw);
    vault.add_file("attachments/" + worse, worse_raw);
    ExportRun run;
    run.run(vault);
    EXPECT_EQ(run.result.status, 1);
    EXPECT_EQ(run.result.err, kUnlocked + summary(folders + 1, 1, folders, 0, 0, 2) +
                                  "kova-decrypt: 2 item(s) could not be decrypted; see "
                                  "_undecodable/ and _FAILED.txt\n");
    const Tree tree = run.tree();
    const auto entry = [&](const std::string& path) {
      const auto it = tree.find(path);
      return it == tree.end() ? std::optional<std::string>() : it->second;
    };
    EXPECT_EQ(entry("attachments/good.bin"), "B");
    // The claimed names of the two that failed are not left behind empty.
    EXPECT_EQ(entry("attachments/bad.bin"), std::nullopt);
    EXPECT_EQ(entry("attachments/worse.bin"), std::nullopt);
    EXPECT_EQ(entry("f" + std::to_string(folders - 1) + "/N.md"), "---\ntitle: N\nfolder: f" +
                                                                    std::to_string(folders - 1) +
                                                                    "\n---\n");
    std::multiset<std::string> kept;
    for (const auto& [path, content] : tree) {
      if (path.starts_with("_undecodable/") && path != "_undecodable/") kept.insert(content);
    }
    EXPECT_EQ(kept, (std::multiset<std::string>{bad_raw, worse_raw}));
    EXPECT_EQ(entry("_FAILED.txt"), kUnexported + "attachments/" + bad + ": does not decrypt\n" +
                                        "attachments/" + worse + ": does not decrypt\n");
  }
}

// Sync services leave a note's diverged edit beside it under a name of their
// own; that copy is exported beside the note, and other strays are counted.
TEST(ExportResilience, ConflictingCopiesComeOutBesideTheirNotes) {
  testing::VaultBuilder vault;
  const auto id = vault.add_note("---\ntitle: Plan\nfolder: Work\n---\nmine");
  const std::string name = common::format_uuid(id);
  const auto copy = testing::seal_note_blob(testing::NoteBlobFormat::Markdown,
                                            vault.meta().items_key.span(),
                                            vault.meta().items_key_id, id,
                                            testing::bytes_of("---\ntitle: Plan\nfolder: Work\n---\ntheirs"));
  vault.add_file("notes/" + name + " (conflicted copy).kov", copy);
  vault.add_file("notes/" + name + " 2.kov", "not a blob");
  vault.add_file("notes/" + name + " 3\nx.kov", "nor this");
  vault.add_file("notes/" + name + ".kov.bak", "x");
  vault.add_file("notes/readme.txt", "x");
  ExportRun run;
  run.run(vault);
  EXPECT_EQ(run.result.status, 1);
  EXPECT_EQ(run.result.err, kUnlocked + summary(2, 0, 1, 0, 0, 2) +
                                "kova-decrypt: 1 conflicting copies exported beside their notes\n"
                                "kova-decrypt: 2 other file(s) in notes/ are not notes and were "
                                "left out\n"
                                "kova-decrypt: 2 item(s) could not be decrypted; see "
                                "_undecodable/ and _FAILED.txt\n");
  const Tree want = {
      {"Work/", ""},
      {"Work/Plan.md", "---\ntitle: Plan\nfolder: Work\n---\nmine"},
      {"Work/Plan (1).md", "---\ntitle: Plan\nfolder: Work\n---\ntheirs"},
      {"_undecodable/", ""},
      {"_undecodable/" + name + " 2.kov", "not a blob"},
      // A name from the vault that is not a safe file name is made one.
      {"_undecodable/" + name + " 3_x.kov", "nor this"},
      {"_FAILED.txt", kUndecrypted + name + " 2.kov\n" + name + " 3_x.kov\n"},
  };
  EXPECT_EQ(run.tree(), want);
}

// Snapshot names that differ on disk but read the same once decoded: the
// second takes the next free form instead of stopping the export.
TEST(ExportResilience, SnapshotNamesThatDecodeAlikeBothComeOut) {
  testing::VaultBuilder vault;
  const auto id = vault.add_note("---\ntitle: N\n---\n");
  const std::string note = common::format_uuid(id);
  vault.add_snapshot(note + "__a\xff.kov", id, "first");
  vault.add_snapshot(note + "__a\xfe.kov", id, "second");
  ExportRun run;
  run.run(vault, {"--history"});
  ASSERT_EQ(run.result.status, 0) << run.result.err;
  EXPECT_EQ(run.result.err, kUnlocked + summary(1, 0, 0, 0, 2, 0));
  const Tree want = {
      {"N.md", "---\ntitle: N\n---\n"},
      {"snapshots/", ""},
      // In the byte order of the names on disk: "\xfe" first.
      {"snapshots/" + note + "__a\uFFFD.kov", "second"},
      {"snapshots/" + note + "__a\uFFFD (1).kov", "first"},
  };
  EXPECT_EQ(run.tree(), want);
}

}  // namespace
}  // namespace kova::decrypt
