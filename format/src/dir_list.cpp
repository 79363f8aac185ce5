#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>

#include "walk_state.hpp"

namespace kova::format {

common::IoResult<std::vector<DirEntry>> list_directory(const std::filesystem::path& dir) {
  DIR* d = ::opendir(dir.c_str());
  if (d == nullptr) return std::unexpected(common::IoError::last());
  std::vector<DirEntry> out;
  for (;;) {
    errno = 0;
    const dirent* e = ::readdir(d);
    if (e == nullptr) {
      const int err = errno;
      ::closedir(d);
      if (err != 0) return std::unexpected(common::IoError::from_errno(err));
      return out;
    }
    const std::string_view name(e->d_name);
    if (name == "." || name == "..") continue;
    DirEntry entry{std::string(name), DirEntry::Type::Unknown};
    switch (e->d_type) {
      case DT_REG: entry.type = DirEntry::Type::Regular; break;
      case DT_DIR: entry.type = DirEntry::Type::Directory; break;
      case DT_LNK: entry.type = DirEntry::Type::Symlink; break;
      case DT_UNKNOWN: {
        // Some file systems do not report types in listings: ask directly.
        struct stat st {};
        if (::fstatat(::dirfd(d), e->d_name, &st, AT_SYMLINK_NOFOLLOW) == 0) {
          entry.type = S_ISREG(st.st_mode)   ? DirEntry::Type::Regular
                       : S_ISDIR(st.st_mode) ? DirEntry::Type::Directory
                       : S_ISLNK(st.st_mode) ? DirEntry::Type::Symlink
                                             : DirEntry::Type::Other;
        }
        break;
      }
      default: entry.type = DirEntry::Type::Other;
    }
    out.push_back(std::move(entry));
  }
}

}  // namespace kova::format
