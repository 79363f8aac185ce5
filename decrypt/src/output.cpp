#include "output.hpp"

#include "kova/common/byte_cursor.hpp"

namespace kova::decrypt {

namespace {

common::IoResult<void> write_text(int fd, std::string_view text) noexcept {
  return common::write_all(fd, common::as_bytes(text));
}

}  // namespace

common::IoResult<void> write_stdout(std::string_view text) noexcept { return write_text(1, text); }

// Nowhere left to report a failing standard error.
void write_stderr(std::string_view text) noexcept { (void)write_text(2, text); }

}  // namespace kova::decrypt
