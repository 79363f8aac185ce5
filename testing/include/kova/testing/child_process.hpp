#pragma once
// A program started for a test that acts on it while it runs: feeds its
// standard input in pieces, signals it, or watches its files mid-run.

#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "kova/testing/process.hpp"

namespace kova::testing {

struct ChildOptions {
  std::optional<std::filesystem::path> cwd;
  std::vector<std::pair<std::string, std::string>> env;
  // As root, start the program without CAP_DAC_OVERRIDE and CAP_DAC_READ_SEARCH,
  // so permission bits bind it as they bind an ordinary user. If they cannot
  // be dropped the program is not started and the child exits with
  // kCannotDropPrivileges.
  bool obey_permission_bits = false;
  // RLIMIT_CORE (soft and hard) for the program; nullopt inherits.
  std::optional<std::uint64_t> core_limit;
};

inline constexpr int kCannotDropPrivileges = 125;

class ChildProcess {
 public:
  ChildProcess(const std::filesystem::path& binary, const std::vector<std::string>& args,
               const ChildOptions& options = {});
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;
  // A child still running is killed and reaped.
  ~ChildProcess();

  [[nodiscard]] pid_t pid() const noexcept { return pid_; }
  // Blocks until every byte is in the pipe.
  void write_stdin(std::string_view bytes);
  void close_stdin();
  void signal(int sig);
  // Closes standard input, collects both output streams to their end and
  // reaps the child. Call once.
  [[nodiscard]] ProcessResult wait();

 private:
  pid_t pid_ = -1;
  int in_fd_ = -1;
  int out_fd_ = -1;
  int err_fd_ = -1;
};

}  // namespace kova::testing
