#include "output.hpp"

#include <unistd.h>

#include <cerrno>

namespace kova::decrypt {

namespace {

common::IoResult<void> write_fd(int fd, std::string_view text) noexcept {
  while (!text.empty()) {
    const ssize_t n = ::write(fd, text.data(), text.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::unexpected(common::IoError::last());
    if (n == 0) return std::unexpected(common::IoError::write_zero());
    text.remove_prefix(static_cast<std::size_t>(n));
  }
  return {};
}

}  // namespace

common::IoResult<void> write_stdout(std::string_view text) noexcept { return write_fd(1, text); }

// Nowhere left to report a failing standard error.
void write_stderr(std::string_view text) noexcept { (void)write_fd(2, text); }

}  // namespace kova::decrypt
