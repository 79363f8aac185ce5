#pragma once
// Runs the built tool for end-to-end tests.

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "kova/testing/process.hpp"

namespace kova::decrypt::test {

inline testing::ProcessResult run_tool(const std::vector<std::string>& args,
                                       const testing::ProcessOptions& options = {}) {
  return testing::run_process(KOVA_DECRYPT_BINARY, args, options);
}

inline std::string read_text(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

inline std::string usage_text() {
  return read_text(std::filesystem::path(KOVA_SOURCE_DIR) / "decrypt/tests/data/usage.txt");
}

}  // namespace kova::decrypt::test
