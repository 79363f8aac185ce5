#include "kova/common/fs.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <string>
#include <utility>
#include <vector>

#include "kova/common/platform.hpp"

namespace kova::common {
namespace {

namespace fs = std::filesystem;

void write_text(const fs::path& path, const std::string& text) {
  std::ofstream(path, std::ios::binary) << text;
}

TEST(ReadFileInto, ReplacesTheBytesKeepsThePagesAndLeavesNothingBehindThem) {
  std::string dir_template = (fs::temp_directory_path() / "kova-fs-XXXXXX").string();
  ASSERT_NE(::mkdtemp(dir_template.data()), nullptr);
  const fs::path dir = dir_template;
  const std::string large(5 << 20, 'L');  // big enough for a mapped buffer
  write_text(dir / "large", large);
  write_text(dir / "small", "small file");

  SecureBuffer buffer;
  ASSERT_TRUE(read_file_into(dir / "large", buffer));
  EXPECT_EQ(buffer.view(), large);
  const std::uint8_t* pages = buffer.data();
  const std::size_t capacity = buffer.capacity();

  ASSERT_TRUE(read_file_into(dir / "small", buffer));
  EXPECT_EQ(buffer.view(), "small file");
  EXPECT_EQ(buffer.data(), pages);
  EXPECT_EQ(buffer.capacity(), capacity);
  // Whatever the larger file left past the new end is zero.
  EXPECT_TRUE(std::all_of(buffer.data() + buffer.size(), buffer.data() + capacity,
                          [](std::uint8_t b) { return b == 0; }));

  EXPECT_TRUE(read_file_into(dir / "missing", buffer).error().is_not_found());
  fs::remove_all(dir);
}

using Listed = std::vector<std::pair<std::string, unsigned char>>;

// What the C library's directory stream lists, "." and ".." left out.
Listed readdir_listing(const fs::path& dir) {
  Listed out;
  DIR* d = ::opendir(dir.c_str());
  if (d == nullptr) return out;
  while (const dirent* e = ::readdir(d)) {
    const std::string name = e->d_name;
    if (name != "." && name != "..") out.emplace_back(name, e->d_type);
  }
  ::closedir(d);
  return out;
}

// Entry for entry what readdir lists, in its order, over several reads of
// records: names of every length up to the longest, bytes that are not text,
// and each type of entry.
TEST(ListDirAt, ListsWhatReaddirLists) {
  std::string dir_template = (fs::temp_directory_path() / "kova-fs-XXXXXX").string();
  ASSERT_NE(::mkdtemp(dir_template.data()), nullptr);
  const fs::path dir = dir_template;
  for (std::size_t i = 0; i < 1200; ++i)
    write_text(dir / (std::to_string(i) + std::string(i % 250, 'n')), "");
  write_text(dir / "\xff\n\x01 name", "");
  fs::create_directory(dir / "folder");
  fs::create_symlink("folder", dir / "link");
  ASSERT_EQ(::mkfifo((dir / "fifo").c_str(), 0600), 0);

  const int anchor = ::open(dir.c_str(), platform::anchor_dir_access() | O_DIRECTORY | O_CLOEXEC);
  ASSERT_GE(anchor, 0);
  const auto listed = list_dir_at(anchor);
  ::close(anchor);
  ASSERT_TRUE(listed);
  Listed names;
  for (const auto& e : *listed) names.emplace_back(std::string(e.name), e.type);
  EXPECT_EQ(names.size(), 1204u);
  EXPECT_EQ(names, readdir_listing(dir));
  fs::remove_all(dir);
}

// A directory removed while it is held has nothing left to list, as readdir has it.
TEST(ListDirAt, ARemovedDirectoryListsNothing) {
  std::string dir_template = (fs::temp_directory_path() / "kova-fs-XXXXXX").string();
  ASSERT_NE(::mkdtemp(dir_template.data()), nullptr);
  const int dirfd = ::open(dir_template.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  ASSERT_GE(dirfd, 0);
  ASSERT_EQ(::rmdir(dir_template.c_str()), 0);
  const auto listed = list_dir_at(dirfd);
  ::close(dirfd);
  ASSERT_TRUE(listed) << listed.error().errno_value;
  EXPECT_TRUE(listed->empty());
}

}  // namespace
}  // namespace kova::common
