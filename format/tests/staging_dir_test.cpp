// Publication renames the very directory that was built: a name swapped in
// beside it is never published as the export.

#include "kova/format/staging_dir.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>

#include "temp_dir.hpp"

namespace kova::format::test {
namespace {

TEST(StagingDir, PublishFailsWhenTheStagingNameWasSwapped) {
  TempDir tmp;
  auto staging = StagingDir::create(tmp.path() / "out.staging-1");
  ASSERT_TRUE(staging);
  const std::string note = "plain note";
  ASSERT_TRUE(write_new_file_at(staging->fd(), "note.md",
                                std::span(reinterpret_cast<const std::uint8_t*>(note.data()),
                                          note.size())));
  // Someone who can write the parent moves the tree aside and puts their own
  // directory under its name.
  std::filesystem::rename(tmp.path() / "out.staging-1", tmp.path() / "moved");
  std::filesystem::create_directory(tmp.path() / "out.staging-1");
  std::ofstream(tmp.path() / "out.staging-1" / "planted") << "x";

  const auto published = staging->publish("out");
  ASSERT_FALSE(published);
  // What was built is gone wherever it went; nothing at the destination is ours.
  EXPECT_FALSE(std::filesystem::exists(tmp.path() / "moved" / "note.md"));
  EXPECT_FALSE(std::filesystem::exists(tmp.path() / "out" / "note.md"));
}

}  // namespace
}  // namespace kova::format::test
