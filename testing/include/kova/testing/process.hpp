#pragma once
// Runs a program the way a user would and captures what it writes, for
// end-to-end tests of the tool.

#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace kova::testing {

struct ProcessResult {
  std::string out;  // standard output
  std::string err;  // standard error
  int status = -1;  // exit status, or 128 + signal number
  int signal = 0;   // the signal that ended the process; 0 when it exited
};

struct ProcessOptions {
  // Bytes piped into standard input; nullopt leaves it at /dev/null.
  std::optional<std::string> stdin_data = std::string();
  std::optional<std::filesystem::path> cwd;
  // Extra environment variables (name, value) on top of the inherited ones.
  std::vector<std::pair<std::string, std::string>> env;
};

// Spawns binary with args (program name excluded) and waits for it.
[[nodiscard]] ProcessResult run_process(const std::filesystem::path& binary,
                                        const std::vector<std::string>& args,
                                        const ProcessOptions& options = {});

// A fresh empty directory under the system temporary directory, removed with
// everything in it when the object goes away.
class TempDir {
 public:
  TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  ~TempDir();
  [[nodiscard]] const std::filesystem::path& path() const noexcept { return path_; }

 private:
  std::filesystem::path path_;
};

}  // namespace kova::testing
