#include "kova/common/fs.hpp"

#include "kova/common/platform.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <limits>

namespace kova::common {

UniqueFd& UniqueFd::operator=(UniqueFd&& o) noexcept {
  if (this != &o) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = std::exchange(o.fd_, -1);
  }
  return *this;
}

UniqueFd::~UniqueFd() {
  if (fd_ >= 0) ::close(fd_);
}

IoResult<void> UniqueFd::close() {
  const int fd = std::exchange(fd_, -1);
  if (fd >= 0 && ::close(fd) != 0 && errno != EINTR) return std::unexpected(IoError::last());
  return {};
}

IoResult<UniqueFd> open_read(const std::filesystem::path& path) {
  int fd;
  do {
    fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return std::unexpected(IoError::last());
  return UniqueFd(fd);
}

namespace {

// Room for `n` bytes that read() is about to fill: a wiping buffer skips the
// zero-filling pass (a whole extra pass over every attachment).
template <class Buffer>
void grow_for_read(Buffer& out, std::size_t n) {
  if constexpr (requires { out.resize_for_overwrite(n); }) {
    out.resize_for_overwrite(n);
  } else {
    out.resize(n);
  }
}

// Reads until end of file into any byte container with resize/data/size.
template <class Buffer>
IoResult<void> read_whole(int fd, Buffer& out) {
  struct stat st {};
  if (::fstat(fd, &st) != 0) return std::unexpected(IoError::last());
  if (S_ISDIR(st.st_mode)) return std::unexpected(IoError::from_errno(EISDIR));
  const std::size_t hint = st.st_size > 0 ? static_cast<std::size_t>(st.st_size) : 0;
  const auto read = read_to_end(fd, hint, SIZE_MAX, [&out](std::size_t n) {
    grow_for_read(out, n);
    return out.data();
  });
  if (!read) return std::unexpected(read.error());
  return {};
}

}  // namespace

IoResult<std::vector<std::uint8_t>> read_file(const std::filesystem::path& path) {
  auto fd = open_read(path);
  if (!fd) return std::unexpected(fd.error());
  std::vector<std::uint8_t> out;
  if (auto r = read_whole(fd->get(), out); !r) return std::unexpected(r.error());
  return out;
}

IoResult<void> read_file_into(const std::filesystem::path& path, SecureBuffer& out) {
  auto fd = open_read(path);
  if (!fd) return std::unexpected(fd.error());
  return read_whole(fd->get(), out);
}

IoResult<void> write_all(int fd, std::span<const std::uint8_t> bytes) noexcept {
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(IoError::last());
    }
    if (n == 0) return std::unexpected(IoError::write_zero());
    bytes = bytes.subspan(static_cast<std::size_t>(n));
  }
  return {};
}

IoResult<std::size_t> read_some(int fd, std::span<std::uint8_t> out) noexcept {
  for (;;) {
    const ssize_t n = ::read(fd, out.data(), out.size());
    if (n >= 0) return static_cast<std::size_t>(n);
    if (errno != EINTR) return std::unexpected(IoError::last());
  }
}

IoResult<void> read_exact(int fd, std::span<std::uint8_t> out) {
  while (!out.empty()) {
    const auto n = read_some(fd, out);
    if (!n) return std::unexpected(n.error());
    if (*n == 0) return std::unexpected(IoError::unexpected_eof());
    out = out.subspan(*n);
  }
  return {};
}

IoResult<void> read_exact_at(int fd, std::uint64_t offset, std::span<std::uint8_t> out) {
  while (!out.empty()) {
    if (offset > static_cast<std::uint64_t>(std::numeric_limits<off_t>::max()))
      return std::unexpected(IoError::from_errno(EINVAL));
    const ssize_t n = ::pread(fd, out.data(), out.size(), static_cast<off_t>(offset));
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(IoError::last());
    }
    if (n == 0) return std::unexpected(IoError::unexpected_eof());
    out = out.subspan(static_cast<std::size_t>(n));
    offset += static_cast<std::uint64_t>(n);
  }
  return {};
}

IoResult<void> sync_fd(int fd) {
  return platform::full_sync(fd);
}

IoResult<UniqueFd> open_dir(const std::filesystem::path& dir, int access) {
  int fd;
  do {
    fd = ::open(dir.c_str(), access | O_DIRECTORY | O_CLOEXEC);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return std::unexpected(IoError::last());
  return UniqueFd(fd);
}

IoResult<void> sync_dir(const std::filesystem::path& dir) {
  auto fd = open_dir(dir, O_RDONLY);
  if (!fd) return std::unexpected(fd.error());
  if (auto r = sync_fd(fd->get()); !r) return r;
  return fd->close();
}

IoResult<UniqueFd> create_new_at(int dirfd, const char* name) {
  int fd;
  do {
    fd = ::openat(dirfd, name, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return std::unexpected(IoError::last());
  return UniqueFd(fd);
}

IoResult<UniqueFd> open_dir_at(int dirfd, const char* name) {
  int fd;
  do {
    fd = ::openat(dirfd, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return std::unexpected(IoError::last());
  return UniqueFd(fd);
}

IoResult<std::vector<DirName>> list_dir_at(int dirfd) {
  int fd;
  do {
    fd = ::openat(dirfd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return std::unexpected(IoError::last());
  return platform::read_dir(UniqueFd(fd));
}

IoResult<std::filesystem::path> canonical_path(const std::filesystem::path& path) {
  char* resolved = ::realpath(path.c_str(), nullptr);
  if (resolved == nullptr) return std::unexpected(IoError::last());
  std::filesystem::path out(resolved);
  std::free(resolved);
  return out;
}

std::optional<bool> directory_is_within(int dirfd, std::span<const struct stat> roots) {
  const auto is_a_root = [roots](const struct stat& st) {
    for (const auto& root : roots) {
      if (st.st_dev == root.st_dev && st.st_ino == root.st_ino) return true;
    }
    return false;
  };
  struct stat st {};
  if (::fstat(dirfd, &st) != 0) return std::nullopt;
  UniqueFd at;
  // Deeper than any real tree: a file system loop ends here.
  for (int depth = 0; depth < 4096; ++depth) {
    if (is_a_root(st)) return true;
    const int up = ::openat(at.valid() ? at.get() : dirfd, "..",
                            platform::anchor_dir_access() | O_DIRECTORY | O_CLOEXEC);
    if (up < 0) return std::nullopt;
    UniqueFd up_fd(up);
    struct stat up_st {};
    if (::fstat(up, &up_st) != 0) return std::nullopt;
    if (up_st.st_dev == st.st_dev && up_st.st_ino == st.st_ino) return false;  // "/"
    at = std::move(up_fd);
    st = up_st;
  }
  return std::nullopt;
}

bool path_is_within(const std::filesystem::path& path, const std::filesystem::path& root) {
  auto p = path.begin();
  for (auto r = root.begin(); r != root.end(); ++r, ++p) {
    if (r->empty()) continue;  // a trailing separator of the root
    if (p == path.end() || *p != *r) return false;
  }
  return true;
}

}  // namespace kova::common
