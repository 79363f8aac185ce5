// Interrupting an export (Ctrl-C, kill, a closed terminal): the run writes
// the cancelled line, leaves no staging directory, no temporary directory
// and nothing at the destination, then dies by the signal it got, as a shell
// loop needs to stop. A staging directory that an earlier run left behind
// is named, never removed.

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <string>
#include <string_view>
#include <vector>

#include "export_fixture.hpp"
#include "spawn.hpp"
#include "vault_dir.hpp"

namespace kova::decrypt {
namespace {

using test::ExportRun;
using test::Gate;
using test::kUnlocked;
using test::kPipedPassword;

const std::string kCancelled = "kova-decrypt: export failed: export cancelled\n";
constexpr const char* kNoGate = "cannot watch file access here (fanotify), so the tool cannot be held";

std::vector<std::string> names_in(const std::filesystem::path& dir) {
  std::vector<std::string> names;
  for (const auto& e : std::filesystem::directory_iterator(dir))
    names.push_back(e.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

std::string embed(const std::string& id) { return "![[att:" + id + "]]"; }

enum class Held { Note, Attachment };

// Five notes, the first embedding three attachments.
struct GatedVault {
  testing::VaultBuilder builder;
  std::vector<std::string> attachments;
  std::vector<common::Uuid> notes;

  GatedVault() {
    for (const char* name : {"a.txt", "b.txt", "c.txt"})
      attachments.push_back(builder.add_attachment(name, "text/plain", testing::bytes_of(name)));
    notes.push_back(builder.add_note("---\ntitle: Embeds\n---\n" + embed(attachments[0]) +
                                     embed(attachments[1]) + embed(attachments[2])));
    for (int i = 1; i < 5; ++i) notes.push_back(builder.add_note("---\ntitle: Note " + std::to_string(i) + "\n---\nbody"));
  }
  // The file the tool is held at: a note in the middle, or an attachment
  // once every note is staged.
  [[nodiscard]] std::filesystem::path held_file(const std::filesystem::path& vault, Held at) const {
    if (at == Held::Note) return vault / "notes" / (common::format_uuid(notes[2]) + ".kov");
    return vault / "attachments" / attachments[1];
  }
};

TEST(Interrupt, MidExportCancelsAndLeavesNothingBehind) {
  struct Case {
    std::string label;
    Held at;
    std::vector<int> signals;
    bool dest_exists_empty;  // the empty directory must be there again afterwards
  };
  std::vector<Case> cases = {
      {"SIGINT during the notes", Held::Note, {SIGINT}, false},
      {"SIGTERM during the notes", Held::Note, {SIGTERM}, true},
      {"SIGHUP during the notes", Held::Note, {SIGHUP}, false},
      {"SIGINT during the attachments", Held::Attachment, {SIGINT}, true},
      {"SIGTERM during the attachments", Held::Attachment, {SIGTERM}, false},
      // The second must not cut the clean-up short.
      {"two signals in a row", Held::Attachment, {SIGINT, SIGTERM, SIGINT}, false},
  };
  // Every other signal that would end the process from outside: Ctrl-\, a
  // timer, a resource limit, kill.
  for (const int sig : {SIGQUIT, SIGUSR1, SIGUSR2, SIGALRM, SIGVTALRM, SIGPROF, SIGXCPU, SIGXFSZ,
                        SIGPWR, SIGIO, SIGRTMIN, SIGRTMAX})
    cases.push_back({"signal " + std::to_string(sig), Held::Note, {sig}, false});
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    GatedVault vault;
    ExportRun run;
    vault.builder.write(run.vault);
    if (c.dest_exists_empty) std::filesystem::create_directory(run.dest);
    Gate gate(vault.held_file(run.vault, c.at));
    if (!gate.available()) GTEST_SKIP() << kNoGate;

    testing::ChildProcess tool(KOVA_DECRYPT_BINARY, {run.vault.string(), run.dest.string()},
                               {.stdin_data = kPipedPassword});
    ASSERT_GT(tool.pid(), 0);
    ASSERT_TRUE(gate.reached()) << tool.err();
    const std::string staging = "out.staging-" + std::to_string(tool.pid()) + "-";
    EXPECT_TRUE(std::ranges::any_of(names_in(run.tmp.path()), [&](const std::string& name) {
      return name.starts_with(staging);
    }));
    for (const int sig : c.signals) tool.signal(sig);
    gate.release();
    const auto r = tool.wait(test::kPatience);

    // Signals sent together may arrive in any order; the first one wins.
    EXPECT_NE(std::ranges::find(c.signals, r.signal), c.signals.end()) << "status " << r.status;
    EXPECT_EQ(r.err, kUnlocked + kCancelled);
    EXPECT_EQ(r.out, "");
    const std::vector<std::string> left =
        c.dest_exists_empty ? std::vector<std::string>{"out", "vault"} : std::vector<std::string>{"vault"};
    EXPECT_EQ(run.siblings(), left);
    if (c.dest_exists_empty) {
      EXPECT_TRUE(std::filesystem::is_empty(run.dest));
    }
  }
}

// Parents of the destination that the run created go again on cancel.
TEST(Interrupt, CreatedParentsAreRemovedOnCancel) {
  GatedVault vault;
  ExportRun run;
  vault.builder.write(run.vault);
  Gate gate(vault.held_file(run.vault, Held::Note));
  if (!gate.available()) GTEST_SKIP() << kNoGate;
  const auto dest = run.tmp.path() / "new" / "deeper" / "out";
  testing::ChildProcess tool(KOVA_DECRYPT_BINARY, {run.vault.string(), dest.string()},
                             {.stdin_data = kPipedPassword});
  ASSERT_TRUE(gate.reached()) << tool.err();
  tool.signal(SIGINT);
  gate.release();
  const auto r = tool.wait(test::kPatience);
  EXPECT_EQ(r.signal, SIGINT);
  EXPECT_EQ(r.err, kUnlocked + kCancelled);
  EXPECT_EQ(run.siblings(), std::vector<std::string>{"vault"});
}

// Started under nohup, the tool must not turn a hang-up into a cancel.
TEST(Interrupt, SignalIgnoredAtStartStaysIgnored) {
  GatedVault vault;
  ExportRun run;
  vault.builder.write(run.vault);
  Gate gate(vault.held_file(run.vault, Held::Note));
  if (!gate.available()) GTEST_SKIP() << kNoGate;
  testing::ChildProcess tool(KOVA_DECRYPT_BINARY, {run.vault.string(), run.dest.string()},
                             {.stdin_data = kPipedPassword, .ignored_signals = {SIGHUP}});
  ASSERT_TRUE(gate.reached()) << tool.err();
  tool.signal(SIGHUP);
  gate.release();
  const auto r = tool.wait(test::kPatience);
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.err, kUnlocked + test::summary(5, 3, 0, 0, 0, 0));
  EXPECT_EQ(r.out, run.closing());
}

// Key derivation cannot stop half-way: the signal is honoured right after
// it. The window is the derivation itself (256 MiB, two passes), which a
// loaded machine could in principle miss; then the export must simply
// complete. Either way nothing temporary is left.
TEST(Interrupt, DuringKeyDerivationCancelsOnceItEnds) {
  auto kdf = testing::small_kdf_params();
  kdf.memory_kib = 256 * 1024;
  kdf.iterations = 2;
  testing::VaultBuilder builder({.kdf = kdf});
  builder.add_note("---\ntitle: One\n---\nbody");
  ExportRun dir_run;
  builder.write(dir_run.vault);

  struct Case {
    const char* label;
    bool container;
    int sig;
  };
  for (const Case& c : {Case{"vault directory, SIGINT", false, SIGINT},
                        Case{"backup container, SIGTERM", true, SIGTERM}}) {
    SCOPED_TRACE(c.label);
    ExportRun run;
    auto source = dir_run.vault;
    const auto temp = run.tmp.path() / "tmp";
    std::filesystem::create_directory(temp);
    if (c.container) {
      source = run.tmp.path() / "vault.kova-backup";
      ASSERT_TRUE(testing::write_container_file(source, test::container_members(dir_run.vault)));
    }
    testing::ChildProcess tool(KOVA_DECRYPT_BINARY, {source.string(), run.dest.string()},
                               {.stdin_data = kPipedPassword, .env = {{"TMPDIR", temp.string()}}});
    ASSERT_TRUE(tool.wait_for_err("Deriving", test::kPatience)) << tool.err();
    tool.signal(c.sig);
    const auto r = tool.wait(test::kPatience);

    if (r.signal == 0) {
      EXPECT_EQ(r.status, 0);
      std::cerr << "note: the derivation ended before the signal arrived\n";
      EXPECT_EQ(r.err, kUnlocked + test::summary(1, 0, 0, 0, 0, 0));
      EXPECT_TRUE(std::filesystem::is_regular_file(run.dest / "One.md"));
    } else {
      EXPECT_EQ(r.signal, c.sig);
      EXPECT_EQ(r.err, kUnlocked + kCancelled);
      EXPECT_EQ(r.out, "");
      EXPECT_FALSE(std::filesystem::exists(run.dest));
    }
    std::vector<std::string> expected{"tmp"};
    if (r.status == 0) expected.insert(expected.begin(), "out");
    if (c.container) expected.push_back("vault.kova-backup");
    EXPECT_EQ(names_in(run.tmp.path()), expected);
    EXPECT_TRUE(std::filesystem::is_empty(temp));
  }
}

// A pid that no process holds now: a child that has come and gone.
pid_t finished_pid() {
  const pid_t pid = ::fork();
  if (pid == 0) ::_exit(0);
  ::waitpid(pid, nullptr, 0);
  return pid;
}

std::string left_warning(const std::filesystem::path& dir) {
  return "kova-decrypt: warning: " + dir.string() +
         " was left by an interrupted export and may hold plaintext; "
         "delete it once nothing in it is needed\n";
}

TEST(Interrupt, StagingLeftByADeadRunIsNamedAndKept) {
  testing::VaultBuilder builder;
  builder.add_note("---\ntitle: One\n---\nbody");
  ExportRun run;
  const std::string dead = std::to_string(finished_pid());
  // Both the older name and the one with a random part.
  const auto stale = run.tmp.path() / ("out.staging-" + dead);
  const auto stale_random = run.tmp.path() / ("out.staging-" + dead + "-0badf00d");
  // Another export that is still running is none of our business, and so is
  // a name whose long tail would cut "out" short: no run writes such a tail.
  const auto live = run.tmp.path() / ("out.staging-" + std::to_string(::getpid()) + "-0badf00d");
  const std::string cut_short = ".staging-" + dead + "-";
  const auto other = run.tmp.path() / (cut_short + std::string(255 - cut_short.size(), 'a'));
  for (const auto& dir : {stale, stale_random, live, other}) {
    std::filesystem::create_directory(dir);
    std::ofstream(dir / "Note.md") << "plaintext";
  }
  run.run(builder);
  EXPECT_EQ(run.result.status, 0);
  EXPECT_EQ(run.result.err, left_warning(stale) + left_warning(stale_random) + kUnlocked +
                                test::summary(1, 0, 0, 0, 0, 0));
  EXPECT_EQ(test::read_text(stale / "Note.md"), "plaintext");
  EXPECT_TRUE(std::filesystem::exists(live / "Note.md"));
  EXPECT_TRUE(std::filesystem::exists(other / "Note.md"));
}

// A destination name near the 255-byte limit leaves no room for the staging
// suffix: the staging directory takes the name cut at a character boundary,
// and what an earlier run left under that cut name is found all the same.
TEST(Interrupt, StagingForALongDestinationNameIsCutAndFound) {
  testing::VaultBuilder builder;
  builder.add_note("---\ntitle: One\n---\nbody");
  const auto repeated = [](std::string_view unit, int n) {
    std::string s;
    for (int i = 0; i < n; ++i) s += unit;
    return s;
  };
  for (const auto& name : {repeated("\u754c", 80), repeated("\U0001F600", 60),
                           std::string(255, 'a')}) {
    SCOPED_TRACE(name.size());
    ExportRun run;
    run.dest = run.tmp.path() / name;
    const std::string suffix = ".staging-" + std::to_string(finished_pid()) + "-0badf00d";
    std::string stem = name;
    while (stem.size() + suffix.size() > 255) {
      while ((static_cast<unsigned char>(stem.back()) & 0xC0) == 0x80) stem.pop_back();
      stem.pop_back();
    }
    const auto stale = run.tmp.path() / (stem + suffix);
    std::filesystem::create_directory(stale);
    run.run(builder);
    EXPECT_EQ(run.result.status, 0);
    EXPECT_EQ(run.result.err,
              left_warning(stale) + kUnlocked + test::summary(1, 0, 0, 0, 0, 0));
    EXPECT_TRUE(std::filesystem::is_regular_file(run.dest / "One.md"));
    auto expected = std::vector<std::string>{name, stale.filename().string(), "vault"};
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(names_in(run.tmp.path()), expected);
  }
}

// Run in a fresh process-id namespace, as in a container, the tool is process
// 1 every time: what a killed process 1 left carries the id of the live one.
TEST(Interrupt, StagingLeftUnderTheSameProcessIdIsNamedAndKept) {
  testing::VaultBuilder builder;
  builder.add_note("---\ntitle: One\n---\nbody");
  ExportRun run;
  builder.write(run.vault);
  const auto older = run.tmp.path() / "out.staging-1";
  const auto newer = run.tmp.path() / "out.staging-1-0badf00d";
  for (const auto& dir : {older, newer}) std::filesystem::create_directory(dir);
  const auto r = testing::run_process(
      "/usr/bin/unshare", {"--pid", "--fork", "--kill-child", KOVA_DECRYPT_BINARY,
                           run.vault.string(), run.dest.string()},
      {.stdin_data = kPipedPassword});
  if (r.err.starts_with("unshare:")) GTEST_SKIP() << "no process-id namespace here: " << r.err;
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.err, left_warning(older) + left_warning(newer) + kUnlocked +
                       test::summary(1, 0, 0, 0, 0, 0));
  EXPECT_TRUE(std::filesystem::is_regular_file(run.dest / "One.md"));
  EXPECT_EQ(names_in(run.tmp.path()),
            (std::vector<std::string>{"out", "out.staging-1", "out.staging-1-0badf00d", "vault"}));
}

}  // namespace
}  // namespace kova::decrypt
