#include <span>

#include "kova/decrypt/run.hpp"

int main(int argc, char** argv) {
  return kova::decrypt::run(std::span<char*>(argv, static_cast<std::size_t>(argc)));
}
