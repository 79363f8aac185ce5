#pragma once
// Keeps a crash from writing the process's memory, and with it the keys and
// the credential, to disk.

namespace kova::decrypt {

// Sets the core file size limit to zero and, on Linux, marks the process not
// dumpable (which also stops core handlers that ignore the limit, and ptrace
// attaches by other processes of the same user). Call first thing in main. Failures are
// ignored: the export still runs where the platform refuses.
void disable_core_dumps() noexcept;

}  // namespace kova::decrypt
