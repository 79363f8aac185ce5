// The committed vaults exported with --history and compared with committed
// trees. Their bytes are fixed, so a context, label or subkey that drifts from
// the vault format fails here even while vaults sealed by our own builders
// still round-trip.
//
// Each expected tree is a directory of files plus a manifest: one line per
// entry of the exported tree in byte order, directories ending in "/", files
// followed by a tab and their modification time as "seconds.nanoseconds", or
// "-" where the time is that of the export. The group vault is written by
// `kova_make_group_vault decrypt/tests/data examples/src/meeting.automerge`.

#include <sys/stat.h>

#include <gtest/gtest.h>

#include <fstream>

#include "export_fixture.hpp"

namespace kova::decrypt {
namespace {

using test::kUnlocked;
using test::summary;
using test::Tree;

const std::filesystem::path kSource = KOVA_SOURCE_DIR;

struct Manifest {
  std::vector<std::string> entries;
  std::map<std::string, std::string> mtimes;
};

Manifest read_manifest(const std::filesystem::path& file) {
  Manifest m;
  std::ifstream in(file);
  std::string line;
  while (std::getline(in, line)) {
    const auto tab = line.find('\t');
    const std::string path = line.substr(0, tab);
    m.entries.push_back(path);
    if (tab != std::string::npos && line.substr(tab + 1) != "-") m.mtimes[path] = line.substr(tab + 1);
  }
  return m;
}

std::vector<std::string> entries_of(const std::filesystem::path& root) {
  std::vector<std::string> entries;
  for (const auto& e : std::filesystem::recursive_directory_iterator(root)) {
    const std::string rel = std::filesystem::relative(e.path(), root).string();
    entries.push_back(e.is_directory() ? rel + "/" : rel);
  }
  std::sort(entries.begin(), entries.end());
  return entries;
}

Tree files_of(const std::filesystem::path& root) {
  Tree tree = test::read_tree(root);
  std::erase_if(tree, [](const auto& entry) { return entry.first.ends_with('/'); });
  return tree;
}

std::string mtime_of(const std::filesystem::path& file) {
  struct stat st {};
  if (::stat(file.c_str(), &st) != 0) return "missing";
  char text[40];
  std::snprintf(text, sizeof text, "%lld.%09ld", static_cast<long long>(st.st_mtim.tv_sec),
                st.st_mtim.tv_nsec);
  return text;
}

TEST(ExportKnownVaults, MatchTheCommittedTrees) {
  const struct {
    std::filesystem::path source;
    std::filesystem::path expected;
    std::string summary;
  } cases[] = {
      {kSource / "examples/demo-vault", kSource / "decrypt/tests/data/demo-export",
       summary(5, 2, 6, 1, 1, 0)},
      {kSource / "examples/demo.kova-backup", kSource / "decrypt/tests/data/demo-export",
       summary(5, 2, 6, 1, 1, 0)},
      {kSource / "decrypt/tests/data/group-vault", kSource / "decrypt/tests/data/group-export",
       summary(3, 1, 7, 1, 1, 0)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.source);
    testing::TempDir tmp;
    const auto dest = tmp.path() / "out";
    const auto result = test::run_tool({"--history", c.source.string(), dest.string()},
                                       {.stdin_data = "kova demo\n"});
    ASSERT_EQ(result.status, 0) << result.err;
    EXPECT_EQ(result.err, kUnlocked + c.summary);

    const Manifest manifest = read_manifest(c.expected.string() + ".manifest");
    EXPECT_EQ(entries_of(dest), manifest.entries);
    EXPECT_EQ(files_of(dest), files_of(c.expected));
    for (const auto& [path, mtime] : manifest.mtimes) {
      EXPECT_EQ(mtime_of(dest / path), mtime) << path;
    }
  }
}

}  // namespace
}  // namespace kova::decrypt
