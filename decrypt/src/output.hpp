#pragma once
// Every line the tool writes goes through these: one write call per message,
// so a line is never interleaved or split by buffering.

#include <string_view>

#include "kova/common/fs.hpp"

namespace kova::decrypt {

// Standard output carries what scripts read, so a failed write is an error.
[[nodiscard]] common::IoResult<void> write_stdout(std::string_view text) noexcept;
void write_stderr(std::string_view text) noexcept;

}  // namespace kova::decrypt
