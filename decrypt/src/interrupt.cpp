#include "interrupt.hpp"

#include <signal.h>

namespace kova::decrypt {

namespace {

volatile std::sig_atomic_t g_interrupted = 0;

// Only the flag: anything more would not be safe inside a handler, and a
// second signal during the clean-up must not cut it short.
extern "C" void note_interruption(int) { g_interrupted = 1; }

constexpr int kInterruptions[] = {SIGINT, SIGTERM, SIGHUP};

}  // namespace

void catch_interruptions() noexcept {
  struct sigaction sa {};
  sa.sa_handler = note_interruption;
  sigemptyset(&sa.sa_mask);
  sa.sa_flags = SA_RESTART;  // reads and writes carry on; the flag is checked between items
  for (const int sig : kInterruptions) {
    struct sigaction inherited {};
    if (::sigaction(sig, nullptr, &inherited) == 0 && inherited.sa_handler == SIG_IGN) continue;
    ::sigaction(sig, &sa, nullptr);
  }
}

const volatile std::sig_atomic_t& interruption_flag() noexcept { return g_interrupted; }

}  // namespace kova::decrypt
