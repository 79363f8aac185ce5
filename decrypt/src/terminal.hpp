#pragma once
// Reading one line from the controlling terminal with echo off.

#include <expected>

#include "kova/common/io_error.hpp"
#include "kova/common/secure_buffer.hpp"

namespace kova::decrypt {

// Opens the controlling terminal, turns echo off, reads one line and restores
// the terminal on every path, including when a signal ends the process.
// Returns the line without its terminator.
[[nodiscard]] std::expected<common::SecureBuffer, common::IoError> read_terminal_line();

}  // namespace kova::decrypt
