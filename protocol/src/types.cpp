#include "kova/protocol/types.hpp"

#include <cstdio>
#include <cstdlib>

namespace kova::protocol {

ProtocolResult<void> validate_kdf_params(const KdfParams& params) noexcept {
  const bool memory_ok = params.memory_kib >= 8'192 && params.memory_kib <= 4'194'304;
  const bool iterations_ok = params.iterations >= 1 && params.iterations <= 16;
  const bool parallelism_ok = params.parallelism >= 1 && params.parallelism <= 16;
  if (!memory_ok || !iterations_ok || !parallelism_ok) {
    return std::unexpected(ProtocolError::Malformed);
  }
  return {};
}

void fatal_internal_fault(std::string_view message) noexcept {
  std::fwrite(message.data(), 1, message.size(), stderr);
  std::fputc('\n', stderr);
  std::abort();
}

}  // namespace kova::protocol
