#include <span>

#include "core_dumps.hpp"
#include "kova/decrypt/run.hpp"

int main(int argc, char** argv) {
  // Before anything secret exists in memory.
  kova::decrypt::disable_core_dumps();
  return kova::decrypt::run(std::span<char*>(argv, static_cast<std::size_t>(argc)));
}
