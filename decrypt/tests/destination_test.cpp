#include "kova/decrypt/destination.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>

#include "kova/testing/process.hpp"

namespace kova::decrypt {
namespace {

TEST(Destination, DetectCloudRoot) {
  const std::vector<std::pair<std::string, std::optional<std::string_view>>> cases = {
      {"/home/u/Dropbox/notes", "Dropbox"},
      {"/home/u/dropbox/notes", std::nullopt},
      {"/home/u/MyDropboxCopy/notes", "Dropbox"},
      {"/Users/u/Library/Mobile Documents/com~apple~CloudDocs/x", "iCloud Drive"},
      {"/Users/u/Library/Mobile Documents/x", std::nullopt},
      {"/home/u/OneDrive/Dropbox/x", "Dropbox"},
      {"/home/u/Google Drive/x", "Google Drive"},
      {"/home/u/OneDrive - Work/x", "OneDrive"},
      {"/home/u/out", std::nullopt},
      // Invalid UTF-8 does not hide a marker next to it.
      {"/home/\xff/Dropbox", "Dropbox"},
  };
  for (const auto& [path, want] : cases) {
    EXPECT_EQ(detect_cloud_root(path), want) << path;
  }
}

TEST(Destination, AbsolutizeAndClosingLine) {
  EXPECT_EQ(absolutize("/tmp/x/../y"), "/tmp/x/../y");
  testing::TempDir dir;
  const auto saved = std::filesystem::current_path();
  std::filesystem::current_path(dir.path());
  const std::string cwd = std::filesystem::current_path().string();
  EXPECT_EQ(absolutize("out").string(), cwd + "/out");
  EXPECT_EQ(absolutize("Google Drive/x").string(), cwd + "/Google Drive/x");
  EXPECT_EQ(detect_cloud_root(absolutize("Google Drive/x")), "Google Drive");
  EXPECT_EQ(absolutize("./a/../b").string(), cwd + "/./a/../b");
  std::filesystem::current_path(saved);

  EXPECT_EQ(closing_line("/home/u/out"), "Exported plaintext to: /home/u/out");
  EXPECT_EQ(closing_line("/home/\xff"), "Exported plaintext to: /home/\xEF\xBF\xBD");
}

// The missing ancestors are made and held through descriptors: the export
// goes into the directory made, even when another directory is put under its
// name, and a failed run removes only what it made.
TEST(Destination, PreparedAncestorsAreHeldAndOnlyTheyAreRemoved) {
  testing::TempDir tmp;
  const auto dest = tmp.path() / "a" / "b" / "out";
  auto prepared = prepare_destination(dest, std::nullopt);
  ASSERT_TRUE(prepared);
  ASSERT_TRUE(std::filesystem::is_directory(tmp.path() / "a" / "b"));
  std::filesystem::rename(tmp.path() / "a" / "b", tmp.path() / "a" / "made");
  std::filesystem::create_directory(tmp.path() / "a" / "b");

  auto parent = prepared->parent();
  ASSERT_TRUE(parent);
  EXPECT_EQ(parent->name(), "out");
  struct stat held {}, made {};
  ASSERT_EQ(::fstat(parent->fd(), &held), 0);
  ASSERT_EQ(::stat((tmp.path() / "a" / "made").c_str(), &made), 0);
  EXPECT_EQ(held.st_ino, made.st_ino);

  prepared->undo();
  // "a" is still this run's but not empty; the other "b" is not this run's.
  EXPECT_TRUE(std::filesystem::is_directory(tmp.path() / "a" / "b"));
  EXPECT_TRUE(std::filesystem::is_directory(tmp.path() / "a" / "made"));

  // Untouched, everything made is removed again.
  auto again = prepare_destination(tmp.path() / "c" / "d" / "out", std::nullopt);
  ASSERT_TRUE(again);
  ASSERT_TRUE(std::filesystem::is_directory(tmp.path() / "c" / "d"));
  again->undo();
  EXPECT_FALSE(std::filesystem::exists(tmp.path() / "c"));
}

}  // namespace
}  // namespace kova::decrypt
