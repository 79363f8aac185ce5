#include "kova/decrypt/destination.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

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

}  // namespace
}  // namespace kova::decrypt
