// Progress when standard error is a terminal: a line rewritten in place
// while a container is verified and snapshots, notes and attachments are
// exported, never wider than the terminal, erased before the summary or a
// failure line. Without the status line, what the terminal got
// is exactly what a pipe gets (the other end-to-end tests hold that output
// byte for byte).

#include <fcntl.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <optional>
#include <charconv>
#include <string>
#include <vector>

#include "export_fixture.hpp"
#include "spawn.hpp"

namespace kova::decrypt {
namespace {

using test::ExportRun;
using test::kUnlocked;

// A pseudo-terminal in raw mode, so the test sees the bytes the tool wrote.
// Once the tool is started on the slave the test lets go of it: when the tool
// is gone, reading the master then ends after the last byte, where a slave
// still open would leave the test waiting for the terminal to go quiet, a
// wait a loaded machine can outlast.
struct RawPty {
  common::UniqueFd master;
  common::UniqueFd slave;
};

std::optional<RawPty> open_raw_pty() {
  common::UniqueFd master(::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC));
  if (master.get() < 0 || ::grantpt(master.get()) != 0 || ::unlockpt(master.get()) != 0)
    return std::nullopt;
  char name[256];
  if (::ptsname_r(master.get(), name, sizeof name) != 0) return std::nullopt;
  common::UniqueFd slave(::open(name, O_RDWR | O_NOCTTY | O_CLOEXEC));
  if (slave.get() < 0) return std::nullopt;
  termios mode{};
  if (::tcgetattr(slave.get(), &mode) != 0) return std::nullopt;
  ::cfmakeraw(&mode);
  if (::tcsetattr(slave.get(), TCSANOW, &mode) != 0) return std::nullopt;
  ::fcntl(master.get(), F_SETFL, O_NONBLOCK);
  return RawPty{std::move(master), std::move(slave)};
}

// Drawing ("\r" line "\x1b[K") and erasing ("\r\x1b[K") of the status line.
// (No std::regex: g++ 12 warns inside it in the sanitizer build.)
struct Drawing {
  std::size_t at = 0, size = 0;
  std::string line;  // empty for an erase
};

std::vector<Drawing> drawings(const std::string& shown) {
  constexpr std::string_view kClear = "\x1b[K";
  std::vector<Drawing> found;
  for (std::size_t at = shown.find('\r'); at != std::string::npos; at = shown.find('\r', at + 1)) {
    const std::size_t end = shown.find(kClear, at + 1);
    if (end == std::string::npos) break;
    std::string line = shown.substr(at + 1, end - at - 1);
    if (line.find_first_of("\r\n\x1b") != std::string::npos) continue;
    found.push_back({at, end + kClear.size() - at, std::move(line)});
  }
  return found;
}

std::string without_status(const std::string& shown) {
  std::string rest;
  std::size_t from = 0;
  for (const auto& d : drawings(shown)) {
    rest += shown.substr(from, d.at - from);
    from = d.at + d.size;
  }
  return rest + shown.substr(from);
}

std::vector<std::string> status_lines(const std::string& shown) {
  std::vector<std::string> lines;
  for (auto& d : drawings(shown)) lines.push_back(std::move(d.line));
  return lines;
}

// "kova-decrypt: {phase} {done}/{total}" for the export's phases, else nothing.
struct Count {
  std::string phase;
  unsigned long done = 0, total = 0;
};

std::optional<Count> parse_count(std::string_view line) {
  constexpr std::string_view kName = "kova-decrypt: ";
  if (!line.starts_with(kName)) return std::nullopt;
  line.remove_prefix(kName.size());
  const auto space = line.find(' ');
  const auto slash = line.find('/');
  if (space == std::string_view::npos || slash == std::string_view::npos || slash < space)
    return std::nullopt;
  const auto number = [](std::string_view digits, unsigned long& value) {
    const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
    return !digits.empty() && ec == std::errc{} && end == digits.data() + digits.size();
  };
  Count c{std::string(line.substr(0, space))};
  if (c.phase != "snapshots" && c.phase != "notes" && c.phase != "attachments") return std::nullopt;
  if (!number(line.substr(space + 1, slash - space - 1), c.done) ||
      !number(line.substr(slash + 1), c.total))
    return std::nullopt;
  return c;
}

// The status lines whose count is complete ("n/n").
std::vector<std::string> phase_ends(const std::vector<std::string>& lines) {
  std::vector<std::string> ends;
  for (const auto& l : lines) {
    if (const auto c = parse_count(l); c && c->done == c->total) ends.push_back(l);
  }
  return ends;
}

std::string embed(const std::string& id) { return "![[att:" + id + "]]"; }

// Three notes, the first embedding two attachments and with two snapshots.
struct SmallVault {
  testing::VaultBuilder builder;
  std::string second_attachment;
  common::Uuid first_note{};

  SmallVault() {
    const auto first = builder.add_attachment("a.txt", "text/plain", testing::bytes_of("A"));
    second_attachment = builder.add_attachment("b.txt", "text/plain", testing::bytes_of("B"));
    first_note = builder.add_note("---\ntitle: One\n---\n" + embed(first) + embed(second_attachment));
    builder.add_note("---\ntitle: Two\n---\n");
    builder.add_note("---\ntitle: Three\n---\n");
    for (int i = 0; i < 2; ++i) {
      builder.add_snapshot(common::format_uuid(first_note) + "__" +
                               common::format_uuid(builder.next_note_id()) + ".kov",
                           first_note, "old " + std::to_string(i));
    }
  }
};

std::size_t columns(std::string_view line) {
  std::size_t n = 0;
  for (const char c : line) n += (static_cast<unsigned char>(c) & 0xC0) != 0x80;
  return n;
}

TEST(ProgressOnTerminal, ShownWhileExportingAndErasedBeforeTheLastLines) {
  struct Case {
    const char* label;
    std::function<void(const std::filesystem::path& vault, const std::string& attachment)> spoil;
    std::string last_lines;  // after the status line is erased
    std::vector<std::string> finals;  // the last count of each phase, in order
    std::string last_drawn;           // before the erase
  };
  const std::vector<Case> cases = {
      {"complete export", nullptr, test::summary(3, 2, 0, 0, 2, 0),
       {"kova-decrypt: snapshots 2/2", "kova-decrypt: notes 3/3",
        "kova-decrypt: attachments 2/2"},
       "kova-decrypt: making the export durable\u2026"},
      {"an attachment missing",
       [](const auto& vault, const auto& id) { std::filesystem::remove(vault / "attachments" / id); },
       test::summary(3, 1, 0, 0, 2, 1) +
           "kova-decrypt: 1 item(s) could not be decrypted; see _undecodable/ and _FAILED.txt\n"
           "kova-decrypt: reason: 1 of them never reached decryption (refused or not readable); "
           "_FAILED.txt says why for each\n",
       {"kova-decrypt: snapshots 2/2", "kova-decrypt: notes 3/3",
        "kova-decrypt: attachments 2/2"},
       "kova-decrypt: making the export durable\u2026"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    auto pty = open_raw_pty();
    if (!pty) GTEST_SKIP() << "no pseudo-terminal available here";
    SmallVault vault;
    ExportRun run;
    vault.builder.write(run.vault);
    if (c.spoil) c.spoil(run.vault, vault.second_attachment);

    testing::ChildProcess tool(KOVA_DECRYPT_BINARY,
                               {"--history", run.vault.string(), run.dest.string()},
                               {.stdin_data = test::kPipedPassword,
                                .stderr_fd = pty->slave.get(),
                                .stderr_reader = pty->master.get()});
    pty->slave = common::UniqueFd();
    const auto r = tool.wait(test::kPatience);

    EXPECT_EQ(without_status(r.err), kUnlocked + c.last_lines);
    const auto lines = status_lines(r.err);
    ASSERT_FALSE(lines.empty()) << r.err;
    for (const auto& l : lines) EXPECT_TRUE(l.empty() || parse_count(l) || l == c.last_drawn) << l;
    EXPECT_EQ(lines.back(), "") << "the status line must be erased last";
    ASSERT_GE(lines.size(), 2u);
    EXPECT_EQ(lines[lines.size() - 2], c.last_drawn);
    // The erase comes right before the closing lines, with nothing drawn after it.
    EXPECT_TRUE(r.err.ends_with("\r\x1b[K" + c.last_lines)) << r.err;
    EXPECT_EQ(phase_ends(lines), c.finals);
    EXPECT_EQ(r.out, run.closing());
  }
}

// On a narrow terminal a line that wraps fills the screen with fragments.
TEST(ProgressOnTerminal, NeverWiderThanTheTerminal) {
  auto pty = open_raw_pty();
  if (!pty) GTEST_SKIP() << "no pseudo-terminal available here";
  const winsize narrow{.ws_row = 24, .ws_col = 30, .ws_xpixel = 0, .ws_ypixel = 0};
  ASSERT_EQ(::ioctl(pty->slave.get(), TIOCSWINSZ, &narrow), 0);
  SmallVault vault;
  ExportRun run;
  vault.builder.write(run.vault);
  const auto backup = run.tmp.path() / "vault.kova-backup";
  ASSERT_TRUE(testing::write_container_file(backup, test::container_members(run.vault)));

  testing::ChildProcess tool(KOVA_DECRYPT_BINARY, {"--history", backup.string(), run.dest.string()},
                             {.stdin_data = test::kPipedPassword,
                              .stderr_fd = pty->slave.get(),
                              .stderr_reader = pty->master.get()});
  pty->slave = common::UniqueFd();
  const auto r = tool.wait(test::kPatience);
  EXPECT_EQ(r.out, run.closing());
  const auto lines = status_lines(r.err);
  for (const auto& line : lines) EXPECT_LT(columns(line), 30u) << line;
  // A line that fits keeps the tool's name; a longer one gives it up first.
  EXPECT_NE(std::ranges::find(lines, "kova-decrypt: attachments 2/2"), lines.end()) << r.err;
  EXPECT_NE(std::ranges::find(lines, "verifying the container 100%"), lines.end()) << r.err;
}

// An interruption is acknowledged on the status line at once, and the line
// stays so while the staging directory is removed.
TEST(ProgressOnTerminal, InterruptionIsAcknowledgedBeforeTheCleanUp) {
  auto pty = open_raw_pty();
  if (!pty) GTEST_SKIP() << "no pseudo-terminal available here";
  SmallVault vault;
  ExportRun run;
  vault.builder.write(run.vault);
  test::Gate gate(run.vault / "notes" / (common::format_uuid(vault.first_note) + ".kov"));
  if (!gate.available())
    GTEST_SKIP() << "cannot watch file access here (fanotify), so the tool cannot be held";
  testing::ChildProcess tool(KOVA_DECRYPT_BINARY, {run.vault.string(), run.dest.string()},
                             {.stdin_data = test::kPipedPassword,
                              .stderr_fd = pty->slave.get(),
                              .stderr_reader = pty->master.get()});
  pty->slave = common::UniqueFd();
  ASSERT_TRUE(gate.reached()) << tool.err();
  tool.signal(SIGINT);
  gate.release();
  const auto r = tool.wait(test::kPatience);
  EXPECT_EQ(r.signal, SIGINT);
  EXPECT_TRUE(r.err.ends_with("\rkova-decrypt: interrupted, cleaning up\u2026\x1b[K\r\x1b[K"
                              "kova-decrypt: export failed: export cancelled\n"))
      << r.err;
}

// The key derivation cannot stop half-way; a Ctrl-C during it is answered on
// the terminal at once, and the run stops as soon as it ends.
TEST(ProgressOnTerminal, InterruptionDuringTheKeyDerivationIsAcknowledgedAtOnce) {
  auto pty = open_raw_pty();
  if (!pty) GTEST_SKIP() << "no pseudo-terminal available here";
  // Slow enough that the signal lands inside the derivation.
  testing::VaultBuilder vault(
      {.kdf = {.memory_kib = 128 * 1024, .iterations = 4, .parallelism = 1, .version = 0x13}});
  vault.add_note("---\ntitle: One\n---\n");
  ExportRun run;
  vault.write(run.vault);
  testing::ChildProcess tool(KOVA_DECRYPT_BINARY, {run.vault.string(), run.dest.string()},
                             {.stdin_data = test::kPipedPassword,
                              .stderr_fd = pty->slave.get(),
                              .stderr_reader = pty->master.get()});
  pty->slave = common::UniqueFd();
  const std::string deriving = "Deriving the vault key (Argon2id, ~1-3 s)... ";
  ASSERT_TRUE(tool.wait_for_err(deriving, test::kPatience)) << tool.err();
  tool.signal(SIGINT);
  const auto r = tool.wait(test::kPatience);
  EXPECT_EQ(r.signal, SIGINT);
  EXPECT_EQ(r.err, deriving + "\r" + deriving + "stopping after the key derivation\u2026\x1b[K\n"
                       "kova-decrypt: export failed: export cancelled\n");
  EXPECT_FALSE(std::filesystem::exists(run.dest));
}

// Under a process limit (RLIMIT_NPROC, a cgroup's pids.max) no thread can be
// started: the key derivation, which a terminal would watch from a thread of
// its own, runs on the main one, and so does everything the export would
// share out (enough notes that syncing them file by file, where syncfs is not
// used, would take helpers).
TEST(ProgressOnTerminal, WithoutThreadsTheExportStillRuns) {
  if (!testing::threads_can_be_refused()) GTEST_SKIP() << "threads cannot be refused here (seccomp)";
  auto pty = open_raw_pty();
  if (!pty) GTEST_SKIP() << "no pseudo-terminal available here";
  testing::VaultBuilder vault(
      {.kdf = {.memory_kib = 8192, .iterations = 1, .parallelism = 4, .version = 0x13}});
  constexpr int kNotes = 80;
  for (int i = 0; i < kNotes; ++i) vault.add_note("---\ntitle: Note " + std::to_string(i) + "\n---\n");
  ExportRun run;
  vault.write(run.vault);
  testing::ChildProcess tool(KOVA_DECRYPT_BINARY, {run.vault.string(), run.dest.string()},
                             {.stdin_data = test::kPipedPassword,
                              .stderr_fd = pty->slave.get(),
                              .stderr_reader = pty->master.get(),
                              .refuse_threads = true});
  pty->slave = common::UniqueFd();
  const auto r = tool.wait(test::kPatience);
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_TRUE(r.err.starts_with(kUnlocked)) << r.err;
  const auto tree = run.tree();
  EXPECT_EQ(std::count_if(tree.begin(), tree.end(),
                          [](const auto& entry) { return entry.first.ends_with(".md"); }),
            kNotes);
}

}  // namespace
}  // namespace kova::decrypt
