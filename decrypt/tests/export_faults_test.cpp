// Faults from outside the tool: a mistyped path, a destination it may not
// write, a device that fills up, a vault file it may not read, death by
// SIGKILL mid-export. Each ends with the exact failure line and the reason
// after it, nothing at the destination and the vault as it was. (SIGINT at
// the password prompt, which must restore echo, is covered by
// terminal_test.cpp.)
//
// Root ignores permission bits, so the tool is started without the
// capabilities that let it (ProcessOptions::obey_permission_bits); a full or
// read-only device is a small tmpfs mounted by the test, which needs root.

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <signal.h>

#include <chrono>
#include <fstream>
#include <optional>
#include <thread>

#include "fault_fixture.hpp"
#include "spawn.hpp"
#include "kova/testing/tmpfs_mount.hpp"
#include "vault_dir.hpp"

namespace kova::decrypt {
namespace {

using test::ExportRun;
using test::kUnlocked;
using test::kPipedPassword;
using test::reason;

const std::string kIoFailed = "kova-decrypt: export failed: an IO error occurred\n";
constexpr const char* kNoCapabilityDrop =
    "cannot start the tool without CAP_DAC_OVERRIDE here, so root would ignore permission bits";

enum class ReadOnlyBy { PermissionBits, ReadOnlyMount };

TEST(ExportFaults, ReadOnlyDestinationParent) {
  testing::VaultBuilder vault;
  vault.add_note("n");
  for (const auto by : {ReadOnlyBy::PermissionBits, ReadOnlyBy::ReadOnlyMount}) {
    SCOPED_TRACE(by == ReadOnlyBy::PermissionBits ? "permission bits" : "read-only mount");
    ExportRun run;
    vault.write(run.vault);
    const auto parent = run.tmp.path() / "locked";
    std::filesystem::create_directory(parent);
    std::optional<testing::TmpfsMount> mount;
    std::string os_error = "Permission denied (os error 13)";
    if (by == ReadOnlyBy::ReadOnlyMount) {
      auto mounted = testing::TmpfsMount::mount(parent, 1 << 20);
      if (!mounted) {
        std::cout << "read-only mount case not run: " << mounted.error() << "\n";
        continue;
      }
      mount.emplace(std::move(*mounted));
      ASSERT_TRUE(mount->remount_read_only());
      os_error = "Read-only file system (os error 30)";
    } else {
      std::filesystem::permissions(parent, std::filesystem::perms(0555));
    }
    const auto before = test::snapshot(run.vault);
    // Right under the parent the staging directory cannot be made; a level
    // deeper the destination's own parent cannot.
    const auto deeper = parent / "sub" / "out";
    const std::pair<std::filesystem::path, std::string> cases[] = {
        {parent / "out",
         kUnlocked + kIoFailed + reason("creating " + test::staging_of(parent / "out"), os_error)},
        // The line carries the error; the reason names the ancestor without repeating it.
        {deeper, "kova-decrypt: could not create " + deeper.string() + ": " + os_error + "\n" +
                     "kova-decrypt: reason: creating " + (parent / "sub").string() + "\n"},
    };
    for (const auto& [dest, err] : cases) {
      const auto r =
          test::run_tool_obeying_permissions({run.vault.string(), dest.string()}, kPipedPassword);
      if (r.status == testing::kCannotDropPrivileges) GTEST_SKIP() << kNoCapabilityDrop;
      EXPECT_EQ(r.status, 1);
      EXPECT_EQ(r.err, err);
      EXPECT_EQ(r.out, "");
      EXPECT_TRUE(std::filesystem::is_empty(parent));
    }
    EXPECT_EQ(test::snapshot(run.vault), before);
  }
}

TEST(ExportFaults, DeviceFillsUpDuringTheExport) {
  // Each vault needs more than the 1 MiB device: once in note text (staging),
  // once in an attachment (publication).
  const std::string titles[] = {"Quarterly plan", "Letters home", "Dentist"};
  testing::VaultBuilder notes;
  for (const auto& title : titles)
    notes.add_note("---\ntitle: " + title + "\n---\n" + std::string(600 << 10, 'x'));
  testing::VaultBuilder attachment;
  const std::string big(2 << 20, 'y');
  const auto id = attachment.add_attachment("big.bin", "application/octet-stream",
                                            testing::bytes_of(big));
  attachment.add_note("![[att:" + id + "]]");

  for (const auto* vault : {&notes, &attachment}) {
    SCOPED_TRACE(vault == &notes ? "notes" : "attachment");
    ExportRun run;
    vault->write(run.vault);
    const auto device = run.tmp.path() / "device";
    std::filesystem::create_directory(device);
    auto mount = testing::TmpfsMount::mount(device, 1 << 20);
    if (!mount) GTEST_SKIP() << mount.error();
    run.dest = device / "out";
    const auto before = test::snapshot(run.vault);
    run.exec();
    EXPECT_EQ(run.result.status, 1);
    // The staging directory is named, never the note or attachment being written.
    EXPECT_EQ(run.result.err, kUnlocked + kIoFailed +
                                  reason("writing into " + test::staging_of(run.dest),
                                         "No space left on device (os error 28)"));
    for (const auto& title : titles) EXPECT_EQ(run.result.err.find(title), std::string::npos);
    EXPECT_EQ(run.result.err.find("big.bin"), std::string::npos);
    EXPECT_EQ(run.result.out, "");
    EXPECT_TRUE(std::filesystem::is_empty(device));  // no destination, no staging directory
    EXPECT_EQ(test::snapshot(run.vault), before);
  }
}

// An item the tool may not read costs only itself: it is listed with the
// reason and everything else comes out. Only vault.meta stops the run, and
// the snapshots are not even looked at without --history.
// A file size limit (ulimit -f) the export goes past: the write fails with
// its reason, as on a full device, and nothing is left.
TEST(ExportFaults, FileSizeLimitEndsTheExportWithItsReason) {
  testing::VaultBuilder vault;
  vault.add_note("---\ntitle: Long\n---\n" + std::string(2 << 20, 'x'));
  ExportRun run;
  vault.write(run.vault);
  run.result = test::run_tool({run.vault.string(), run.dest.string()},
                              {.stdin_data = kPipedPassword, .file_size_limit = 1 << 20});
  EXPECT_EQ(run.result.status, 1);
  EXPECT_EQ(run.result.err, kUnlocked + kIoFailed +
                                reason("writing into " + test::staging_of(run.dest),
                                       "File too large (os error 27)"));
  EXPECT_EQ(run.siblings(), (std::vector<std::string>{"vault"}));
}

TEST(ExportFaults, UnreadableVaultFile) {
  testing::VaultBuilder vault;
  const auto attachment = vault.add_attachment("a.txt", "text/plain", testing::bytes_of("att"));
  const auto plain = vault.add_note("---\ntitle: Plain\n---\n");
  const auto note = vault.add_note("---\ntitle: Embeds\n---\n![[att:" + attachment + "]]");
  const std::string snapshot = common::format_uuid(plain) + "__1.kov";
  vault.add_snapshot(snapshot, plain, "then");
  const std::string denied = "Permission denied (os error 13)";
  const std::string unread =
      "The following items were not read, so nothing of them is in this export:\n";
  // Not one of them reached decryption, and the reason says so.
  const std::string partial =
      "kova-decrypt: 1 item(s) could not be decrypted; see _undecodable/ and _FAILED.txt\n"
      "kova-decrypt: reason: 1 of them never reached decryption (refused or not readable); "
      "_FAILED.txt says why for each\n";
  const std::string note_file = "notes/" + common::format_uuid(note) + ".kov";
  struct Case {
    std::string file;
    std::vector<std::string> flags;
    int status;
    std::string err;
    test::Tree tree;  // what differs from the export of the whole vault
  };
  const std::vector<Case> cases = {
      {note_file, {}, 1, kUnlocked + test::summary(1, 0, 0, 0, 0, 1) + partial,
       {{"Embeds.md", ""}, {"attachments/", ""}, {"attachments/a.txt", ""},
        {"_FAILED.txt", unread + note_file + ": " + denied + "\n"}}},
      {"attachments/" + attachment, {}, 1, kUnlocked + test::summary(2, 0, 0, 0, 0, 1) + partial,
       {{"attachments/", ""}, {"attachments/a.txt", ""},
        {"_FAILED.txt", unread + "attachments/" + attachment + ": " + denied + "\n"}}},
      {"snapshots", {}, 0, kUnlocked + test::summary(2, 1, 0, 0, 0, 0), {}},
      {"snapshots", {"--history"}, 1, kUnlocked + test::summary(2, 1, 0, 0, 0, 1) + partial,
       {{"snapshots/", ""}, {"snapshots/" + snapshot, ""},
        {"_FAILED.txt", unread + "snapshots: " + denied + "\n"}}},
      {"snapshots/" + snapshot, {"--history"}, 1,
       kUnlocked + test::summary(2, 1, 0, 0, 0, 1) + partial,
       {{"snapshots/", ""}, {"snapshots/" + snapshot, ""},
        {"_FAILED.txt", unread + "snapshots/" + snapshot + ": " + denied + "\n"}}},
      {"vault.meta", {}, 1, std::string(test::kVaultUnreadable) + reason("reading vault.meta", denied),
       {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.file + (c.flags.empty() ? "" : " --history"));
    ExportRun run;
    vault.write(run.vault);
    ExportRun whole;
    whole.run(vault, c.flags);
    ASSERT_EQ(whole.result.status, 0) << whole.result.err;
    const auto before = test::snapshot(run.vault);
    const auto mode = std::filesystem::status(run.vault / c.file).permissions();
    std::filesystem::permissions(run.vault / c.file, std::filesystem::perms::none);
    auto args = c.flags;
    args.push_back(run.vault.string());
    args.push_back(run.dest.string());
    run.result = test::run_tool_obeying_permissions(args, kPipedPassword);
    std::filesystem::permissions(run.vault / c.file, mode);
    if (run.result.status == testing::kCannotDropPrivileges) GTEST_SKIP() << kNoCapabilityDrop;
    EXPECT_EQ(run.result.status, c.status);
    EXPECT_EQ(run.result.err, c.err);
    if (c.file == "vault.meta") {
      EXPECT_EQ(run.siblings(), (std::vector<std::string>{"vault"}));
    } else {
      // Every other item exactly as in the export of the whole vault.
      test::Tree want = whole.tree();
      for (const auto& [path, content] : c.tree) {
        if (path == "_FAILED.txt") {
          want[path] = content;
        } else {
          want.erase(path);
        }
      }
      EXPECT_EQ(run.tree(), want);
    }
    EXPECT_EQ(test::snapshot(run.vault), before);
  }
}

// A path typed wrong: the line the failure always had, and a reason that
// tells a missing file from one that is there but unusable.
TEST(ExportFaults, MistypedPaths) {
  testing::VaultBuilder vault;
  vault.add_note("n");
  ExportRun run;
  vault.write(run.vault);
  const auto file = run.tmp.path() / "notes.txt";
  std::ofstream(file) << "x";
  const auto missing = run.tmp.path() / "vualt";
  const auto fifo = run.tmp.path() / "pipe";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  const auto not_a_directory = "Not a directory (os error 20)";
  struct Case {
    const char* label;
    std::filesystem::path source, dest;
    std::string err;
  };
  const Case cases[] = {
      {"missing source", missing, run.dest,
       "kova-decrypt: not a valid .kova-backup container: backup container io failure\n" +
           reason("opening " + missing.string(), "No such file or directory (os error 2)")},
      {"source neither a folder nor a file", fifo, run.dest,
       "kova-decrypt: not a valid .kova-backup container: backup container io failure\n" +
           reason("reading " + fifo.string(), "not a regular file")},
      {"destination under a regular file", run.vault, file / "out",
       kUnlocked + "kova-decrypt: export failed: destination is invalid\n" +
           reason("looking up " + file.string(), not_a_directory)},
      {"destination two levels under a regular file", run.vault, file / "sub" / "out",
       kUnlocked + "kova-decrypt: export failed: destination is invalid\n" +
           reason("looking up " + (file / "sub").string(), not_a_directory)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    const auto r =
        test::run_tool({c.source.string(), c.dest.string()}, {.stdin_data = kPipedPassword});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, c.err);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(run.siblings(), (std::vector<std::string>{"notes.txt", "pipe", "vault"}));
  }
}

// The staging directory is the only trace of a killed export, and it holds
// plaintext notes but no key.
TEST(ExportFaults, KilledMidExportLeavesOnlyTheStagingDirectory) {
  testing::VaultBuilder vault;
  std::vector<common::Uuid> notes;
  for (int i = 0; i < 300; ++i)
    notes.push_back(vault.add_note("---\ntitle: Note " + std::to_string(i) + "\n---\n"));
  std::vector<test::Trace> keys;
  test::add_key_traces(keys, "root key", vault.meta().root_key.span());
  test::add_key_traces(keys, "items key", vault.meta().items_key.span());
  ExportRun run;
  vault.write(run.vault);
  const auto before = test::snapshot(run.vault);
  // Held at a note half-way, the export cannot end before the kill. Without
  // the privilege to hold it, it is caught in flight, which a loaded machine
  // can miss.
  std::optional<test::Gate> gate(std::in_place,
                                 run.vault / "notes" / (common::format_uuid(notes[150]) + ".kov"));

  testing::ChildProcess child(KOVA_DECRYPT_BINARY, {run.vault.string(), run.dest.string()},
                             {.stdin_data = kPipedPassword});
  if (gate->available()) {
    ASSERT_TRUE(gate->reached()) << child.err();
  }
  // The staging directory's name carries the pid and a random part.
  const std::string staging_prefix = "out.staging-" + std::to_string(child.pid()) + "-";
  std::filesystem::path staging;
  const auto has_note = [&] {
    if (staging.empty()) {
      for (const auto& e : std::filesystem::directory_iterator(run.tmp.path()))
        if (e.path().filename().string().starts_with(staging_prefix)) staging = e.path();
      if (staging.empty()) return false;
    }
    std::error_code ec;
    // The tree is built inside the staging directory.
    for (auto it = std::filesystem::directory_iterator(staging / "export", ec);
         !ec && it != std::filesystem::directory_iterator(); it.increment(ec)) {
      if (it->path().extension() == ".md") return true;
    }
    return false;
  };
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (!has_note() && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::microseconds(200));
  child.signal(SIGKILL);
  // The kill is pending: a held open that goes ahead runs no more of the tool,
  // and on a kernel that cannot kill a process held at the gate the wait ends.
  gate->release();
  const auto r = child.wait(test::kPatience);
  EXPECT_FALSE(r.timed_out);
  gate.reset();  // the vault is read below: no open of it may wait for the gate any more

  ASSERT_EQ(r.status, 128 + SIGKILL) << "the export ended before it was killed: " << r.err;
  EXPECT_EQ(r.out, "");
  EXPECT_FALSE(std::filesystem::exists(run.dest));
  EXPECT_EQ(run.siblings(),
            (std::vector<std::string>{staging.filename().string(), "vault"}));
  EXPECT_EQ(test::leaked_in_tree(staging, keys), std::nullopt);
  EXPECT_EQ(test::snapshot(run.vault), before);
}

}  // namespace
}  // namespace kova::decrypt
