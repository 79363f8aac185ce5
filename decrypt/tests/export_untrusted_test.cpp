// Vaults made by other hands: items that are links, FIFOs, devices or too
// large are never read and never copied, and names from the vault cannot
// forge lines in the failure list.

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <fstream>

#include "export_fixture.hpp"
#include "spawn.hpp"
#include "vault_dir.hpp"

namespace kova::decrypt {
namespace {

using test::ExportRun;
using test::kUnlocked;
using test::summary;

const std::string kPassword = std::string(testing::kTestPassword) + "\n";
const std::string kSecret = "PRIVATE KEY MATERIAL of the user running the export";
const std::string kUnreadable =
    "The following items were not read, so nothing of them is in this export:\n";
const std::string kOneFailed =
    "kova-decrypt: 1 item(s) could not be decrypted; see _undecodable/ and _FAILED.txt\n"
    "kova-decrypt: reason: 1 of them never reached decryption (refused or not readable); "
    "_FAILED.txt says why for each\n";

enum class Plant { LinkToSecret, Fifo, LinkToDevZero, Oversized };

// Replaces the file at path (whatever was there) by the planted thing.
void plant(const std::filesystem::path& path, Plant what, const std::filesystem::path& secret) {
  std::filesystem::remove(path);
  switch (what) {
    case Plant::LinkToSecret: std::filesystem::create_symlink(secret, path); break;
    case Plant::Fifo: ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0); break;
    case Plant::LinkToDevZero: std::filesystem::create_symlink("/dev/zero", path); break;
    case Plant::Oversized:
      std::ofstream(path) << "x";
      std::filesystem::resize_file(path, 17'825'793);  // one byte over a note's cap; sparse
      break;
  }
}

testing::ProcessResult export_quickly(const std::filesystem::path& vault,
                                      const std::filesystem::path& dest) {
  const auto start = std::chrono::steady_clock::now();
  testing::ChildProcess tool(KOVA_DECRYPT_BINARY, {vault.string(), dest.string()},
                             {.stdin_data = kPassword});
  auto r = tool.wait(test::kPatience);  // kills the tool after kPatience
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(20));
  return r;
}

TEST(ExportUntrusted, ItemsThatAreNotPlainFilesAreListedUnread) {
  testing::VaultBuilder vault;
  const auto attachment = vault.add_attachment("a.txt", "text/plain", testing::bytes_of("att"));
  vault.add_note("---\ntitle: Good\n---\n![[att:" + attachment + "]]");
  const auto victim = vault.add_note("---\ntitle: Victim\n---\nbody");
  const std::string note = "notes/" + common::format_uuid(victim) + ".kov";

  struct Case {
    std::string file;
    Plant what;
    std::string entry;  // its line in _FAILED.txt
    unsigned notes = 1, attachments = 1;
  };
  const std::vector<Case> cases = {
      {note, Plant::LinkToSecret, note + ": a symbolic link, not followed"},
      {note, Plant::Fifo, note + ": not a regular file"},
      {note, Plant::LinkToDevZero, note + ": a symbolic link, not followed"},
      {note, Plant::Oversized, note + ": larger than its format allows"},
      {"attachments/" + attachment, Plant::LinkToSecret,
       "attachments/" + attachment + ": a symbolic link, not followed", 2, 0},
      {"vault.prefs", Plant::Fifo, "vault.prefs: not a regular file", 2, 1},
      // A whole area: its notes are not looked for through the link.
      {"notes", Plant::LinkToSecret, "notes: a symbolic link, not followed", 0, 0},
      {"vault.meta", Plant::Fifo, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.file + " " + std::to_string(static_cast<int>(c.what)));
    ExportRun run;
    vault.write(run.vault);
    const auto secret = run.tmp.path() / "id_ed25519";
    std::ofstream(secret) << kSecret;
    std::filesystem::permissions(secret, std::filesystem::perms::owner_read);
    if (c.file == "notes") {
      // A folder of the user's holding a file named like the note, with the secret.
      const auto elsewhere = run.tmp.path() / "elsewhere";
      std::filesystem::create_directory(elsewhere);
      std::filesystem::copy_file(secret, elsewhere / std::filesystem::path(note).filename());
      std::filesystem::remove_all(run.vault / "notes");
      std::filesystem::create_directory_symlink(elsewhere, run.vault / "notes");
    } else {
      plant(run.vault / c.file, c.what, secret);
    }

    const auto r = export_quickly(run.vault, run.dest);
    EXPECT_EQ(r.status, 1);
    if (c.file == "vault.meta") {
      EXPECT_EQ(r.err, std::string(test::kVaultUnreadable) +
                           "kova-decrypt: reason: reading vault.meta: not a regular file\n");
      EXPECT_FALSE(std::filesystem::exists(run.dest));
      continue;
    }
    EXPECT_EQ(r.err, kUnlocked + summary(c.notes, c.attachments, 0, 0, 0, 1) + kOneFailed);
    const auto tree = run.tree();
    EXPECT_EQ(tree.at("_FAILED.txt"), kUnreadable + c.entry + "\n");
    EXPECT_FALSE(tree.contains("_undecodable/"));
    for (const auto& [path, content] : tree)
      EXPECT_EQ(content.find(kSecret), std::string::npos) << path;
  }
}

// With history asked for, a snapshot that is not a plain file is listed like
// such a note, not passed over.
TEST(ExportUntrusted, SnapshotsThatAreNotPlainFilesAreListedWithHistory) {
  testing::VaultBuilder vault;
  const auto note = vault.add_note("---\ntitle: N\n---\nnow");
  const std::string name =
      "snapshots/" + common::format_uuid(note) + "__" + common::format_uuid(vault.next_note_id()) + ".kov";
  vault.add_snapshot(std::filesystem::path(name).filename().string(), note, "then");
  const std::vector<std::pair<Plant, std::string>> cases = {
      {Plant::Fifo, ": not a regular file"},
      {Plant::LinkToSecret, ": a symbolic link, not followed"},
  };
  for (const auto& [what, why] : cases) {
    SCOPED_TRACE(why);
    ExportRun run;
    vault.write(run.vault);
    const auto secret = run.tmp.path() / "id_ed25519";
    std::ofstream(secret) << kSecret;
    plant(run.vault / name, what, secret);
    run.exec({"--history"});
    EXPECT_EQ(run.result.status, 1);
    EXPECT_EQ(run.result.err, kUnlocked + summary(1, 0, 0, 0, 0, 1) + kOneFailed);
    EXPECT_EQ(run.tree().at("_FAILED.txt"), kUnreadable + name + why + "\n");
  }
}

TEST(ExportUntrusted, SnapshotNamesBecomeSafeFileNamesAndOneLineEach) {
  testing::VaultBuilder vault;
  const auto note = vault.add_note("---\ntitle: N\n---\nnow");
  const std::string id = common::format_uuid(note);
  const std::string ordinary = id + "__" + common::format_uuid(vault.next_note_id()) + ".kov";
  const std::string forged = "x\ncd;touch PWNED\n#.kov";  // no note id: undecodable
  const std::string ordinary_failed = "0190f5e2-7c3a-7d41-9a2b-3c4d5e6f7a8b__1.kov";
  const std::string long_name = id + "__" + std::string(250 - id.size() - 6, 'a') + ".kov";
  vault.add_snapshot(ordinary, note, "then");
  vault.add_snapshot(forged, note, "then");
  vault.add_snapshot(ordinary_failed, note, "sealed for another note");
  vault.add_snapshot(long_name, note, "long ago");
  ExportRun run;
  run.run(vault, {"--history"});

  EXPECT_EQ(run.result.status, 1) << run.result.err;
  EXPECT_EQ(run.result.err, kUnlocked + summary(1, 0, 0, 0, 2, 2) +
                                "kova-decrypt: 2 item(s) could not be decrypted; see _undecodable/ "
                                "and _FAILED.txt\n");
  std::vector<std::string> names;
  for (const auto& [path, content] : run.tree()) {
    names.push_back(path);
    EXPECT_TRUE(std::none_of(path.begin(), path.end(), [](char ch) { return ch == '\n'; })) << path;
    EXPECT_LE(std::filesystem::path(path).filename().string().size(), 212u) << path;
  }
  // The ordinary names are kept as they are.
  EXPECT_TRUE(run.tree().contains("snapshots/" + ordinary));
  EXPECT_TRUE(run.tree().contains("_undecodable/" + ordinary_failed));
  // One line per failed item: the header, the ordinary name, the forged name made safe.
  const std::string ledger = run.tree().at("_FAILED.txt");
  EXPECT_EQ(std::count(ledger.begin(), ledger.end(), '\n'), 3) << ledger;
  EXPECT_NE(ledger.find("\n" + ordinary_failed + "\n"), std::string::npos) << ledger;
  EXPECT_EQ(std::count(names.begin(), names.end(), "snapshots/"), 1);
  EXPECT_EQ(names.size(), 8u);  // N.md, _FAILED.txt, two folders, two snapshots, two kept items
}

// Names from the vault reach the tree and the failure list without a control
// character: a C1 control in a snapshot that decrypts, a line break in one
// too large to be read.
TEST(ExportUntrusted, ControlCharactersInNamesNeverReachTheTreeOrTheList) {
  testing::VaultBuilder vault;
  const auto note = vault.add_note("---\ntitle: N\n---\nnow");
  const std::string id = common::format_uuid(note);
  const std::string c1 = id + "__next\xC2\x85line.kov";  // U+0085, a C1 control
  vault.add_snapshot(c1, note, "then");
  ExportRun run;
  vault.write(run.vault);
  plant(run.vault / "snapshots" / "a\nb__x.kov", Plant::Oversized, {});
  run.exec({"--history"});

  EXPECT_EQ(run.result.status, 1) << run.result.err;
  for (const auto& [path, content] : run.tree()) {
    EXPECT_EQ(path.find("\xC2\x85"), std::string::npos) << path;
    EXPECT_EQ(path.find('\n'), std::string::npos) << path;
  }
  EXPECT_EQ(run.tree().at("_FAILED.txt"),
            kUnreadable + "snapshots/a\\nb__x.kov: larger than its format allows\n");
}

}  // namespace
}  // namespace kova::decrypt
