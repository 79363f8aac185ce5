#include "kova/common/fs.hpp"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <string>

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

}  // namespace
}  // namespace kova::common
