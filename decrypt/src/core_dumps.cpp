#include "core_dumps.hpp"

#include <sys/prctl.h>
#include <sys/resource.h>

namespace kova::decrypt {

void disable_core_dumps() noexcept {
  const rlimit none{0, 0};
  (void)::setrlimit(RLIMIT_CORE, &none);
  (void)::prctl(PR_SET_DUMPABLE, 0, 0, 0, 0);
}

}  // namespace kova::decrypt
