// The two readers a container is verified and extracted through.

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <limits>

#include "kova/common/platform.hpp"
#include "kova/format/backup_container.hpp"

namespace kova::format {

using common::IoError;
using common::IoResult;

FileContainerReader::FileContainerReader(int fd) noexcept : fd_(fd) {
  // Only advice: a failure changes nothing but speed.
  common::platform::advise_sequential(fd_);
}

IoResult<void> FileContainerReader::read_exact(std::span<std::uint8_t> out) {
  return common::read_exact(fd_, out);
}

IoResult<void> FileContainerReader::read_at(std::uint64_t offset,
                                            std::span<std::uint8_t> out) const {
  return common::read_exact_at(fd_, offset, out);
}

IoResult<void> FileContainerReader::seek_to(std::uint64_t offset) {
  if (offset > static_cast<std::uint64_t>(std::numeric_limits<off_t>::max()))
    return std::unexpected(IoError::from_errno(EINVAL));
  if (::lseek(fd_, static_cast<off_t>(offset), SEEK_SET) < 0)
    return std::unexpected(IoError::last());
  return {};
}

IoResult<std::uint64_t> FileContainerReader::seek_end() {
  const off_t end = ::lseek(fd_, 0, SEEK_END);
  if (end < 0) return std::unexpected(IoError::last());
  return static_cast<std::uint64_t>(end);
}

IoResult<void> MemoryContainerReader::read_exact(std::span<std::uint8_t> out) {
  const std::uint64_t available = pos_ < bytes_.size() ? bytes_.size() - pos_ : 0;
  const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(available, out.size()));
  // Like a file: what there is gets read, then the end is reported.
  if (n > 0) std::memcpy(out.data(), bytes_.data() + pos_, n);
  pos_ += n;
  if (n < out.size()) return std::unexpected(IoError::unexpected_eof());
  return {};
}

IoResult<void> MemoryContainerReader::read_at(std::uint64_t offset,
                                              std::span<std::uint8_t> out) const {
  if (offset > bytes_.size() || out.size() > bytes_.size() - offset)
    return std::unexpected(IoError::unexpected_eof());
  if (!out.empty()) std::memcpy(out.data(), bytes_.data() + offset, out.size());
  return {};
}

IoResult<void> MemoryContainerReader::seek_to(std::uint64_t offset) {
  pos_ = offset;  // past the end is allowed, as for a file; reads there report the end
  return {};
}

IoResult<std::uint64_t> MemoryContainerReader::seek_end() {
  pos_ = bytes_.size();
  return bytes_.size();
}

}  // namespace kova::format
