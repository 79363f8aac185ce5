// How the export reaches the disk: everything in the staging directory is
// made durable before the publishing rename (by one barrier, or by the
// portable build's sync of every file and directory), a failing sync
// publishes nothing, and another user who can write the destination's parent
// cannot redirect the export or any file of it.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "export_fixture.hpp"
#include "kova/common/platform.hpp"

namespace kova::decrypt {
namespace {

using test::ExportRun;
using test::kUnlocked;

const std::string kIoFailed = "kova-decrypt: export failed: an IO error occurred\n";
const std::string kPassword = std::string(testing::kTestPassword) + "\n";

bool contains(std::string_view line, std::string_view part) {
  return line.find(part) != std::string_view::npos;
}

std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> out;
  std::size_t at = 0;
  while (at < text.size()) {
    const std::size_t end = std::min(text.find('\n', at), text.size());
    out.push_back(text.substr(at, end - at));
    at = end + 1;
  }
  return out;
}

// The trace with each call on one line. A call that another thread's call
// interrupts is shown in two ("... <unfinished ...>", then "<... call
// resumed>... = result"), which happens more often the busier the machine
// is. Joined, a sync stands where it started (it covers only what finished
// before) and any other call where it returned, so a write that overlaps a
// sync counts as after it; a call never resumed stays where it started.
std::vector<std::string> joined_calls(const std::vector<std::string>& lines) {
  constexpr std::string_view kUnfinished = " <unfinished ...>";
  struct Pending {
    std::string text;
    std::size_t slot;
  };
  std::map<std::string, Pending> pending;  // by thread id
  std::vector<std::string> out;
  for (const auto& line : lines) {
    const std::string tid = line.substr(0, line.find(' '));
    if (line.ends_with(kUnfinished)) {
      // A thread id used again after a call that never resumed: that call
      // stays where it started.
      if (const auto it = pending.find(tid); it != pending.end()) out[it->second.slot] = it->second.text;
      pending[tid] = {line.substr(0, line.size() - kUnfinished.size()), out.size()};
      out.emplace_back();
      continue;
    }
    const std::size_t resumed = line.find(" resumed>");
    const auto it = pending.find(tid);
    if (resumed == std::string::npos || it == pending.end()) {
      out.push_back(line);
      continue;
    }
    std::string rest = line.substr(resumed + 9);
    // The result is padded to a column there: "...)      = 3".
    if (rest.starts_with(')')) rest = ") " + rest.substr(rest.find_first_not_of(' ', 1));
    std::string call = it->second.text + rest;
    // The call's name follows the thread id and its padding ("1234  fsync(5</a>)"),
    // never to be taken from a path or data further on.
    const std::string_view name = std::string_view(call).substr(call.find_first_not_of(' ', tid.size()));
    const bool sync = name.starts_with("syncfs(") || name.starts_with("fsync(") || name.starts_with("fdatasync(");
    if (sync)
      out[it->second.slot] = std::move(call);
    else
      out.push_back(std::move(call));
    pending.erase(it);
  }
  for (auto& [tid, p] : pending) out[p.slot] = std::move(p.text);
  std::erase(out, std::string());
  return out;
}

// A call that creates or changes something (with -y, strace shows the path of
// every descriptor argument in angle brackets).
bool modifies(std::string_view line) {
  for (const char* call : {"mkdirat(", "write(", "pwrite64(", "utimensat(", "fchmod(", "rename(",
                           "renameat(", "renameat2(", "unlinkat(", "symlinkat(", "linkat("}) {
    if (contains(line, call)) return true;
  }
  return contains(line, "openat(") && contains(line, "O_CREAT");
}

// The path strace shows in angle brackets right after text in line ("" when absent).
std::string path_after(std::string_view line, std::string_view text) {
  const std::size_t at = line.find(text);
  if (at == std::string_view::npos) return "";
  const std::size_t open = line.find('<', at + text.size());
  const std::size_t close = line.find('>', open);
  if (open == std::string_view::npos || close == std::string_view::npos) return "";
  return std::string(line.substr(open + 1, close - open - 1));
}

// What a creating call made: the new file's path, or directory + "/" + name.
std::string created_path(std::string_view line) {
  if (contains(line, "openat(") && contains(line, "O_CREAT")) return path_after(line, ") = ");
  if (!contains(line, "mkdirat(") || !line.ends_with("= 0")) return "";
  const std::size_t quote = line.find('"');
  return path_after(line, "mkdirat(") + "/" +
         std::string(line.substr(quote + 1, line.find('"', quote + 1) - quote - 1));
}

TEST(ExportDurability, TheWholeTreeIsSyncedBeforeTheRenameAndTheParentAfter) {
  const char* strace = "/usr/bin/strace";
  if (::access(strace, X_OK) != 0) GTEST_SKIP() << "strace is not installed (scripts/install-deps)";
  testing::VaultBuilder vault;
  const auto sheet = vault.add_attachment("budget.csv", "text/csv", testing::bytes_of("a,b\n"));
  const auto plan = vault.add_note("---\ntitle: Plan\nfolder: Work/Projects\nupdated: 2026-11-20T17:05:00Z\n"
                                   "---\n![[att:" + sheet + "]]\n");
  vault.add_snapshot(common::format_uuid(plan) + "__" + common::format_uuid(vault.next_note_id()) + ".kov",
                     plan, "old text");
  vault.add_file("snapshots/broken__x.kov", "not a blob");
  vault.set_prefs_json(testing::VaultBuilder::prefs_with_folders({"Archive/2025"}));
  ExportRun run;
  vault.write(run.vault);
  const auto trace_file = run.tmp.path() / "trace";
  const auto r = testing::run_process(
      strace,
      {"-f", "-qq", "-y", "-s", "256", "-o", trace_file.string(), "-e",
       "trace=openat,mkdirat,write,pwrite64,utimensat,fchmod,rename,renameat,renameat2,unlinkat,"
       "symlinkat,linkat,syncfs,fsync,fdatasync",
       KOVA_DECRYPT_BINARY, "--history", run.vault.string(), run.dest.string()},
      {.stdin_data = kPassword});
  if (contains(r.err, "PTRACE") || contains(r.err, "ptrace"))
    GTEST_SKIP() << "strace cannot trace here: " << r.err;
  ASSERT_EQ(r.status, 1) << r.err;  // one snapshot did not decrypt
  ASSERT_TRUE(std::filesystem::exists(run.dest / "_FAILED.txt"));

  const auto lines = joined_calls(lines_of(test::read_text(trace_file)));
  const std::string parent = run.tmp.path().string();
  const std::string staging = parent + "/out.staging-";
  const std::string dest = run.dest.string();
  const auto in_tree = [&](std::string_view line) {
    return contains(line, "<" + staging) || contains(line, "<" + dest + "/") ||
           contains(line, "<" + dest + ">");
  };
  // Without a barrier, the first of the syncs in the tree stands for it.
  std::size_t barrier = lines.size(), rename = lines.size(), parent_sync = lines.size();
  std::size_t first_write = lines.size();
  int barriers = 0;
  std::set<std::string> created, synced;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    const std::string& line = lines[i];
    if (const std::string made = created_path(line); made.starts_with(staging) && rename == lines.size())
      created.insert(made);
    if (contains(line, "syncfs(")) {
      ++barriers;
      if (in_tree(line) && line.ends_with("= 0")) barrier = i;
    } else if (!common::platform::has_fs_barrier() && contains(line, "fsync(") && in_tree(line) &&
               rename == lines.size()) {
      barrier = std::min(barrier, i);
      synced.insert(path_after(line, "fsync("));
    } else if (contains(line, "renameat(") && contains(line, "<" + staging) &&
               contains(line, "\"out\")") && line.ends_with("= 0")) {
      rename = i;
    } else if (contains(line, "fsync(") && contains(line, "<" + parent + ">") && line.ends_with("= 0") &&
               i > rename && rename != lines.size()) {
      parent_sync = std::min(parent_sync, i);
    } else if (first_write == lines.size() && modifies(line) && in_tree(line)) {
      first_write = i;
    }
  }
  ASSERT_EQ(barriers, common::platform::has_fs_barrier() ? 1 : 0);
  ASSERT_LT(barrier, lines.size()) << "no barrier on the exported tree";
  ASSERT_LT(first_write, barrier);
  EXPECT_LT(barrier, rename) << "the barrier must come before the publishing rename";
  ASSERT_LT(rename, lines.size()) << "no publishing rename";
  EXPECT_LT(parent_sync, lines.size()) << "the parent must be synced after the rename";

  if (common::platform::has_fs_barrier()) {
    // The barrier's descriptor was opened before anything was written into the
    // directory, so that it reports every write-back error since.
    const std::string& barrier_line = lines[barrier];
    const std::size_t fd_at = barrier_line.find("syncfs(") + 7;
    const std::string fd = barrier_line.substr(fd_at, barrier_line.find('<', fd_at) - fd_at);
    std::size_t opened = lines.size();
    for (std::size_t i = 0; i < barrier; ++i) {
      if (contains(lines[i], "openat(") && contains(lines[i], "= " + fd + "<" + staging)) opened = i;
    }
    EXPECT_LT(opened, first_write);
  } else {
    // Every file and directory made in the tree, the staging directory itself
    // included, was synced before the rename.
    EXPECT_TRUE(std::ranges::any_of(created, [&](const std::string& path) {
      return path.find('/', staging.size()) == std::string::npos;
    })) << "the staging directory was not made";
    ASSERT_GT(created.size(), 10u);
    for (const auto& path : created) EXPECT_TRUE(synced.contains(path)) << "never synced: " << path;
  }

  // Every kind of entry is written before the barrier, and nothing after it
  // but the rename.
  for (const std::string_view what :
       {"\"Plan.md\", O_WRONLY|O_CREAT|O_EXCL", "utimensat(", "\"2025\", 0777", "\"budget.csv\", O_WRONLY",
        "\"broken__x.kov\", O_WRONLY", "\"_FAILED.txt\", O_WRONLY", "/_FAILED.txt>, \"The following"}) {
    bool seen = false;
    for (std::size_t i = 0; i < barrier && !seen; ++i) seen = contains(lines[i], what) && in_tree(lines[i]);
    EXPECT_TRUE(seen) << what;
  }
  for (std::size_t i = barrier + 1; i < lines.size(); ++i) {
    if (i != rename) {
      EXPECT_FALSE(modifies(lines[i]) && in_tree(lines[i])) << lines[i];
    }
  }
}

TEST(ExportDurability, AFailingBarrierPublishesNothing) {
  testing::VaultBuilder vault;
  vault.add_note("---\ntitle: Kept back\n---\nbody");
  ExportRun run;
  vault.write(run.vault);
  // A sanitized build checks that its runtime is loaded first; the shim only
  // replaces one function.
  const char* asan = std::getenv("ASAN_OPTIONS");
  run.result = test::run_tool(
      {run.vault.string(), run.dest.string()},
      {.stdin_data = kPassword,
       .env = {{"LD_PRELOAD", KOVA_FAIL_SYNC_SHIM},
               {"ASAN_OPTIONS", std::string(asan ? asan : "") + ":verify_asan_link_order=0"}}});
  EXPECT_EQ(run.result.status, 1);
  EXPECT_EQ(run.result.err, kUnlocked + kIoFailed +
                                test::reason("publishing " + test::staging_of(run.dest) + " as " +
                                                 run.dest.string(),
                                             "Input/output error (os error 5)"));
  EXPECT_EQ(run.result.out, "");
  EXPECT_EQ(run.siblings(), (std::vector<std::string>{"vault"}));
}

// As root: the export runs as one user into a directory everyone may write
// (no sticky bit), while a second user replaces the staging directory by a
// link to a folder of their own, in which "_FAILED.txt" links to a file of the
// exporting user.
TEST(ExportDurability, AnotherUserSwappingTheStagingDirectoryGetsNothing) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to run the two users";
  const char* setpriv = "/usr/bin/setpriv";
  if (::access(setpriv, X_OK) != 0) GTEST_SKIP() << "setpriv is not installed";
  constexpr uid_t kExporter = 54321;
  constexpr uid_t kOther = 54322;

  testing::VaultBuilder vault;
  for (int i = 0; i < 400; ++i) vault.add_note("---\ntitle: Secret " + std::to_string(i) + "\n---\nplaintext");
  vault.add_file("notes/" + common::format_uuid(vault.next_note_id()) + ".kov", "not a blob");

  bool swapped = false;
  for (int attempt = 0; attempt < 3 && !swapped; ++attempt) {
    testing::TempDir tmp;
    ::chmod(tmp.path().c_str(), 0755);
    const auto shared = tmp.path() / "shared";
    const auto other = tmp.path() / "other";
    const auto home = tmp.path() / "home";
    for (const auto& d : {shared, other, home}) std::filesystem::create_directory(d);
    ::chmod(shared.c_str(), 0777);
    ::chmod(other.c_str(), 0777);
    ASSERT_EQ(::chown(other.c_str(), kOther, kOther), 0);
    ASSERT_EQ(::chown(home.c_str(), kExporter, kExporter), 0);
    const auto rc = home / ".bashrc";
    std::ofstream(rc) << "keep";
    ASSERT_EQ(::chown(rc.c_str(), kExporter, kExporter), 0);
    std::filesystem::create_symlink(rc, other / "_FAILED.txt");
    ASSERT_EQ(::lchown((other / "_FAILED.txt").c_str(), kOther, kOther), 0);
    const auto vault_dir = tmp.path() / "vault";
    vault.write(vault_dir);
    for (const auto& e : std::filesystem::recursive_directory_iterator(vault_dir))
      ASSERT_EQ(::chown(e.path().c_str(), kExporter, kExporter), 0);
    ASSERT_EQ(::chown(vault_dir.c_str(), kExporter, kExporter), 0);

    // The other user, watching the shared directory. Only system calls after
    // fork: the test runner has threads.
    const std::string shared_text = shared.string(), other_text = other.string();
    int ready[2], report[2];
    ASSERT_EQ(::pipe2(ready, O_CLOEXEC), 0);
    ASSERT_EQ(::pipe2(report, O_CLOEXEC), 0);
    const pid_t attacker = ::fork();
    ASSERT_GE(attacker, 0);
    if (attacker == 0) {
      if (::syscall(SYS_setgroups, 0, nullptr) != 0 || ::syscall(SYS_setresgid, kOther, kOther, kOther) != 0 ||
          ::syscall(SYS_setresuid, kOther, kOther, kOther) != 0)
        ::_exit(2);
      const int dir = ::open(shared_text.c_str(), O_PATH | O_DIRECTORY);
      const int watch = ::inotify_init1(0);
      if (dir < 0 || watch < 0 || ::inotify_add_watch(watch, shared_text.c_str(), IN_CREATE) < 0) ::_exit(3);
      (void)!::write(ready[1], "r", 1);
      alignas(inotify_event) char buf[4096];
      for (bool done = false; !done;) {
        const ssize_t n = ::read(watch, buf, sizeof buf);
        if (n <= 0) ::_exit(4);
        for (ssize_t at = 0; at < n && !done;) {
          const auto* e = reinterpret_cast<const inotify_event*>(buf + at);
          at += static_cast<ssize_t>(sizeof(inotify_event) + e->len);
          if (e->len == 0 || std::strncmp(e->name, "out.staging-", 12) != 0) continue;
          char moved[300] = "moved-";
          std::strncat(moved, e->name, sizeof moved - 7);
          if (::renameat(dir, e->name, dir, moved) == 0 && ::symlinkat(other_text.c_str(), dir, e->name) == 0)
            (void)!::write(report[1], "s", 1);
          done = true;
        }
      }
      ::pause();
      ::_exit(0);
    }
    ::close(ready[1]);
    ::close(report[1]);
    char byte = 0;
    ASSERT_EQ(::read(ready[0], &byte, 1), 1);

    const auto r = testing::run_process(
        setpriv,
        {"--reuid=" + std::to_string(kExporter), "--regid=" + std::to_string(kExporter), "--clear-groups",
         KOVA_DECRYPT_BINARY, vault_dir.string(), (shared / "out").string()},
        {.stdin_data = kPassword});
    ::kill(attacker, SIGKILL);
    ::waitpid(attacker, nullptr, 0);
    ::fcntl(report[0], F_SETFL, O_NONBLOCK);
    swapped = ::read(report[0], &byte, 1) == 1;
    ::close(ready[0]);
    ::close(report[0]);
    if (!swapped) continue;  // the export was done before the other user acted

    EXPECT_EQ(r.status, 1);
    // Where the swap is caught depends on when it happened; the reason names
    // the staging directory and nothing inside it.
    const std::string reason_prefix = "kova-decrypt: reason: ";
    EXPECT_TRUE(r.err.starts_with(kUnlocked + kIoFailed + reason_prefix)) << r.err;
    EXPECT_NE(r.err.find(test::staging_of(shared / "out")), std::string::npos) << r.err;
    EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 3) << r.err;
    EXPECT_EQ(r.out, "");
    // The other user's folder holds only what they planted, the linked file is
    // unchanged, and nothing of the export is left in the shared directory.
    std::vector<std::string> in_other;
    for (const auto& e : std::filesystem::directory_iterator(other)) in_other.push_back(e.path().filename());
    EXPECT_EQ(in_other, std::vector<std::string>{"_FAILED.txt"});
    EXPECT_EQ(test::read_text(rc), "keep");
    // Nothing of theirs was moved onto the destination name either.
    std::error_code ec;
    EXPECT_EQ(std::filesystem::symlink_status(shared / "out", ec).type(),
              std::filesystem::file_type::not_found);
    for (const auto& e : std::filesystem::recursive_directory_iterator(shared)) {
      struct stat st {};
      ASSERT_EQ(::lstat(e.path().c_str(), &st), 0);
      EXPECT_FALSE(S_ISREG(st.st_mode)) << e.path();
      if (st.st_uid == kExporter) {
        EXPECT_EQ(st.st_mode & 077, 0u) << e.path();
      }
    }
  }
  EXPECT_TRUE(swapped) << "the other user never got to swap the staging directory";
}

}  // namespace
}  // namespace kova::decrypt
