#include "kova/decrypt/destination.hpp"

#include <unistd.h>

#include <array>
#include <utility>
#include <vector>

#include "kova/common/text.hpp"

namespace kova::decrypt {

namespace {

constexpr std::array<std::pair<std::string_view, std::string_view>, 4> kCloudRoots{{
    {"iCloud Drive", "Mobile Documents/com~apple~CloudDocs"},
    {"Dropbox", "Dropbox"},
    {"Google Drive", "Google Drive"},
    {"OneDrive", "OneDrive"},
}};

}  // namespace

std::filesystem::path absolutize(const std::filesystem::path& path) {
  const std::string& raw = path.native();
  if (!raw.empty() && raw.front() == '/') return path;
  std::vector<char> buf(4096);
  while (::getcwd(buf.data(), buf.size()) == nullptr) {
    if (errno != ERANGE || buf.size() > (1u << 20)) return path;
    buf.resize(buf.size() * 2);
  }
  std::string joined(buf.data());
  if (joined.empty() || joined.back() != '/') joined.push_back('/');
  joined += raw;
  return std::filesystem::path(std::move(joined));
}

std::optional<std::string_view> detect_cloud_root(const std::filesystem::path& path) {
  const std::string text = path_text(path);
  for (const auto& [name, marker] : kCloudRoots) {
    if (text.find(marker) != std::string::npos) return name;
  }
  return std::nullopt;
}

std::string closing_line(const std::filesystem::path& path) {
  return "Exported plaintext to: " + path_text(path);
}

std::string path_text(const std::filesystem::path& path) {
  return common::lossy_utf8(path.native());
}

}  // namespace kova::decrypt
