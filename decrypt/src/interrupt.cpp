#include "interrupt.hpp"

#include <signal.h>

#include "ending_signals.hpp"

namespace kova::decrypt {

namespace {

volatile std::sig_atomic_t g_interrupted = 0;
bool g_cancel_reported = false;

// Only the flag: anything more would not be safe inside a handler, and a
// second signal during the clean-up must not cut it short.
extern "C" void note_interruption(int sig) {
  if (g_interrupted == 0) g_interrupted = sig;
}

}  // namespace

void catch_interruptions() noexcept {
  struct sigaction sa {};
  sa.sa_handler = note_interruption;
  sigemptyset(&sa.sa_mask);
  sa.sa_flags = SA_RESTART;  // reads and writes carry on; the flag is checked between items
  for_each_outside_ending_signal([&sa](int sig) {
    struct sigaction inherited {};
    if (::sigaction(sig, nullptr, &inherited) == 0 && inherited.sa_handler == SIG_IGN) return;
    ::sigaction(sig, &sa, nullptr);
  });
}

const volatile std::sig_atomic_t& interruption_flag() noexcept { return g_interrupted; }

void note_cancel_reported() noexcept { g_cancel_reported = g_interrupted != 0; }

void end_by_reported_interruption() noexcept {
  if (!g_cancel_reported) return;
  const int sig = g_interrupted;
  struct sigaction default_action {};
  default_action.sa_handler = SIG_DFL;
  sigemptyset(&default_action.sa_mask);
  ::sigaction(sig, &default_action, nullptr);
  sigset_t just_this;
  sigemptyset(&just_this);
  sigaddset(&just_this, sig);
  ::sigprocmask(SIG_UNBLOCK, &just_this, nullptr);
  ::raise(sig);
}

}  // namespace kova::decrypt
