// Folder paths are note plaintext: whatever the staging directory builds from
// them (lookup keys, the path of each level, the names it lists to remove the
// tree) is wiped before its memory goes back to the allocator.

#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <vector>

#include "kova/format/export_walk.hpp"
#include "kova/format/staging_dir.hpp"
#include "kova/testing/freed_blocks.hpp"
#include "temp_dir.hpp"

namespace kova::format::test {
namespace {

namespace freed_blocks = kova::testing::freed_blocks;

constexpr std::string_view kMarker = "QZXFOLDERMARK";

TEST(StagingDirWipe, FolderPathsLeaveNothingInFreedMemory) {
  TempDir tmp;
  auto parent = open_destination_parent(tmp.path() / "out");
  ASSERT_TRUE(parent);
  // Folder names long enough to live on the heap, and one short enough to
  // live inside whatever holds it.
  const std::string deep = std::string(kMarker) + " folder/inner/" + std::string(kMarker);
  const std::string shallow(kMarker);
  std::vector<std::string> others;
  for (int i = 0; i < 300; ++i) others.push_back("d" + std::to_string(i));
  const std::string note = std::string(kMarker) + ".md";
  {
    auto staging = StagingDir::create(*parent, "out.staging-1");
    ASSERT_TRUE(staging);
    freed_blocks::start_scan(kMarker);
    // Made, found again, dropped with the others once too many are held,
    // made again; then the tree is removed.
    EXPECT_TRUE(staging->make_dirs(deep));
    EXPECT_TRUE(staging->make_dirs(shallow));
    EXPECT_TRUE(staging->make_dirs(deep));
    for (const auto& other : others) EXPECT_TRUE(staging->make_dirs(other));
    EXPECT_TRUE(staging->make_dirs(deep));
    EXPECT_TRUE(write_new_file_at(staging->fd(), note, {}));
  }
  EXPECT_EQ(freed_blocks::stop_scan(), 0u);
}

}  // namespace
}  // namespace kova::format::test
