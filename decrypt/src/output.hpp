#pragma once
// Every line the tool writes goes through these: one write call per message,
// so a line is never interleaved or split by buffering.

#include <string_view>

namespace kova::decrypt {

void write_stdout(std::string_view text) noexcept;
void write_stderr(std::string_view text) noexcept;

}  // namespace kova::decrypt
