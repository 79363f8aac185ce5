#pragma once
// The run sequence of the command-line tool: one export per invocation.

#include <span>

namespace kova::decrypt {

// Runs the tool with the process arguments (program name first) and returns
// the exit status: 0 success or help, 1 failure, 2 rejected command line.
// A run cancelled by a signal returns 1; main then ends the process by that
// signal, once everything the run held is released.
[[nodiscard]] int run(std::span<char*> argv);

}  // namespace kova::decrypt
