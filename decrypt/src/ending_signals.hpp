#pragma once
// The signals whose default action ends the process, for the handlers that
// must put something right before it goes (the terminal's echo, the staging
// directory). SIGKILL cannot be caught; nothing survives it.

#include <signal.h>

#include <initializer_list>

namespace kova::decrypt {

// Sent from outside (a key, kill, a timer) or raised by the kernel for a
// resource limit: a handler may note them and return.
template <class F>
void for_each_outside_ending_signal(F&& f) {
  for (const int sig : {SIGHUP, SIGINT, SIGQUIT, SIGTERM, SIGUSR1, SIGUSR2, SIGALRM, SIGVTALRM,
                        SIGPROF, SIGXCPU, SIGXFSZ})
    f(sig);
#ifdef SIGPOLL
  f(SIGPOLL);
#endif
#ifdef SIGPWR
  f(SIGPWR);
#endif
#ifdef SIGSTKFLT
  f(SIGSTKFLT);
#endif
#ifdef SIGRTMIN
  for (int sig = SIGRTMIN; sig <= SIGRTMAX; ++sig) f(sig);
#endif
}

// Faults the process raises on itself: a handler must not return from them,
// since the faulting instruction would only run again.
template <class F>
void for_each_fault_signal(F&& f) {
  for (const int sig : {SIGABRT, SIGBUS, SIGFPE, SIGILL, SIGSEGV, SIGSYS, SIGTRAP}) f(sig);
}

}  // namespace kova::decrypt
