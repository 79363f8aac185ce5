#include "stale_staging.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <string>
#include <string_view>

#include "kova/common/fs.hpp"
#include "kova/common/platform.hpp"

namespace kova::decrypt {

namespace {

// ESRCH only: EPERM means a live process of another user.
bool process_gone(std::string_view digits) {
  pid_t pid = 0;
  const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), pid);
  if (ec != std::errc{} || end != digits.data() + digits.size() || pid <= 0) return false;
  return ::kill(pid, 0) != 0 && errno == ESRCH;
}

}  // namespace

std::vector<std::filesystem::path> stale_staging_dirs(const std::filesystem::path& dest) {
  std::string text = dest.native();
  while (text.size() > 1 && text.back() == '/') text.pop_back();
  const auto slash = text.rfind('/');
  if (slash == std::string::npos || slash + 1 == text.size()) return {};
  const std::string parent = slash == 0 ? "/" : text.substr(0, slash);
  const std::string prefix = text.substr(slash + 1) + ".staging-";

  std::vector<std::filesystem::path> stale;
  const auto dir = common::open_dir(parent, common::platform::anchor_dir_access());
  if (!dir) return stale;
  const int fd = dir->get();
  const auto entries = common::list_dir_at(fd);
  if (!entries) return stale;
  for (const auto& e : *entries) {
    const std::string_view name(e.name);
    if (!name.starts_with(prefix) || !process_gone(name.substr(prefix.size()))) continue;
    struct stat st {};
    if (::fstatat(fd, e.name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISDIR(st.st_mode))
      stale.push_back(std::filesystem::path(parent) / name);
  }
  std::sort(stale.begin(), stale.end());
  return stale;
}

}  // namespace kova::decrypt
