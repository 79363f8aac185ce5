#include "kova/decrypt/run.hpp"

namespace kova::decrypt {

int run(std::span<char*>) { return 1; }

}  // namespace kova::decrypt
