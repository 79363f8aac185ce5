#pragma once
// Interruption by the user (Ctrl-C, Ctrl-\, a closed terminal, kill), a
// timer or a resource limit becomes a request to cancel. The run honours it
// at its next check, so the staging and temporary directories are removed;
// then the process ends by the same signal, so a shell sees the interruption
// (a loop stops, $? is 128 + n).

#include <csignal>

namespace kova::decrypt {

// From now until exit, every signal that would end the process from
// outside (SIGINT, SIGTERM, SIGHUP, SIGQUIT, SIGALRM, SIGUSR1, SIGXFSZ, ...)
// only raises the flag. A signal the process was started with ignored
// (nohup, background jobs) stays ignored.
void catch_interruptions() noexcept;

// The first of those signals to arrive, 0 before; never lowered.
[[nodiscard]] const volatile std::sig_atomic_t& interruption_flag() noexcept;

// The run reported that it stopped for the flag.
void note_cancel_reported() noexcept;

// Once everything the run owned is released: after a reported cancel,
// restores the signal's default action and raises it, so the process dies
// by it. Returns when there was no such cancel.
void end_by_reported_interruption() noexcept;

}  // namespace kova::decrypt
