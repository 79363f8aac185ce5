#include "stale_staging.hpp"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <optional>
#include <string>
#include <string_view>

#include "kova/common/fs.hpp"
#include "kova/common/text.hpp"
#include "kova/format/export_walk.hpp"

namespace kova::decrypt {

namespace {

// The process id in "{pid}" (the older form) or "{pid}-{random}", random being
// the 8 hexadecimal digits a run writes; nothing for any other shape, so a
// name made to cut the destination's name short is not taken for ours.
std::optional<pid_t> staging_pid(std::string_view suffix) {
  const auto dash = suffix.find('-');
  const std::string_view digits = suffix.substr(0, dash);
  if (dash != std::string_view::npos) {
    const std::string_view random = suffix.substr(dash + 1);
    if (random.size() != 8 || !common::is_lower_hex(random)) return std::nullopt;
  }
  pid_t pid = 0;
  const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), pid);
  if (ec != std::errc{} || end != digits.data() + digits.size() || pid <= 0) return std::nullopt;
  return pid;
}

// Left behind when its process is gone (ESRCH only: EPERM means a live process
// of another user), or when it carries our own id: this run has created
// nothing yet, so an earlier holder of the same id left it (a container's
// process 1 is that every time).
bool left_behind(std::string_view suffix) {
  const auto pid = staging_pid(suffix);
  if (!pid) return false;
  if (*pid == ::getpid()) return true;
  return ::kill(*pid, 0) != 0 && errno == ESRCH;
}

}  // namespace

std::vector<std::filesystem::path> stale_staging_dirs(const format::DestinationParent& parent) {
  constexpr std::string_view kMark = ".staging-";
  const std::filesystem::path parent_path = parent.dest().parent_path();

  std::vector<std::filesystem::path> stale;
  const int fd = parent.fd();
  const auto entries = common::list_dir_at(fd);
  if (!entries) return stale;
  for (const auto& e : *entries) {
    const std::string_view name(e.name);
    // The tail follows the last mark (a process id and hex digits hold none).
    // The name is rebuilt from it, as how far a long destination name is cut
    // depends on the tail's length; two long names cut alike see each other's
    // leftovers, judged by their process like any.
    const std::size_t mark = name.rfind(kMark);
    if (mark == std::string_view::npos) continue;
    const std::string_view tail = name.substr(mark + kMark.size());
    if (format::staging_name(parent.name(), tail) != name || !left_behind(tail)) continue;
    struct stat st {};
    if (::fstatat(fd, e.name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISDIR(st.st_mode))
      stale.push_back(parent_path / name);
  }
  std::sort(stale.begin(), stale.end());
  return stale;
}

}  // namespace kova::decrypt
