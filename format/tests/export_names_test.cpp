// Names never stop an export: past the de-duplication counter's cap a note
// takes a name with its id, and where the file system folds two names the
// export's key tells apart, the second takes its next free form.

#include <gtest/gtest.h>

#include <dirent.h>

#include <algorithm>
#include <cerrno>
#include <fstream>
#include <memory>
#include <stdexcept>

#include "export_fixture.hpp"
#include "kova/format/export_walk.hpp"
#include "kova/format/publication.hpp"
#include "kova/testing/process.hpp"
#include "kova/testing/vault_builder.hpp"
#include "staged_files.hpp"

namespace kova::format {
namespace {

using test::QuietHooks;

struct Staged {
  std::unique_ptr<VaultSource> source;
  StagedExport staged;
};

Staged stage(const std::filesystem::path& vault_dir, const std::filesystem::path& dest,
             const protocol::UnlockedVault& keys) {
  auto setup = test::directory_export(vault_dir, dest);
  QuietHooks hooks;
  auto staged = stage_export_tree(std::move(setup.params), keys, hooks);
  if (!staged) throw std::runtime_error("the walk failed");
  return {std::move(setup.source), std::move(*staged)};
}

std::vector<std::string> names_in(const std::filesystem::path& dir) {
  std::vector<std::string> names;
  for (const auto& e : std::filesystem::directory_iterator(dir))
    names.push_back(e.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

std::string read_all(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

TEST(ExportNames, PastTheCounterCapANoteTakesItsId) {
  testing::VaultBuilder vault;
  constexpr int kNotes = 10'001;
  common::Uuid last{};
  for (int i = 0; i < kNotes; ++i) last = vault.add_note("---\ntitle: Same\n---\n");
  const auto keys = testing::unlock_built(vault.meta());
  testing::TempDir tmp;
  vault.write(tmp.path() / "vault");
  auto run = stage(tmp.path() / "vault", tmp.path() / "out", keys);
  EXPECT_EQ(run.staged.counters.notes, static_cast<std::uint32_t>(kNotes));
  const auto names = names_in(run.staged.staging_dir.path());
  ASSERT_EQ(names.size(), static_cast<std::size_t>(kNotes));
  EXPECT_TRUE(std::binary_search(names.begin(), names.end(), "Same.md"));
  EXPECT_TRUE(std::binary_search(names.begin(), names.end(), "Same (9999).md"));
  EXPECT_TRUE(std::binary_search(names.begin(), names.end(),
                                 "Same " + common::format_uuid(last) + ".md"));
}

// Conflict copies share the id that tags names past the cap, and catalog
// entries may share the start of theirs: the item left without a name is
// listed and kept raw, and the export goes on.
TEST(ExportNames, AnItemWithNoNameLeftIsListedAndTheOthersGoOn) {
  constexpr int kSame = 10'000;  // "Same.md" to "Same (9999).md"
  {
    testing::VaultBuilder vault;
    for (int i = 0; i < kSame; ++i) vault.add_note("---\ntitle: Same\n---\n");
    const common::Uuid copied = vault.add_note("---\ntitle: Same\n---\n");
    const auto keys = testing::unlock_built(vault.meta());
    testing::TempDir tmp;
    vault.write(tmp.path() / "vault");
    // The copied note and its copies take "Same {id}.md" and its 9,999 forms; one is left over.
    const auto notes = tmp.path() / "vault" / "notes";
    const std::string id = common::format_uuid(copied);
    for (int k = 2; k <= kSame + 1; ++k)
      std::filesystem::copy_file(notes / (id + ".kov"), notes / (id + " " + std::to_string(k) + ".kov"));
    auto run = stage(tmp.path() / "vault", tmp.path() / "out", keys);
    EXPECT_EQ(run.staged.counters.notes, static_cast<std::uint32_t>(2 * kSame));
    ASSERT_EQ(run.staged.failures.size(), 1u);
    EXPECT_NE(run.staged.failures.ledger().find(".kov: no free name is left for it in its folder"),
              std::string::npos);
    EXPECT_EQ(names_in(run.staged.staging_dir.path() / "_undecodable").size(), 1u);
  }
  {
    testing::VaultBuilder vault;
    std::string text;
    std::string last;
    for (int i = 0; i <= 2 * kSame; ++i) {
      char tail[49];
      std::snprintf(tail, sizeof tail, "%048x", i);
      last = std::string(16, 'a') + tail;
      vault.add_catalog_entry(last, {"a.png", "image/png", 1});
      text += "![[att:" + last + "]]\n";
    }
    vault.add_note(text);
    const auto keys = testing::unlock_built(vault.meta());
    testing::TempDir tmp;
    vault.write(tmp.path() / "vault");
    auto run = stage(tmp.path() / "vault", tmp.path() / "out", keys);
    EXPECT_EQ(run.staged.counters.notes, 1u);
    EXPECT_NE(run.staged.failures.ledger().find("attachments/" + last +
                                                ": no free name is left for it in its folder"),
              std::string::npos);
    // The note keeps that one embed as written.
    std::string note;
    for (const auto& name : names_in(run.staged.staging_dir.path()))
      if (name.ends_with(".md")) note = read_all(run.staged.staging_dir.path() / name);
    EXPECT_NE(note.find("![[att:" + last + "]]"), std::string::npos);
  }
}

// Folds the case of the Latin-1 letters ("Ä"/"ä") as well as ASCII case, as
// the case-insensitive file systems of other platforms do.
std::string folded(std::string_view name) {
  std::string out;
  for (std::size_t i = 0; i < name.size(); ++i) {
    const char c = name[i];
    const auto next = i + 1 < name.size() ? static_cast<unsigned char>(name[i + 1]) : 0;
    if (c == '\xc3' && next >= 0x80 && next <= 0x9e && next != 0x97) {
      out += c;
      out += static_cast<char>(name[++i] + 0x20);
    } else {
      out += static_cast<char>(c >= 'A' && c <= 'Z' ? c + 32 : c);
    }
  }
  return out;
}

common::IoResult<common::UniqueFd> folding_create(int dirfd, const std::string& name,
                                                  std::span<const std::uint8_t> bytes) {
  const auto entries = common::list_dir_at(dirfd);
  if (!entries) return std::unexpected(entries.error());
  for (const auto& e : *entries) {
    if (folded(e.name) == folded(name)) return std::unexpected(common::IoError::from_errno(EEXIST));
  }
  return write_new_file_at(dirfd, name, bytes);
}

// Each level of relative, where a file whose name folds to the same is in
// the way, fails as mkdir and open do on such a file system.
common::IoResult<HeldDir> folding_make_dirs(StagingDir& staging, std::string_view relative) {
  for (std::size_t start = 0; start < relative.size();) {
    const std::size_t end = std::min(relative.find('/', start), relative.size());
    const auto parent = staging.make_dirs(relative.substr(0, start == 0 ? 0 : start - 1));
    if (!parent) return parent;
    const auto entries = common::list_dir_at(parent->fd());
    if (!entries) return std::unexpected(entries.error());
    for (const auto& e : *entries) {
      if (e.type == DT_REG && folded(e.name) == folded(relative.substr(start, end - start)))
        return std::unexpected(common::IoError::from_errno(ENOTDIR));
    }
    start = end + 1;
  }
  return staging.make_dirs(relative);
}

TEST(ExportNames, NamesTheFileSystemFoldsTogetherTakeTheNextFreeForm) {
  testing::VaultBuilder vault;
  const auto upper = vault.add_attachment("Ä.png", "image/png", testing::bytes_of("upper"));
  const auto lower = vault.add_attachment("ä.png", "image/png", testing::bytes_of("lower"));
  vault.add_note("---\ntitle: Ä\n---\n![[att:" + upper + "]]");
  vault.add_note("---\ntitle: ä\n---\n![[att:" + lower + "]]");
  vault.add_note("---\ntitle: Über\nfolder: Über\n---\n");
  vault.add_note("---\ntitle: über\nfolder: Über\n---\n");
  // A folder whose name the file system folds onto a note's file.
  vault.add_note("---\ntitle: Ö\n---\n");
  vault.add_note("---\ntitle: In\nfolder: ö.md/sub\n---\n");
  const auto keys = testing::unlock_built(vault.meta());
  testing::TempDir tmp;
  vault.write(tmp.path() / "vault");

  set_create_staged_file_for_testing(folding_create);
  set_make_staged_dirs_for_testing(folding_make_dirs);
  auto run = stage(tmp.path() / "vault", tmp.path() / "out", keys);
  const auto summary = finalize_export(std::move(run.staged), *run.source, keys,
                                       *std::make_unique<QuietHooks>());
  set_create_staged_file_for_testing(nullptr);
  set_make_staged_dirs_for_testing(nullptr);
  ASSERT_TRUE(summary);
  EXPECT_EQ(summary->attachments, 2u);
  EXPECT_EQ(summary->counters.failed, 0u);

  const auto out = tmp.path() / "out";
  EXPECT_EQ(names_in(out), (std::vector<std::string>{"attachments", "Ä.md", "Ö.md", "Über",
                                                       "ä (1).md", "ö (1).md"}));
  EXPECT_EQ(names_in(out / "ö (1).md" / "sub"), (std::vector<std::string>{"In.md"}));
  EXPECT_EQ(summary->counters.folders, 3u);  // "Über", "ö (1).md", "ö (1).md/sub"
  EXPECT_EQ(names_in(out / "Über"), (std::vector<std::string>{"Über.md", "über (1).md"}));
  EXPECT_EQ(names_in(out / "attachments"), (std::vector<std::string>{"Ä.png", "ä (1).png"}));
  EXPECT_EQ(read_all(out / "attachments" / "ä (1).png"), "lower");
  EXPECT_EQ(read_all(out / "ä (1).md"), "---\ntitle: ä\n---\n![[ä (1).png]]");
  EXPECT_EQ(read_all(out / "Ä.md"), "---\ntitle: Ä\n---\n![[Ä.png]]");
}

}  // namespace
}  // namespace kova::format
