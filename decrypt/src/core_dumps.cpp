#include "core_dumps.hpp"

#include "kova/common/platform.hpp"

namespace kova::decrypt {

void disable_core_dumps() noexcept { common::platform::disable_core_dumps(); }

}  // namespace kova::decrypt
