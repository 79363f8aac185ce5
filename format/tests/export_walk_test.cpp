// The staging walk called directly: destination checks, the staging
// directory's life, cancellation, and what an empty vault stages.

#include "kova/format/export_walk.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <memory>
#include <optional>
#include <regex>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "export_fixture.hpp"
#include "kova/common/diag.hpp"
#include "kova/format/publication.hpp"
#include "kova/testing/process.hpp"
#include "kova/testing/vault_builder.hpp"

namespace kova::format {
namespace {

using Kind = ExportErrorKind;
using test::QuietHooks;

// The source is opened from dir and lives as long as the test.
StageParams params_for(const std::filesystem::path& dir, const std::filesystem::path& dest) {
  // The vector is static, so every source moved into it stays open until the program exits; each
  // call adds one more and none is ever released early.
  static std::vector<std::unique_ptr<VaultSource>> sources;
  auto setup = test::directory_export(dir, dest);
  // The source is moved out of setup before setup goes out of scope, so it is not destroyed when
  // this function returns.
  sources.push_back(std::move(setup.source));
  return std::move(setup.params);
}

TEST(StagingSibling, NamesTheDirectoryBesideTheDestination) {
  // Matches what follows the prefix: ".staging-", this process's id, "-" and exactly eight
  // lowercase hex digits; regex_match requires the whole remainder to match.
  const std::regex own("\\.staging-" + std::to_string(::getpid()) + "-[0-9a-f]{8}");
  const auto name_of = [](const std::filesystem::path& dest) {
    const auto sibling = staging_sibling(dest);
    return sibling ? std::optional(sibling->string()) : std::nullopt;
  };
  // A name is cut, at a character boundary, only where the staging name would
  // pass 255 bytes; one that is over the limit itself stays whole, to fail as it is.
  const std::size_t room = 255 - std::string_view(".staging--").size() -
                           std::to_string(::getpid()).size() - 8;
  // With a five-digit pid, room is 255 - 10 - 5 - 8 = 232, so fits is the longest name that still
  // leaves space for the staging suffix.
  const std::string fits(room, 'a');
  // 80 copies of U+754C at three UTF-8 bytes each; with room 232 the expected cut is 232 / 3 * 3 =
  // 231 bytes, 77 whole characters, never a split character.
  std::string wide;  // 240 bytes, three to a character
  for (int i = 0; i < 80; ++i) wide += "\u754c";
  // Already over 255 bytes by itself, so the expected prefix is the whole name, uncut.
  const std::string over(256, 'a');
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"/home/u/export", "/home/u/export"},
      {"/home/u/export/", "/home/u/export"},
      {"out", "out"},
      {"/d/" + fits, "/d/" + fits},
      {"/d/" + fits + "b", "/d/" + fits},
      {"/d/" + wide, "/d/" + wide.substr(0, room / 3 * 3)},
      {"/d/" + over, "/d/" + over},
  };
  // Each result must begin with the expected, possibly cut, prefix, and the rest must be exactly
  // the staging suffix.
  for (const auto& [dest, prefix] : cases) {
    const auto name = name_of(dest);
    ASSERT_TRUE(name) << dest;
    EXPECT_TRUE(name->starts_with(prefix) &&
                std::regex_match(name->substr(prefix.size()), own))
        << *name;
  }
  // A process id used again must not meet the name an earlier run left.
  EXPECT_NE(name_of("/home/u/export"), name_of("/home/u/export"));
  // The root, a path ending in "..", and a name holding the invalid UTF-8 byte 0xff all give no
  // sibling.
  EXPECT_EQ(staging_sibling("/"), std::nullopt);
  EXPECT_EQ(staging_sibling("/home/u/.."), std::nullopt);
  EXPECT_EQ(staging_sibling("/home/\xff"), std::nullopt);
}

TEST(ValidateDestination, RefusesEachUnusableDestination) {
  // The layout covers each refusal: a vault with an inner folder, a link into that folder, a
  // dangling link, and a regular file.
  testing::TempDir tmp;
  const auto vault = tmp.path() / "vault";
  std::filesystem::create_directories(vault / "inner");
  std::filesystem::create_directory_symlink(vault / "inner", tmp.path() / "link");
  std::filesystem::create_symlink(tmp.path() / "nowhere", tmp.path() / "dangling");
  std::ofstream(tmp.path() / "file") << "x";
  std::vector<std::string> events;
  // Keeps only the value of each event's first field; every event is assumed to carry at least one
  // field.
  common::diag::set_consumer([&](const common::diag::Event& e) { events.emplace_back(e.fields[0].value); });
  struct Case {
    std::filesystem::path dest;
    std::optional<Kind> error;
  };
  const std::vector<Case> cases = {
      {"/", Kind::InvalidDestination},
      {tmp.path() / "missing" / "out", Kind::InvalidDestination},
      {tmp.path() / "file" / "out", Kind::InvalidDestination},
      {tmp.path() / "file", Kind::DestinationAlreadyExists},
      {tmp.path() / "dangling", Kind::DestinationAlreadyExists},
      {vault / "out", Kind::DestinationNotAllowed},
      {tmp.path() / "link" / "out", Kind::DestinationNotAllowed},
      {tmp.path() / "out", std::nullopt},
  };
  const auto source = VaultSource::open_directory(vault);
  ASSERT_TRUE(source);
  for (const auto& c : cases) {
    // When the parent cannot be opened, its error becomes the result, so validation runs only on
    // an opened parent.
    auto parent = open_destination_parent(c.dest);
    const auto r = parent ? validate_destination(*parent, {*source->as_forbidden_root()})
                          : std::expected<void, VaultExportError>(std::unexpected(parent.error()));
    EXPECT_EQ(r.has_value(), !c.error) << c.dest;
    if (!r && c.error) {
      EXPECT_EQ(r.error().kind, *c.error) << c.dest;
    }
  }
  common::diag::set_consumer({});
  // The count equals the seven cases that carry an error; the accepted destination is expected to
  // emit nothing.
  EXPECT_EQ(events.size(), 7u);
}

// Hooks that report a cancel on exactly one check: with n = 1 the first check passes, the second
// returns Cancelled, and later checks pass again because the counter is then negative.
class CancelAt : public ExportHooks {
 public:
  explicit CancelAt(int n) : remaining_(n) {}
  void tick(std::uint32_t, std::uint32_t, std::string_view) override { ++ticks_; }
  std::optional<VaultExportError> check_cancel() override {
    if (remaining_-- == 0) return VaultExportError::of(Kind::Cancelled);
    return std::nullopt;
  }
  [[nodiscard]] int ticks() const noexcept { return ticks_; }

 private:
  int remaining_;
  int ticks_ = 0;
};

TEST(StageExportTree, CancellationRemovesTheStagingDirectory) {
  testing::VaultBuilder vault;
  vault.add_note("a");
  const auto one = vault.add_attachment("one.txt", "text/plain", testing::bytes_of("1"));
  const auto two = vault.add_attachment("two.txt", "text/plain", testing::bytes_of("2"));
  vault.add_note("![[att:" + one + "]] ![[att:" + two + "]]");
  const auto keys = testing::unlock_built(vault.meta());
  testing::TempDir tmp;
  vault.write(tmp.path() / "vault");
  // Cancelled at the first or second check during staging, the walk leaves tmp holding only the
  // vault: no staging directory and no out.
  for (int at : {0, 1}) {
    CancelAt hooks(at);
    auto staged =
        stage_export_tree(params_for(tmp.path() / "vault", tmp.path() / "out"), keys, hooks);
    ASSERT_FALSE(staged);
    EXPECT_EQ(staged.error(), VaultExportError::of(Kind::Cancelled));
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(tmp.path()), {}), 1);
  }
  // Cancelled at publication, before the first attachment or between the two:
  // the staged tree is removed too and nothing is published.
  for (int at : {0, 1}) {
    QuietHooks noop;
    auto staged =
        stage_export_tree(params_for(tmp.path() / "vault", tmp.path() / "out"), keys, noop);
    ASSERT_TRUE(staged);
    // The second note's two embeds leave both attachments pending, to be written only when the
    // export is finalized.
    ASSERT_EQ(staged->pending_attachments.size(), 2u);
    CancelAt hooks(at);
    const auto source = VaultSource::open_directory(tmp.path() / "vault");
    ASSERT_TRUE(source);
    const auto published = finalize_export(std::move(*staged), *source, keys, hooks);
    ASSERT_FALSE(published);
    EXPECT_EQ(published.error(), VaultExportError::of(Kind::Cancelled));
    // With at = 0 the stop comes before any attachment is written, with at = 1 after exactly one,
    // so the tick count equals at.
    EXPECT_EQ(hooks.ticks(), at) << "attachments written before the stop";
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(tmp.path()), {}), 1);
  }
}

TEST(StageExportTree, AnEmptyVaultStagesAnEmptyTree) {
  testing::VaultBuilder vault;
  const auto keys = testing::unlock_built(vault.meta());
  testing::TempDir tmp;
  vault.write(tmp.path() / "vault");
  // The walk is given an existing but empty notes folder, so the result below depends only on
  // empty contents.
  std::filesystem::create_directory(tmp.path() / "vault" / "notes");
  QuietHooks hooks;
  auto staged =
      stage_export_tree(params_for(tmp.path() / "vault", tmp.path() / "out"), keys, hooks);
  ASSERT_TRUE(staged);
  EXPECT_TRUE(std::filesystem::is_empty(staged->staging_dir.path()));
  struct stat st {};
  ASSERT_EQ(::stat(staged->staging_dir.path().c_str(), &st), 0);
  // Only the owner's read, write and search bits are set on the staging directory.
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  const ExportCounters& c = staged->counters;
  EXPECT_EQ(c.notes + c.folders + c.trashed + c.failed + c.snapshots, 0u);
  // Removed here so the later directory count sees only the vault.
  staged->staging_dir.remove();

  // Without vault.meta there is no vault, and nothing is created.
  std::filesystem::remove(tmp.path() / "vault" / "vault.meta");
  auto missing =
      stage_export_tree(params_for(tmp.path() / "vault", tmp.path() / "out"), keys, hooks);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), VaultExportError::of(Kind::VaultNotFound));
  // The failure happens before any staging directory is made beside the vault.
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(tmp.path()), {}), 1);
}

// The parent is looked up once: a directory swapped in under its path later
// (by a link to somewhere else) receives nothing, neither the staging
// directory nor the published tree.
TEST(StageExportTree, StagesAndPublishesInTheParentOpenedFirst) {
  testing::VaultBuilder vault;
  const auto keys = testing::unlock_built(vault.meta());
  testing::TempDir tmp;
  vault.write(tmp.path() / "vault");
  std::filesystem::create_directory(tmp.path() / "vault" / "notes");
  std::filesystem::create_directory(tmp.path() / "a");
  std::filesystem::create_directory(tmp.path() / "elsewhere");
  auto params = params_for(tmp.path() / "vault", tmp.path() / "a" / "out");
  auto parent = open_destination_parent(params.dest);
  ASSERT_TRUE(parent);
  // The parent is opened and stored before the rename below, so staging and publication use this
  // handle instead of resolving the path again.
  params.parent.emplace(std::move(*parent));
  std::filesystem::rename(tmp.path() / "a", tmp.path() / "moved");
  // Now tmp/a is a link to elsewhere, so resolving tmp/a/out by path would land in elsewhere.
  std::filesystem::create_directory_symlink(tmp.path() / "elsewhere", tmp.path() / "a");

  QuietHooks hooks;
  auto staged = stage_export_tree(std::move(params), keys, hooks);
  ASSERT_TRUE(staged);
  EXPECT_TRUE(std::filesystem::is_empty(tmp.path() / "elsewhere"));
  // Publication renames into the directory opened first, which now lives at moved.
  ASSERT_TRUE(staged->staging_dir.publish());
  EXPECT_TRUE(std::filesystem::is_directory(tmp.path() / "moved" / "out"));
  EXPECT_TRUE(std::filesystem::is_empty(tmp.path() / "elsewhere"));
  // moved holds only out: the staging directory did not remain beside it after publication.
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(tmp.path() / "moved"), {}), 1);
}

}  // namespace
}  // namespace kova::format
