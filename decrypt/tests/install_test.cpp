// Installing the tool: the binary in bin, its man page in share/man/man1,
// the README, copyright and changelog in share/doc/kova-decrypt,
// a page that the man tools render without a warning, and shell completions
// where each shell looks for them.

#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "cli.hpp"
#include "kova/testing/process.hpp"

namespace kova::decrypt {
namespace {

const std::filesystem::path kBuiltPage = std::filesystem::path(KOVA_BINARY_DIR) / "doc/kova-decrypt.1";

std::optional<std::filesystem::path> on_path(std::string_view program) {
  const char* path = std::getenv("PATH");
  std::string_view dirs = path != nullptr ? path : "/usr/bin:/bin";
  while (!dirs.empty()) {
    const auto colon = dirs.find(':');
    const auto candidate = std::filesystem::path(dirs.substr(0, colon)) / program;
    if (::access(candidate.c_str(), X_OK) == 0) return candidate;
    dirs.remove_prefix(colon == std::string_view::npos ? dirs.size() : colon + 1);
  }
  return std::nullopt;
}

TEST(Install, PutsTheToolInBinAndItsManPageInSectionOne) {
  testing::TempDir prefix;
  const auto r = testing::run_process(
      KOVA_CMAKE_COMMAND, {"--install", KOVA_BINARY_DIR, "--prefix", prefix.path().string()});
  ASSERT_EQ(r.status, 0) << r.out << r.err;

  const auto tool = prefix.path() / "bin/kova-decrypt";
  ASSERT_EQ(::access(tool.c_str(), X_OK), 0);
  const auto help = testing::run_process(tool, {"--help"});
  EXPECT_EQ(help.status, 0);
  EXPECT_EQ(help.out, test::usage_text() + "\n");

  // Compressed without a name or a time inside, so the same sources give the same bytes.
  const auto gz = prefix.path() / "share/man/man1/kova-decrypt.1.gz";
  const auto unzipped = testing::run_process("/bin/gzip", {"-dc", gz.string()});
  ASSERT_EQ(unzipped.status, 0) << unzipped.err;
  const auto page = unzipped.out;
  EXPECT_EQ(page, test::read_text(kBuiltPage));
  const std::string header = test::read_text(gz).substr(0, 8);
  EXPECT_EQ(header[3] & 0x08, 0) << "a file name is stored";
  EXPECT_EQ(header.substr(4), std::string(4, '\0')) << "a time is stored";
  for (const char* doc : {"README.md", "copyright", "changelog.gz"}) {
    EXPECT_TRUE(std::filesystem::is_regular_file(prefix.path() / "share/doc/kova-decrypt" / doc)) << doc;
  }
  // Dated and versioned at configure time: no placeholder survives.
  // Every digit as '#' (no std::regex: g++ 12 warns inside it in the sanitizer build).
  std::string shape = page.substr(0, page.find('\n'));
  std::ranges::replace_if(shape, [](char c) { return c >= '0' && c <= '9'; }, '#');
  const std::string_view head = R"(.TH KOVA\-DECRYPT # "####-##-##" "kova\-decrypt )";
  ASSERT_TRUE(shape.starts_with(head)) << shape;
  std::string version = shape.substr(head.size(), shape.find('"', head.size()) - head.size());
  const auto both_digits = [](char a, char b) { return a == '#' && b == '#'; };
  version.erase(std::unique(version.begin(), version.end(), both_digits), version.end());
  EXPECT_EQ(version, "#.#.#") << shape;
  EXPECT_EQ(page.find('@'), std::string::npos);
}

TEST(ManPage, RendersWithoutWarnings) {
  const auto groff = on_path("groff");
  const auto man = on_path("man");
  if (!groff || !man) GTEST_SKIP() << "groff or man is not installed (scripts/install-deps)";

  const auto lint = testing::run_process(*groff, {"-ww", "-z", "-man", kBuiltPage.string()});
  EXPECT_EQ(lint.status, 0);
  EXPECT_EQ(lint.err, "");

  const auto shown = testing::run_process(
      *man, {"--warnings", "-l", kBuiltPage.string()},
      {.env = {{"LC_ALL", "C"}, {"MANWIDTH", "80"}, {"MANPAGER", "cat"}, {"PAGER", "cat"}}});
  EXPECT_EQ(shown.status, 0);
  EXPECT_EQ(shown.err, "");
  for (const char* section : {"NAME", "SYNOPSIS", "THE CREDENTIAL", "OUTPUT", "EXIT STATUS",
                              "SIGNALS", "EXAMPLES"}) {
    EXPECT_NE(shown.out.find(std::string("\n") + section + "\n"), std::string::npos) << section;
  }
  for (const char* term : {"_trash/", "attachments/", "snapshots/", "_undecodable/", "_FAILED.txt",
                           "--recovery", "--history", ".kova-backup"}) {
    EXPECT_NE(shown.out.find(term), std::string::npos) << term;
  }
}

// What bash offers after "kova-decrypt <words> <cur>", in the directory cwd,
// with the installed completion sourced as bash-completion would.
std::string bash_completes(const std::filesystem::path& script, const std::string& words,
                           const std::filesystem::path& cwd) {
  const std::string program = "source \"$1\"; complete -p kova-decrypt >/dev/null || exit 3; "
                              "COMP_WORDS=(kova-decrypt " + words + "); COMP_CWORD=$((${#COMP_WORDS[@]} - 1)); "
                              "_kova_decrypt; printf '%s\\n' \"${COMPREPLY[@]}\" | sort";
  // sort orders by the locale, and ours must not depend on who runs the test.
  const auto r = testing::run_process("/bin/bash", {"-c", program, "bash", script.string()},
                                      {.cwd = cwd, .env = {{"LC_ALL", "C"}}});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.err, "");
  return r.out;
}

TEST(Install, PutsACompletionForEachShellWhereItLooksAndBashCompletesTheFlagsAndPaths) {
  testing::TempDir prefix;
  const auto r = testing::run_process(
      KOVA_CMAKE_COMMAND, {"--install", KOVA_BINARY_DIR, "--prefix", prefix.path().string()});
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  for (const char* installed : {"share/bash-completion/completions/kova-decrypt",
                                "share/zsh/vendor-completions/_kova-decrypt",
                                "share/fish/vendor_completions.d/kova-decrypt.fish"}) {
    EXPECT_TRUE(std::filesystem::is_regular_file(prefix.path() / installed)) << installed;
  }

  const auto script = prefix.path() / "share/bash-completion/completions/kova-decrypt";
  testing::TempDir cwd;
  std::filesystem::create_directory(cwd.path() / "vault");
  for (const char* file : {"old.kova-backup", "notes.txt"}) std::ofstream(cwd.path() / file) << "x";
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"-", "--help\n--history\n--recovery\n--version\n--yes\n-V\n-h\n"},
      {"--h", "--help\n--history\n"},
      {"--yes --re", "--recovery\n"},
      {"''", "old.kova-backup\nvault\n"},          // the source: a vault or a container
      {"--history old.kova-backup ''", "vault\n"},  // the destination: a directory
      {"old.kova-backup out ''", "\n"},             // nothing after the two paths
  };
  for (const auto& [words, offered] : cases) {
    EXPECT_EQ(bash_completes(script, words, cwd.path()), offered) << words;
  }
}

}  // namespace
}  // namespace kova::decrypt
