// Progress when standard error is a terminal: a line rewritten in place
// while snapshots, notes and attachments are exported, erased before the
// summary or a failure line. Without the status line, what the terminal got
// is exactly what a pipe gets (the other end-to-end tests hold that output
// byte for byte).

#include <fcntl.h>
#include <stdlib.h>
#include <termios.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <regex>
#include <string>
#include <vector>

#include "export_fixture.hpp"
#include "spawn.hpp"

namespace kova::decrypt {
namespace {

using test::ExportRun;
using test::kUnlocked;

// A pseudo-terminal in raw mode, so the test sees the bytes the tool wrote.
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
const std::regex kStatus(R"(\r(kova-decrypt: (snapshots|notes|attachments) \d+/\d+)?\x1b\[K)");

std::string without_status(const std::string& shown) {
  return std::regex_replace(shown, kStatus, "");
}

std::vector<std::string> status_lines(const std::string& shown) {
  std::vector<std::string> lines;
  for (auto it = std::sregex_iterator(shown.begin(), shown.end(), kStatus);
       it != std::sregex_iterator(); ++it) {
    lines.push_back((*it)[1].str());
  }
  return lines;
}

// The status lines whose count is complete ("n/n").
std::vector<std::string> phase_ends(const std::vector<std::string>& lines) {
  static const std::regex complete(R"(kova-decrypt: \w+ (\d+)/\1)");
  std::vector<std::string> ends;
  for (const auto& l : lines) {
    if (std::regex_match(l, complete)) ends.push_back(l);
  }
  return ends;
}

std::string embed(const std::string& id) { return "![[att:" + id + "]]"; }

TEST(ProgressOnTerminal, ShownWhileExportingAndErasedBeforeTheLastLines) {
  struct Case {
    const char* label;
    std::function<void(const std::filesystem::path& vault, const std::string& attachment)> spoil;
    std::string last_lines;  // after the status line is erased
    std::vector<std::string> finals;  // the last count of each phase, in order
  };
  const std::vector<Case> cases = {
      {"complete export", nullptr, test::summary(3, 2, 0, 0, 2, 0),
       {"kova-decrypt: snapshots 2/2", "kova-decrypt: notes 3/3",
        "kova-decrypt: attachments 2/2"}},
      {"failed export",
       [](const auto& vault, const auto& id) { std::filesystem::remove(vault / "attachments" / id); },
       "kova-decrypt: export failed: a referenced attachment is missing\n",
       {"kova-decrypt: snapshots 2/2", "kova-decrypt: notes 3/3"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    auto pty = open_raw_pty();
    if (!pty) GTEST_SKIP() << "no pseudo-terminal available here";
    testing::VaultBuilder vault;
    const auto first = vault.add_attachment("a.txt", "text/plain", testing::bytes_of("A"));
    const auto second = vault.add_attachment("b.txt", "text/plain", testing::bytes_of("B"));
    const auto note = vault.add_note("---\ntitle: One\n---\n" + embed(first) + embed(second));
    vault.add_note("---\ntitle: Two\n---\n");
    vault.add_note("---\ntitle: Three\n---\n");
    for (int i = 0; i < 2; ++i) {
      vault.add_snapshot(common::format_uuid(note) + "__" +
                             common::format_uuid(vault.next_note_id()) + ".kov",
                         note, "old " + std::to_string(i));
    }
    ExportRun run;
    vault.write(run.vault);
    if (c.spoil) c.spoil(run.vault, second);

    test::Spawned tool({"--history", run.vault.string(), run.dest.string()},
                       {.stdin_data = std::string(testing::kTestPassword) + "\n",
                        .stderr_fd = pty->slave.get(),
                        .stderr_reader = pty->master.get()});
    const auto r = tool.finish();

    EXPECT_EQ(without_status(r.err), kUnlocked + c.last_lines);
    const auto lines = status_lines(r.err);
    ASSERT_FALSE(lines.empty()) << r.err;
    EXPECT_EQ(lines.back(), "") << "the status line must be erased last";
    // The erase comes right before the closing lines, with nothing drawn after it.
    EXPECT_TRUE(r.err.ends_with("\r\x1b[K" + c.last_lines)) << r.err;
    EXPECT_EQ(phase_ends(lines), c.finals);
    EXPECT_EQ(r.out, c.spoil ? "" : run.closing());
  }
}

}  // namespace
}  // namespace kova::decrypt
