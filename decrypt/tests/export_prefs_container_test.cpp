// Folders the preferences remember, and exports from a backup container.

#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <functional>

#include "export_fixture.hpp"
#include "kova/common/byte_cursor.hpp"
#include "kova/common/sha256.hpp"
#include "kova/testing/container_builder.hpp"

namespace kova::decrypt {
namespace {

using test::ExportRun;
using test::kUnlocked;
using test::summary;
using test::Tree;

TEST(ExportPrefs, RemembersEmptyFoldersInEveryVaultLayout) {
  for (const auto layout : {protocol::VaultLayout::V1, protocol::VaultLayout::V2,
                            protocol::VaultLayout::V2Group}) {
    // Tracing the layout's numeric value lets a failure show which of the three layouts broke.
    SCOPED_TRACE(static_cast<int>(layout));
    testing::VaultBuilder vault({.layout = layout});
    vault.add_note("---\nfolder: Work\n---\n");
    // Only Work holds a note, yet every remembered folder becomes a directory: Archive/2023 also
    // brings its parent Archive/, and the .. part of ../x is written as _, so it lands at _/x/
    // inside the destination.
    vault.set_prefs_json(testing::VaultBuilder::prefs_with_folders({"Archive/2023", "Work", "../x"}));
    ExportRun run;
    run.run(vault);
    EXPECT_EQ(run.result.status, 0) << run.result.err;
    // The third count, 5, equals the five directory entries in the expected tree: Archive/,
    // Archive/2023/, Work/, _/ and _/x/.
    EXPECT_EQ(run.result.err, kUnlocked + summary(1, 0, 5, 0, 0, 0));
    EXPECT_EQ(run.tree(), (Tree{{"Archive/", ""},
                                {"Archive/2023/", ""},
                                {"Work/", ""},
                                {"Work/Untitled.md", "---\nfolder: Work\n---\n"},
                                {"_/", ""},
                                {"_/x/", ""}}));
  }
}

TEST(ExportPrefs, UnreadablePreferencesChangeNothing) {
  // Both strings go through set_prefs_json, unlike the raw byte damage in the next test; neither
  // yields a folder, and the export still exits 0 with a folder count of zero.
  for (const std::string damage : {"not json", "{}"}) {
    testing::VaultBuilder vault;
    vault.add_note("n");
    vault.set_prefs_json(damage);
    ExportRun run;
    run.run(vault);
    EXPECT_EQ(run.result.status, 0);
    EXPECT_EQ(run.result.err, kUnlocked + summary(1, 0, 0, 0, 0, 0));
  }
  // Sealed under another vault's key.
  testing::VaultBuilder other;
  other.set_prefs_json(testing::VaultBuilder::prefs_with_folders({"Elsewhere"}));
  testing::VaultBuilder vault;
  ExportRun run;
  // The other vault is written beside run.vault so that its prefs file, sealed under a different
  // key, can be copied over this vault's own.
  other.write(run.tmp.path() / "other");
  vault.write(run.vault);
  std::filesystem::copy_file(run.tmp.path() / "other" / "vault.prefs", run.vault / "vault.prefs");
  run.exec();
  // The foreign prefs file adds no folders and no failure line: every count, the failure count
  // included, is zero.
  EXPECT_EQ(run.result.err, kUnlocked + summary(0, 0, 0, 0, 0, 0));
}

// The closing stderr line when exactly one item fails.
const std::string kOneFailedLine =
    "kova-decrypt: 1 item(s) could not be decrypted; see _undecodable/ and _FAILED.txt\n";

// A file that is cut, empty or of another kind loses the folders it held:
// listed and kept as it is, while the notes are exported.
TEST(ExportPrefs, CutOrForeignPreferencesAreListed) {
  testing::VaultBuilder vault;
  vault.add_note("n");
  vault.set_prefs_json(testing::VaultBuilder::prefs_with_folders({"Kept"}));
  // Each case changes the bytes as written to disk: drop the last byte, empty the file, or flip
  // the low bit of the first byte.
  const std::vector<std::pair<const char*, std::function<void(std::string&)>>> cases = {
      {"cut", [](std::string& b) { b.resize(b.size() - 1); }},
      {"empty", [](std::string& b) { b.clear(); }},
      {"another kind", [](std::string& b) { b[0] ^= 1; }},
  };
  // Each case writes the vault into a fresh ExportRun, so damage from one case never carries into
  // the next.
  for (const auto& [label, damage] : cases) {
    SCOPED_TRACE(label);
    ExportRun run;
    vault.write(run.vault);
    std::string bytes = test::read_text(run.vault / "vault.prefs");
    damage(bytes);
    // trunc makes a shorter damaged copy replace the whole file rather than leave old bytes after
    // it.
    std::ofstream(run.vault / "vault.prefs", std::ios::binary | std::ios::trunc) << bytes;
    run.exec();
    EXPECT_EQ(run.result.status, 1);
    // The last count, 1, is the damaged prefs file; the single note still counts as exported.
    EXPECT_EQ(run.result.err, kUnlocked + summary(1, 0, 0, 0, 0, 1) + kOneFailedLine);
    const Tree tree = run.tree();
    // An empty file leaves nothing to keep.
    if (!bytes.empty()) {
      // The kept copy holds the damaged bytes, not the bytes before the damage.
      EXPECT_EQ(tree.at("_undecodable/vault.prefs"), bytes);
    }
    EXPECT_NE(tree.at("_FAILED.txt").find("vault.prefs: does not open\n"), std::string::npos);
    EXPECT_TRUE(tree.contains("Untitled.md"));
  }
}

TEST(ExportContainer, ExportsTheSameTreeAsTheDirectory) {
  testing::VaultBuilder vault;
  const auto id = vault.add_attachment("a.txt", "text/plain", testing::bytes_of("att"));
  const auto note = vault.add_note("---\ntitle: T\nfolder: F\n---\n![[att:" + id + "]]");
  // The snapshot's name is the note's id, then __, then the id the builder would give the next
  // note.
  vault.add_snapshot(common::format_uuid(note) + "__" + common::format_uuid(vault.next_note_id()) + ".kov", note, "old");
  ExportRun from_dir;
  // --history is passed to both runs, so the snapshot is part of what must match.
  from_dir.run(vault, {"--history"});
  ASSERT_EQ(from_dir.result.status, 0) << from_dir.result.err;

  ExportRun from_file;
  const auto backup = from_file.tmp.path() / "vault.kova-backup";
  // The container's members come from the directory export's vault, so both runs read the same
  // items.
  ASSERT_TRUE(testing::write_container_file(backup, test::container_members(from_dir.vault)));
  const auto temp = from_file.tmp.path() / "tmp";
  std::filesystem::create_directory(temp);
  // Read in place: a temporary directory that does not exist is never missed.
  from_file.result = test::run_tool(
      {"--history", backup.string(), from_file.dest.string()},
      {.stdin_data = test::kPipedPassword,
       .env = {{"TMPDIR", (temp / "absent").string()}}});
  EXPECT_EQ(from_file.result.status, 0) << from_file.result.err;
  EXPECT_EQ(from_file.result.err, from_dir.result.err);
  EXPECT_EQ(from_file.tree(), from_dir.tree());
  // TMPDIR pointed at a missing directory inside temp; temp staying empty shows the tool created
  // nothing there.
  EXPECT_TRUE(std::filesystem::is_empty(temp));
}

TEST(ExportContainer, FailuresLeaveNoTemporaryDirectory) {
  testing::VaultBuilder vault;
  ExportRun dir;
  vault.write(dir.vault);
  const auto backup = dir.tmp.path() / "v.kova-backup";
  ASSERT_TRUE(testing::write_container_file(backup, test::container_members(dir.vault)));
  const auto temp = dir.tmp.path() / "tmp";
  std::filesystem::create_directory(temp);
  // All three failures share the wrong password and a TMPDIR that points at an existing empty
  // directory, checked after each run.
  const testing::ProcessOptions options{.stdin_data = "wrong\n", .env = {{"TMPDIR", temp.string()}}};

  auto r = test::run_tool({backup.string(), dir.dest.string()}, options);
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err,
            "Deriving the vault key (Argon2id, ~1-3 s)... kova-decrypt: wrong password/phrase, or "
            "the vault is damaged\n");
  EXPECT_TRUE(std::filesystem::is_empty(temp));

  const auto absent = dir.tmp.path() / "absent";
  r = test::run_tool({absent.string(), dir.dest.string()}, options);
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err,
            "kova-decrypt: not a valid .kova-backup container: backup container io failure\n" +
                test::reason("opening " + absent.string(), "No such file or directory (os error 2)"));
  EXPECT_TRUE(std::filesystem::is_empty(temp));

  // One byte more than the header's data_length says; the reason gives both.
  std::uint64_t data_length = 0;
  // Sums the member sizes that the header's data_length records. After x is appended, the reason
  // gives this sum as found and the sum plus one as expected: members totalling 500 bytes give is
  // 500, expected 501.
  for (const auto& m : test::container_members(dir.vault)) data_length += m.data.size();
  {
    // Append mode keeps the container intact and adds a single trailing byte.
    std::ofstream bad(backup, std::ios::binary | std::ios::app);
    bad << "x";
  }
  r = test::run_tool({backup.string(), dir.dest.string()}, options);
  EXPECT_EQ(r.err,
            "kova-decrypt: not a valid .kova-backup container: backup container length fields are "
            "inconsistent\n"
            "kova-decrypt: reason: data_length at offset 10 is " + std::to_string(data_length) +
                ", expected " + std::to_string(data_length + 1) + "\n"
            "kova-decrypt: the backup is damaged; --salvage exports every item that still "
            "authenticates\n");
  EXPECT_TRUE(std::filesystem::is_empty(temp));
}

const std::string kUndecrypted =
    "The following notes and snapshots could not be decrypted and were preserved under "
    "_undecodable/:\n";
const std::string kDamagedMembers =
    "The following members of the backup differ from their digests; only what still "
    "authenticated of them was exported:\n";

// One damaged byte in one note: without --salvage the backup is refused and
// the user is told about the flag; with it, every other note comes out as
// from the clean vault and the damaged one is kept raw and listed.
TEST(ExportContainer, SalvageExportsEveryNoteThatStillAuthenticates) {
  testing::VaultBuilder vault;
  std::vector<common::Uuid> ids;
  for (const char* title : {"One", "Two", "Three"})
    ids.push_back(vault.add_note("---\ntitle: " + std::string(title) + "\n---\nbody"));
  ExportRun clean;
  clean.run(vault);
  ASSERT_EQ(clean.result.status, 0) << clean.result.err;

  ExportRun run;
  const auto members = test::container_members(clean.vault);
  auto bytes = testing::build_container(members);
  const std::string damaged = "notes/" + common::format_uuid(ids[1]) + ".kov";
  // Finds the member by its path; the note was added above, so the dereference is of a real
  // element.
  const auto& two = *std::ranges::find(members, damaged, &testing::ContainerMember::path);
  // The member's bytes are unique in the file: its last byte is flipped.
  const auto at = std::ranges::search(bytes, two.data).begin() - bytes.begin();
  // Flips the low bit of the member's final byte; the reported offset is at, where the member's
  // data begins.
  bytes[static_cast<std::size_t>(at) + two.data.size() - 1] ^= 1;
  const auto backup = run.tmp.path() / "v.kova-backup";
  std::ofstream(backup, std::ios::binary)
      .write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
  const testing::ProcessOptions options{.stdin_data = test::kPipedPassword};

  auto r = test::run_tool({backup.string(), run.dest.string()}, options);
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err,
            "kova-decrypt: not a valid .kova-backup container: backup container member hash "
            "mismatch (file is damaged)\n"
            "kova-decrypt: reason: member data at offset " + std::to_string(at) + "\n"
            "kova-decrypt: the backup is damaged; --salvage exports every item that still "
            "authenticates\n");
  // Refusing the backup without --salvage leaves no destination directory at all.
  EXPECT_FALSE(std::filesystem::exists(run.dest));

  r = test::run_tool({"--salvage", backup.string(), run.dest.string()}, options);
  EXPECT_EQ(r.status, 1);
  // Two notes come out and one item fails; the two lines after the summary name the damaged member
  // and the undecrypted note.
  EXPECT_EQ(r.err, kUnlocked + summary(2, 0, 0, 0, 0, 1) +
                       "kova-decrypt: 1 member(s) of the backup differ from their digests; only "
                       "what still authenticates was exported from them; see _FAILED.txt\n"
                       "kova-decrypt: 1 item(s) could not be decrypted; see _undecodable/ and "
                       "_FAILED.txt\n");
  Tree want = clean.tree();
  want.erase("Two.md");
  Tree got = run.tree();
  EXPECT_EQ(got["_FAILED.txt"], kUndecrypted + common::format_uuid(ids[1]) + ".kov\n" +
                                    kDamagedMembers + damaged + "\n");
  // Drops _FAILED.txt and everything under _undecodable/ so that what remains can be compared with
  // the clean export minus Two.md.
  for (auto it = got.begin(); it != got.end();)
    it = it->first.starts_with("_") ? got.erase(it) : std::next(it);
  EXPECT_EQ(got, want);
  // Only the destination and the backup sit in the temporary directory; no staging directory is
  // left beside them.
  EXPECT_EQ(run.siblings(), (std::vector<std::string>{"out", "v.kova-backup"}));

  // Only the member's digest in the table is damaged: the note authenticates
  // and comes out, and the member is still named, with status 1.
  bytes = testing::build_container(members);
  common::Sha256 sha;
  // The digest covers a two-byte big-endian path length, then the path bytes, then the member's
  // data; the high byte is 0 because the path is shorter than 256 bytes.
  const std::uint8_t path_length[2] = {0, static_cast<std::uint8_t>(damaged.size())};
  sha.update(path_length);
  sha.update(common::as_bytes(damaged));
  sha.update(two.data);
  const auto digest = sha.finish();
  ASSERT_TRUE(digest);
  const auto digest_at = std::ranges::search(bytes, *digest).begin() - bytes.begin();
  // search returns the end when the digest is absent, which would make digest_at equal
  // bytes.size(), so this check stops a flip past the end.
  ASSERT_LT(static_cast<std::size_t>(digest_at), bytes.size());
  bytes[static_cast<std::size_t>(digest_at)] ^= 1;
  std::ofstream(backup, std::ios::binary | std::ios::trunc)
      .write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
  // The first salvage run left its export in place, so it is removed before the second run writes
  // there again.
  std::filesystem::remove_all(run.dest);
  r = test::run_tool({"--salvage", backup.string(), run.dest.string()}, options);
  EXPECT_EQ(r.status, 1);
  // With only the table digest wrong, all three notes authenticate and none fails, yet the member
  // is still reported and the exit status is 1.
  EXPECT_EQ(r.err, kUnlocked + summary(3, 0, 0, 0, 0, 0) +
                       "kova-decrypt: 1 member(s) of the backup differ from their digests; only "
                       "what still authenticates was exported from them; see _FAILED.txt\n");
  got = run.tree();
  EXPECT_EQ(got["_FAILED.txt"], kDamagedMembers + damaged + "\n");
  got.erase("_FAILED.txt");
  // Apart from _FAILED.txt, the export matches the clean vault's export entry for entry.
  EXPECT_EQ(got, clean.tree());
}

}  // namespace
}  // namespace kova::decrypt
