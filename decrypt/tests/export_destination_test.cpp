// Where the export may go: missing parents, existing destinations, and
// destinations inside the vault. No outcome leaves a staging directory.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <optional>

#include "fault_fixture.hpp"
#include "spawn.hpp"

namespace kova::decrypt {
namespace {

using test::ExportRun;
using test::kUnlocked;
using test::summary;

const std::string kInsideVault = "kova-decrypt: export failed: destination is inside the vault\n";
const std::string kExists = "kova-decrypt: export failed: destination already exists\n";

// Inode, change time and modification time: what a removal and re-creation
// of a directory, or a change of the entries in it, would not leave alone.
std::string identity(const std::filesystem::path& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return "missing";
  return std::to_string(st.st_ino) + " " + std::to_string(st.st_ctim.tv_sec) + "." +
         std::to_string(st.st_ctim.tv_nsec) + " " + std::to_string(st.st_mtim.tv_sec) + "." +
         std::to_string(st.st_mtim.tv_nsec) + "\n";
}

// Mounts in a mount namespace of this test process's own, so that none shows
// outside it or outlives it; why not, where this process may not mount.
std::optional<std::string> private_mount(const char* source, const std::filesystem::path& target,
                                         const char* type, unsigned long flags) {
  static const int unshared = [] {
    if (::unshare(CLONE_NEWNS) != 0) return errno;
    if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) return errno;
    return 0;
  }();
  if (unshared != 0)
    return "cannot make a mount namespace here: " + std::string(std::strerror(unshared));
  if (::mount(source, target.c_str(), type, flags, nullptr) != 0)
    return "cannot mount here: " + std::string(std::strerror(errno));
  return std::nullopt;
}

// Detaches the mount at target before the directories around it go.
struct Unmount {
  std::filesystem::path target;
  ~Unmount() { ::umount2(target.c_str(), MNT_DETACH); }
};

TEST(ExportDestination, CreatesMissingParentsButNothingInsideTheVault) {
  testing::VaultBuilder vault;
  vault.add_note("n");
  {
    ExportRun run;
    run.dest = run.tmp.path() / "a" / "b" / "out";
    run.run(vault);
    EXPECT_EQ(run.result.status, 0) << run.result.err;
    EXPECT_TRUE(std::filesystem::exists(run.dest / "Untitled.md"));
  }
  {
    // Missing ancestors inside the vault: stop before the key derivation.
    ExportRun run;
    run.dest = run.vault / "new" / "out";
    run.run(vault);
    EXPECT_EQ(run.result.status, 1);
    EXPECT_EQ(run.result.err, kInsideVault);
    EXPECT_FALSE(std::filesystem::exists(run.vault / "new"));
  }
  {
    // An existing directory inside the vault is refused by staging.
    ExportRun run;
    run.dest = run.vault / "notes" / "out";
    run.run(vault);
    EXPECT_EQ(run.result.status, 1);
    EXPECT_EQ(run.result.err, kUnlocked + kInsideVault);
    EXPECT_EQ(test::read_tree(run.vault / "notes").size(), 1u);
  }
}

// An empty directory at the destination is taken out of the way before
// staging; inside the vault it must stay exactly as it is, the same inode and
// the vault directory's entries not rewritten, even when reached through a link.
TEST(ExportDestination, AnEmptyDirectoryInsideTheVaultIsRefusedUntouched) {
  testing::VaultBuilder vault;
  vault.add_note("n");
  struct Case {
    const char* label;
    std::filesystem::path (*dest)(ExportRun&);
  };
  const std::vector<Case> cases = {
      {"directly", [](ExportRun& run) { return run.vault / "captures"; }},
      {"through a link to the vault",
       [](ExportRun& run) {
         std::filesystem::create_directory_symlink(run.vault, run.tmp.path() / "link");
         return run.tmp.path() / "link" / "captures";
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    ExportRun run;
    vault.write(run.vault);
    std::filesystem::create_directory(run.vault / "captures");
    run.dest = c.dest(run);
    // The vault directory's mtime set in the past: a rewrite of its entries
    // shows even where timestamps are coarse.
    const timespec past[2] = {{1'000'000'000, 0}, {1'000'000'000, 0}};
    ASSERT_EQ(::utimensat(AT_FDCWD, run.vault.c_str(), past, 0), 0);
    const std::string before = identity(run.vault / "captures") + identity(run.vault);

    run.exec();
    EXPECT_EQ(run.result.status, 1);
    EXPECT_EQ(run.result.err, kInsideVault);
    EXPECT_EQ(identity(run.vault / "captures") + identity(run.vault), before);
  }
}

// A folder of the vault shown elsewhere by a bind mount: walking up from the
// mount leaves the vault at once, yet what is written there lands in it.
TEST(ExportDestination, AVaultFolderReachedThroughABindMountIsInsideTheVault) {
  testing::VaultBuilder vault;
  vault.add_note("n");
  struct Case {
    const char* label;
    const char* below;  // the destination, below the mount
    std::string err;
  };
  const std::vector<Case> cases = {
      {"a new directory in it", "out", kUnlocked + kInsideVault},
      {"below a missing directory", "new/out", kInsideVault},
      {"an empty directory in it", "empty", kInsideVault},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    ExportRun run;
    vault.write(run.vault);
    std::filesystem::create_directory(run.vault / "notes" / "empty");
    const auto bound = run.tmp.path() / "bound";
    std::filesystem::create_directory(bound);
    if (const auto why = private_mount((run.vault / "notes").c_str(), bound, nullptr, MS_BIND))
      GTEST_SKIP() << "a bind mount is needed: " << *why;
    const Unmount unmount{bound};
    run.dest = bound / c.below;
    const auto before = test::snapshot(run.vault);

    run.exec();
    EXPECT_EQ(run.result.status, 1);
    EXPECT_EQ(run.result.err, c.err);
    EXPECT_EQ(test::snapshot(run.vault), before);
  }
}

// An empty directory at the destination that cannot be taken out of the way
// is still "already exists", with the operating system's reason; it stays.
TEST(ExportDestination, AnEmptyDirectoryThatCannotBeRemovedGivesTheReason) {
  testing::VaultBuilder vault;
  vault.add_note("n");
  std::string skipped;
  {
    ExportRun run;
    std::filesystem::create_directory(run.dest);
    if (const auto why = private_mount("tmpfs", run.dest, "tmpfs", 0)) {
      skipped = "a mount point: " + *why;
    } else {
      const Unmount unmount{run.dest};
      run.run(vault);
      EXPECT_EQ(run.result.status, 1);
      EXPECT_EQ(run.result.err,
                kUnlocked + kExists +
                    test::reason("removing " + run.dest.string(),
                                 "Device or resource busy (os error 16)"));
      EXPECT_EQ(run.tree(), test::Tree{});
    }
  }
  {
    ExportRun run;
    vault.write(run.vault);
    run.dest = run.tmp.path() / "kept" / "out";
    std::filesystem::create_directories(run.dest);
    std::filesystem::permissions(run.dest.parent_path(), std::filesystem::perms(0555));
    run.result = test::run_tool_obeying_permissions({run.vault.string(), run.dest.string()},
                                                    test::kPipedPassword);
    std::filesystem::permissions(run.dest.parent_path(), std::filesystem::perms::owner_all);
    if (run.result.status == testing::kCannotDropPrivileges) {
      skipped += std::string(skipped.empty() ? "" : "; ") +
                 "a parent that cannot be written: permission bits cannot bind the tool here";
    } else {
      EXPECT_EQ(run.result.status, 1);
      EXPECT_EQ(run.result.err,
                kUnlocked + kExists +
                    test::reason("removing " + run.dest.string(),
                                 "Permission denied (os error 13)"));
      EXPECT_TRUE(std::filesystem::is_directory(run.dest));
    }
  }
  if (!skipped.empty()) GTEST_SKIP() << skipped;
}

TEST(ExportDestination, AcceptsAnEmptyDirectoryAndNeverTouchesAnythingElse) {
  testing::VaultBuilder vault;
  vault.add_note("n");
  {
    ExportRun run;
    std::filesystem::create_directory(run.dest);
    run.run(vault);
    EXPECT_EQ(run.result.status, 0) << run.result.err;
    EXPECT_EQ(run.tree(), (test::Tree{{"Untitled.md", "n"}}));
  }
  {
    ExportRun run;
    std::filesystem::create_directory(run.dest);
    std::filesystem::create_directory(run.dest / "mine");
    run.run(vault);
    EXPECT_EQ(run.result.status, 1);
    EXPECT_EQ(run.result.err,
              kUnlocked + kExists + test::reason(run.dest.string(), "it is not an empty directory"));
    EXPECT_EQ(run.tree(), (test::Tree{{"mine/", ""}}));
    EXPECT_EQ(run.siblings(), (std::vector<std::string>{"out", "vault"}));
  }
  {
    ExportRun run;
    std::filesystem::create_symlink(run.tmp.path() / "nowhere", run.dest);
    run.run(vault);
    EXPECT_EQ(run.result.err,
              kUnlocked + kExists + test::reason(run.dest.string(), "it is not an empty directory"));
    EXPECT_TRUE(std::filesystem::is_symlink(run.dest));
  }
}

TEST(ExportDestination, AFailedExportPutsTheEmptyDirectoryBack) {
  testing::VaultBuilder vault;
  vault.add_note("n");
  ExportRun run;
  vault.write(run.vault);
  std::filesystem::create_directory(run.dest);
  std::filesystem::permissions(run.dest, std::filesystem::perms(0751));
  // A notes folder that cannot be listed fails the export.
  std::filesystem::permissions(run.vault / "notes", std::filesystem::perms::none);
  run.result = test::run_tool_obeying_permissions({run.vault.string(), run.dest.string()},
                                                  std::string(testing::kTestPassword) + "\n");
  std::filesystem::permissions(run.vault / "notes", std::filesystem::perms::owner_all);
  if (run.result.status == testing::kCannotDropPrivileges)
    GTEST_SKIP() << "cannot start the tool so that permission bits bind it";
  EXPECT_EQ(run.result.status, 1);
  EXPECT_EQ(run.tree(), test::Tree{});
  EXPECT_EQ(std::filesystem::status(run.dest).permissions(), std::filesystem::perms(0751));
  EXPECT_EQ(run.siblings(), (std::vector<std::string>{"out", "vault"}));
}

TEST(ExportDestination, AFailedExportRemovesTheParentsItCreated) {
  testing::VaultBuilder vault;
  ExportRun run;
  run.dest = run.tmp.path() / "a" / "b" / "out";
  run.run(vault, {}, "wrong\n");
  EXPECT_EQ(run.result.status, 1);
  EXPECT_FALSE(std::filesystem::exists(run.tmp.path() / "a"));
}

// The closing line tells a script where the export went: losing it is a
// failure, though the export itself is complete and stays. A standard output
// nobody reads any more is such a loss, not a signal that ends the run.
TEST(ExportDestination, AClosingLineThatCannotBeWrittenFailsTheRun) {
  int pipe_ends[2];
  ASSERT_EQ(::pipe2(pipe_ends, O_CLOEXEC), 0);
  ::close(pipe_ends[0]);  // the tool's standard output has no reader
  const common::UniqueFd unread(pipe_ends[1]);
  const common::UniqueFd full(::open("/dev/full", O_WRONLY | O_CLOEXEC));
  struct Case {
    const char* label;
    int fd;
    std::string reason;
  };
  std::vector<Case> cases{{"a reader that went away", unread.get(), "Broken pipe (os error 32)"}};
  if (full.get() >= 0) cases.push_back({"a full device", full.get(), "No space left on device (os error 28)"});

  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    testing::VaultBuilder vault;
    vault.add_note("---\ntitle: One\n---\nbody");
    ExportRun run;
    vault.write(run.vault);
    testing::ChildProcess tool(
        KOVA_DECRYPT_BINARY, {run.vault.string(), run.dest.string()},
        {.stdin_data = std::string(testing::kTestPassword) + "\n", .stdout_fd = c.fd});
    const auto r = tool.wait(test::kPatience);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, kUnlocked + "kova-decrypt: could not write to standard output: " + c.reason +
                         "; the export is published at " + run.dest.string() + "\n" +
                         summary(1, 0, 0, 0, 0, 0));
    EXPECT_TRUE(std::filesystem::is_regular_file(run.dest / "One.md"));
  }
}

}  // namespace
}  // namespace kova::decrypt
