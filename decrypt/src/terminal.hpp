#pragma once
// Reading one line from the controlling terminal with echo off.

#include <expected>
#include <string_view>

#include "kova/common/io_error.hpp"
#include "kova/common/secure_buffer.hpp"

namespace kova::decrypt {

// Opens the controlling terminal, shows the prompt, turns echo off, reads one
// line and restores the terminal on every path, including when a signal ends
// the process. The prompt goes to standard error when that is a terminal,
// otherwise to the controlling terminal, so a log of standard error does not
// swallow it; after a stop (Ctrl-Z) and continue it is shown again. The
// prompt must outlive the call (a literal). Returns the line without its
// terminator; end of input before Enter is an UnexpectedEof error.
[[nodiscard]] std::expected<common::SecureBuffer, common::IoError> read_terminal_line(
    std::string_view prompt);

}  // namespace kova::decrypt
