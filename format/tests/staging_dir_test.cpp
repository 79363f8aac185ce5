// The tree is built in a private holder beside the destination and published
// from the holder's descriptor: a name swapped in beside it is never
// published as the export, and nothing foreign is left at the destination.

#include "kova/format/staging_dir.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>

#include <algorithm>
#include <fstream>
#include <optional>
#include <vector>

#include "kova/format/export_walk.hpp"
#include "temp_dir.hpp"

namespace kova::format::test {
namespace {

std::span<const std::uint8_t> bytes_of(const std::string& text) {
  return std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size());
}

StagingDir staged_note(const std::filesystem::path& dest, const std::string& holder) {
  auto parent = open_destination_parent(dest);
  EXPECT_TRUE(parent);
  auto staging = StagingDir::create(*parent, holder);
  EXPECT_TRUE(staging);
  EXPECT_TRUE(write_new_file_at(staging->fd(), "note.md", bytes_of("plain note")));
  return std::move(*staging);
}

TEST(StagingDir, TheTreeIsPrivateInsideItsHolderAndPublishedFromIt) {
  TempDir tmp;
  auto staging = staged_note(tmp.path() / "out", "out.staging-1");
  struct stat st {};
  ASSERT_EQ(::lstat((tmp.path() / "out.staging-1").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  EXPECT_TRUE(std::filesystem::exists(staging.path() / "note.md"));

  ASSERT_TRUE(staging.publish());
  std::ifstream in(tmp.path() / "out" / "note.md");
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "plain note");
  // The emptied holder goes with the publication.
  EXPECT_FALSE(std::filesystem::exists(tmp.path() / "out.staging-1"));
}

TEST(StagingDir, PublishFailsWhenTheHolderWasSwapped) {
  // Someone who can write the parent moves the holder aside and puts their
  // own directory, or a link to it, under its name.
  for (const bool as_link : {false, true}) {
    SCOPED_TRACE(as_link ? "link" : "directory");
    TempDir tmp;
    const auto foreign = tmp.path() / "foreign";
    std::filesystem::create_directory(foreign);
    std::ofstream(foreign / "planted") << "x";
    auto staging = staged_note(tmp.path() / "out", "out.staging-1");
    std::filesystem::rename(tmp.path() / "out.staging-1", tmp.path() / "moved");
    if (as_link) {
      std::filesystem::create_directory_symlink(foreign, tmp.path() / "out.staging-1");
    } else {
      std::filesystem::create_directory(tmp.path() / "out.staging-1");
      std::ofstream(tmp.path() / "out.staging-1" / "planted") << "x";
    }

    ASSERT_FALSE(staging.publish());
    // Nothing at the destination, what was built is gone wherever it went,
    // and what the other user put down is untouched.
    std::error_code ec;
    EXPECT_EQ(std::filesystem::symlink_status(tmp.path() / "out", ec).type(),
              std::filesystem::file_type::not_found);
    EXPECT_FALSE(std::filesystem::exists(tmp.path() / "moved"));
    EXPECT_TRUE(std::filesystem::exists(tmp.path() / "out.staging-1" / "planted"));
    EXPECT_TRUE(std::filesystem::exists(foreign / "planted"));
  }
}

// Exactly spare descriptors free for as long as it lives: the limit lowered
// and every other free slot below it taken.
class SpareDescriptors {
 public:
  explicit SpareDescriptors(int spare) {
    EXPECT_EQ(::getrlimit(RLIMIT_NOFILE, &saved_), 0);
    rlimit low = saved_;
    low.rlim_cur = std::min<rlim_t>(saved_.rlim_cur, 256);
    EXPECT_EQ(::setrlimit(RLIMIT_NOFILE, &low), 0);
    taken_.reserve(256);
    for (int fd; (fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC)) >= 0;)
      taken_.emplace_back(fd);
    for (int i = 0; i < spare && !taken_.empty(); ++i) taken_.pop_back();
  }
  SpareDescriptors(const SpareDescriptors&) = delete;
  SpareDescriptors& operator=(const SpareDescriptors&) = delete;
  ~SpareDescriptors() {
    taken_.clear();
    ::setrlimit(RLIMIT_NOFILE, &saved_);
  }

 private:
  rlimit saved_{};
  std::vector<common::UniqueFd> taken_;
};

// Descriptors that run out at any step of the creation give the operating
// system's error, not a replaced directory, and leave nothing beside the
// destination for the next run to warn of.
TEST(StagingDir, RunningOutOfDescriptorsLeavesNothingBehind) {
  TempDir tmp;
  auto parent = open_destination_parent(tmp.path() / "out");
  ASSERT_TRUE(parent);
  bool created = false;
  for (int spare = 0; spare < 12 && !created; ++spare) {
    SCOPED_TRACE("spare descriptors: " + std::to_string(spare));
    std::optional<common::IoResult<StagingDir>> staging;
    {
      const SpareDescriptors limit(spare);
      staging.emplace(StagingDir::create(*parent, "out.staging-1"));
    }
    created = staging->has_value();
    if (!created) {
      EXPECT_EQ(common::describe(staging->error()),
                common::describe(common::IoError::from_errno(EMFILE)));
      EXPECT_EQ(tmp.entries(), std::set<std::string>{});
      // So that each count is judged on its own.
      for (const auto& name : tmp.entries()) std::filesystem::remove_all(tmp.path() / name);
    }
  }
  EXPECT_TRUE(created);
}

}  // namespace
}  // namespace kova::format::test
