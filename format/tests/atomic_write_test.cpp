#include "kova/format/atomic_write.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <fstream>
#include <iterator>
#include <string>

#include "temp_dir.hpp"

namespace kova::format {
namespace {

using test::TempDir;

std::span<const std::uint8_t> bytes_of(std::string_view s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

std::string read_text(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

void write_text(const std::filesystem::path& p, std::string_view s) {
  std::ofstream(p, std::ios::binary) << s;
}

std::string temp_name(std::string_view final_name, std::uint64_t counter) {
  return std::string(final_name) + "." + std::to_string(::getpid()) + "-" +
         std::to_string(counter) + ".tmp";
}

TEST(AtomicWrite, WritesBytesUnderFinalNameAndLeavesNoTemporary) {
  TempDir dir;
  const auto final_path = dir.path() / "Plan.md";
  ASSERT_TRUE(atomic_write_unclobbered_inner(final_path, bytes_of("# Plan\nbody\n")));
  EXPECT_EQ(read_text(final_path), "# Plan\nbody\n");
  EXPECT_EQ(dir.entries(), std::set<std::string>{"Plan.md"});
}

TEST(AtomicWrite, EmptyBytesGiveEmptyFile) {
  TempDir dir;
  const auto final_path = dir.path() / "empty.md";
  ASSERT_TRUE(atomic_write_unclobbered_inner(final_path, {}));
  EXPECT_EQ(std::filesystem::file_size(final_path), 0u);
  EXPECT_EQ(dir.entries(), std::set<std::string>{"empty.md"});
}

TEST(AtomicWrite, ExistingFinalNameIsLeftAloneAndNothingIsCreated) {
  TempDir dir;
  const auto final_path = dir.path() / "Plan.md";
  write_text(final_path, "user data");
  const std::uint64_t counter_before = UNCLOBBERED_TEMP_COUNTER.load();

  auto r = atomic_write_unclobbered_inner(final_path, bytes_of("export"));
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().is_already_exists());
  EXPECT_EQ(read_text(final_path), "user data");
  EXPECT_EQ(dir.entries(), std::set<std::string>{"Plan.md"});
  EXPECT_EQ(UNCLOBBERED_TEMP_COUNTER.load(), counter_before);
}

TEST(AtomicWrite, SymlinkToExistingFileCountsAsTaken) {
  TempDir dir;
  write_text(dir.path() / "target", "keep");
  std::filesystem::create_symlink(dir.path() / "target", dir.path() / "link.md");
  auto r = atomic_write_unclobbered_inner(dir.path() / "link.md", bytes_of("export"));
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().is_already_exists());
  EXPECT_EQ(read_text(dir.path() / "target"), "keep");
}

TEST(AtomicWrite, LeftoverTemporaryWithNextCounterIsSkipped) {
  TempDir dir;
  const std::uint64_t next = UNCLOBBERED_TEMP_COUNTER.load();
  write_text(dir.path() / temp_name("Plan.md", next), "leftover");

  ASSERT_TRUE(atomic_write_unclobbered_inner(dir.path() / "Plan.md", bytes_of("fresh")));
  EXPECT_EQ(read_text(dir.path() / "Plan.md"), "fresh");
  EXPECT_EQ(read_text(dir.path() / temp_name("Plan.md", next)), "leftover");
  EXPECT_EQ(dir.entries(), (std::set<std::string>{"Plan.md", temp_name("Plan.md", next)}));
  EXPECT_EQ(UNCLOBBERED_TEMP_COUNTER.load(), next + 2);
}

TEST(AtomicWrite, SixteenTakenTemporaryNamesFailWithoutWriting) {
  TempDir dir;
  const std::uint64_t next = UNCLOBBERED_TEMP_COUNTER.load();
  for (std::uint64_t c = next; c < next + 16; ++c) write_text(dir.path() / temp_name("a.md", c), "");

  auto r = atomic_write_unclobbered_inner(dir.path() / "a.md", bytes_of("x"));
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().is_already_exists());
  EXPECT_EQ(r.error().detail,
            "could not allocate a collision-free temp name at the export destination");
  EXPECT_FALSE(std::filesystem::exists(dir.path() / "a.md"));
  EXPECT_EQ(dir.entries().size(), 16u);
}

TEST(AtomicWrite, CreationErrorOtherThanExistsIsReturnedAtOnce) {
  TempDir dir;
  auto r = atomic_write_unclobbered_inner(dir.path() / "missing" / "a.md", bytes_of("x"));
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().is_not_found());
}

TEST(FinalizeAtomic, FailedRenameReturnsTheError) {
  TempDir dir;
  auto r = finalize_atomic(dir.path() / "absent.tmp", dir.path() / "a.md");
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().is_not_found());
}

TEST(FinalizeAtomic, RenamesDirectoryOntoEmptyDirectory) {
  TempDir dir;
  std::filesystem::create_directory(dir.path() / "staging");
  write_text(dir.path() / "staging" / "n.md", "n");
  std::filesystem::create_directory(dir.path() / "out");
  ASSERT_TRUE(finalize_atomic(dir.path() / "staging", dir.path() / "out"));
  EXPECT_EQ(read_text(dir.path() / "out" / "n.md"), "n");
}

TEST(FinalizeAtomicDeathTest, PathWithoutParentIsAFatalFault) {
  EXPECT_DEATH((void)finalize_atomic("a.tmp", "a.md"),
               "atomic_write paths always have a parent directory");
}

}  // namespace
}  // namespace kova::format
