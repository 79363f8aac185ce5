#include <signal.h>

#include <span>

#include "core_dumps.hpp"
#include "interrupt.hpp"
#include "kova/decrypt/run.hpp"

int main(int argc, char** argv) {
  // Before anything secret exists in memory.
  kova::decrypt::disable_core_dumps();
  // A closed standard output is a write error the run reports, with the export
  // already published, not a signal that ends the process before the summary.
  ::signal(SIGPIPE, SIG_IGN);
  const int status = kova::decrypt::run(std::span<char*>(argv, static_cast<std::size_t>(argc)));
  // Only here: every key and the credential have been wiped by now.
  kova::decrypt::end_by_reported_interruption();
  return status;
}
