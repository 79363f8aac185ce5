#pragma once
// Interruption by the user (Ctrl-C, a closed terminal, kill) becomes a
// request to cancel. The run honours it at its next check, so the staging
// and temporary directories are removed before the process exits.

#include <csignal>

namespace kova::decrypt {

// From now until exit, SIGINT, SIGTERM and SIGHUP only raise the flag. A
// signal the process was started with ignored (nohup, background jobs)
// stays ignored.
void catch_interruptions() noexcept;

// Raised once one of those signals has arrived; never lowered.
[[nodiscard]] const volatile std::sig_atomic_t& interruption_flag() noexcept;

}  // namespace kova::decrypt
