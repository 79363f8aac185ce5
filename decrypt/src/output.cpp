#include "output.hpp"

#include <unistd.h>

#include <cerrno>

namespace kova::decrypt {

namespace {

void write_fd(int fd, std::string_view text) noexcept {
  while (!text.empty()) {
    const ssize_t n = ::write(fd, text.data(), text.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;  // nowhere left to report a failing terminal
    text.remove_prefix(static_cast<std::size_t>(n));
  }
}

}  // namespace

void write_stdout(std::string_view text) noexcept { write_fd(1, text); }
void write_stderr(std::string_view text) noexcept { write_fd(2, text); }

}  // namespace kova::decrypt
