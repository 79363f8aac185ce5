#pragma once
// Thin, error-as-value wrappers over the file-system calls every layer uses.

#include <sys/stat.h>

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "kova/common/io_error.hpp"
#include "kova/common/secure_buffer.hpp"

namespace kova::common {

template <class T>
using IoResult = std::expected<T, IoError>;

// Owns a file descriptor; closes it on release.
class UniqueFd {
 public:
  UniqueFd() noexcept = default;
  explicit UniqueFd(int fd) noexcept : fd_(fd) {}
  UniqueFd(UniqueFd&& o) noexcept : fd_(std::exchange(o.fd_, -1)) {}
  UniqueFd& operator=(UniqueFd&& o) noexcept;
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;
  ~UniqueFd();

  [[nodiscard]] int get() const noexcept { return fd_; }
  [[nodiscard]] bool valid() const noexcept { return fd_ >= 0; }
  // Closes now and reports the error close gives.
  [[nodiscard]] IoResult<void> close();
  // Hands the descriptor over to a new owner, unclosed.
  [[nodiscard]] int release() noexcept { return std::exchange(fd_, -1); }

 private:
  int fd_ = -1;
};

[[nodiscard]] IoResult<UniqueFd> open_read(const std::filesystem::path& path);
// Opens a directory the user named, by its path (the one lookup by path;
// everything below it then goes through the descriptor). access is O_RDONLY,
// or platform::anchor_dir_access() for a handle that only anchors *at calls.
[[nodiscard]] IoResult<UniqueFd> open_dir(const std::filesystem::path& dir, int access);
// Reads a whole file (follows symbolic links). Not for plaintext.
[[nodiscard]] IoResult<std::vector<std::uint8_t>> read_file(const std::filesystem::path& path);
// Reads a whole file into a wiping buffer the caller keeps, replacing its
// bytes: a loop over large files reuses the pages instead of faulting in fresh
// ones per file.
[[nodiscard]] IoResult<void> read_file_into(const std::filesystem::path& path, SecureBuffer& out);
// Writes every byte, retrying partial and interrupted writes; zero progress is WriteZero.
[[nodiscard]] IoResult<void> write_all(int fd, std::span<const std::uint8_t> bytes) noexcept;
// One read into out, retried when interrupted: the bytes read, 0 at end of file.
[[nodiscard]] IoResult<std::size_t> read_some(int fd, std::span<std::uint8_t> out) noexcept;
// Reads fd to its end into a buffer the caller owns: resize(n) gives it n
// bytes and returns where they start. Starts at hint + 1 bytes (the spare
// byte tells end of file without another call), never asks for more than
// limit, and leaves the buffer at the bytes read. Returns their count, which
// is limit when the file holds at least that many (the rest is not read).
template <class Resize>
[[nodiscard]] IoResult<std::size_t> read_to_end(int fd, std::size_t hint, std::size_t limit,
                                                Resize&& resize) {
  std::size_t size = hint < limit ? hint + 1 : limit;
  std::uint8_t* data = resize(size);
  std::size_t used = 0;
  while (used < limit) {
    if (used == size) {
      size = limit - size > size + 4096 ? size * 2 + 4096 : limit;
      data = resize(size);
    }
    const auto n = read_some(fd, {data + used, size - used});
    if (!n) {
      resize(used);  // nothing unread stays visible
      return std::unexpected(n.error());
    }
    if (*n == 0) break;
    used += *n;
  }
  resize(used);
  return used;
}
// Reads exactly out.size() bytes; a short file is UnexpectedEof.
[[nodiscard]] IoResult<void> read_exact(int fd, std::span<std::uint8_t> out);
// The same at a file offset, leaving the file position alone, so that threads
// may share the descriptor.
[[nodiscard]] IoResult<void> read_exact_at(int fd, std::uint64_t offset,
                                           std::span<std::uint8_t> out);
// Full data and metadata sync (F_FULLFSYNC where the system has it).
[[nodiscard]] IoResult<void> sync_fd(int fd);
// Opens a directory read-only and syncs it.
[[nodiscard]] IoResult<void> sync_dir(const std::filesystem::path& dir);
// Creates name in the directory dirfd for writing, never over anything that
// exists there (a symbolic link included), mode 0666 before umask.
[[nodiscard]] IoResult<UniqueFd> create_new_at(int dirfd, const char* name);
// Opens the directory name inside dirfd, refusing a symbolic link.
[[nodiscard]] IoResult<UniqueFd> open_dir_at(int dirfd, const char* name);
// An entry of a directory: its name and its d_type (DT_UNKNOWN when the file
// system does not say).
// A name as listed: the export's own tree holds note titles, so names are
// wiped when they go.
struct DirName {
  WipingString name;
  unsigned char type;
};
// The entries of the directory dirfd (which may be an anchor only),
// "." and ".." left out.
[[nodiscard]] IoResult<std::vector<DirName>> list_dir_at(int dirfd);
// The absolute path with every link, "." and ".." resolved; the path must exist.
[[nodiscard]] IoResult<std::filesystem::path> canonical_path(const std::filesystem::path& path);
// Whether the directory dirfd is one of roots (by st_dev and st_ino) or lies
// below one, found by walking up through ".." from the descriptor: no path is
// resolved again. Nothing when an ancestor cannot be opened (without O_PATH,
// one the user may search but not read). A bind mount of a folder below a
// root is left through ".." at the mount, never reaching the root: that
// folder's own identity among roots catches it.
[[nodiscard]] std::optional<bool> directory_is_within(int dirfd,
                                                      std::span<const struct stat> roots);
// Component-wise prefix test: "/a/bc" is not within "/a/b"; a path is within itself.
[[nodiscard]] bool path_is_within(const std::filesystem::path& path,
                                  const std::filesystem::path& root);

}  // namespace kova::common
