#pragma once
// Runs a program the way a user would and captures what it writes, for
// end-to-end tests of the tool: to its end in one call, or started in the
// background for a test that acts on it while it runs (signals it, watches
// its standard error, holds it at a file).

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace kova::testing {

struct ProcessResult {
  std::string out;  // standard output
  std::string err;  // standard error
  int status = -1;  // exit status, or 128 + signal number
  int signal = 0;   // the signal that ended the process; 0 when it exited
  bool timed_out = false;  // killed for outliving the patience it was given
};

struct ProcessOptions {
  // Bytes piped into standard input, which is then closed; nullopt leaves it
  // at /dev/null.
  std::optional<std::string> stdin_data = std::string();
  // Standard input stays open once stdin_data is fed, until wait(): the
  // program waits there for more.
  bool keep_stdin_open = false;
  std::optional<std::filesystem::path> cwd;
  // Extra environment variables (name, value) on top of the inherited ones.
  std::vector<std::pair<std::string, std::string>> env;
  int stdout_fd = -1;      // given to the program as standard output; -1: captured
  int stderr_fd = -1;      // given to it as standard error (a pty); -1: captured
  int stderr_reader = -1;  // where that standard error is read from (the pty's master)
  std::vector<int> ignored_signals;  // ignored when the program starts, as nohup does
  // As root, start the program without CAP_DAC_OVERRIDE and CAP_DAC_READ_SEARCH,
  // so permission bits bind it as they bind an ordinary user. If they cannot
  // be dropped the program is not started and the child exits with
  // kCannotDropPrivileges.
  bool obey_permission_bits = false;
  // RLIMIT_CORE (soft and hard) for the program; nullopt inherits.
  std::optional<std::uint64_t> core_limit;
  // RLIMIT_AS (soft and hard) for the program, in bytes; nullopt inherits.
  std::optional<std::uint64_t> address_space_limit;
  // RLIMIT_FSIZE (soft and hard) for the program, in bytes; nullopt inherits.
  std::optional<std::uint64_t> file_size_limit;
  // The program cannot start threads (refuse_new_threads); if that cannot be
  // arranged it is not started and the child exits with kCannotRefuseThreads.
  bool refuse_threads = false;
};

inline constexpr int kCannotDropPrivileges = 125;
inline constexpr int kCannotRefuseThreads = 124;

// From now on this process, and what it executes, cannot start a thread:
// creating one fails with EAGAIN, as it does at a process limit (RLIMIT_NPROC,
// which does not bind root, or a cgroup's pids.max). Processes can still be
// forked. False when the filter cannot be installed. Async-signal-safe.
[[nodiscard]] bool refuse_new_threads() noexcept;
// Whether refuse_new_threads works here, tried in a child process.
[[nodiscard]] bool threads_can_be_refused();

// A program started in the background, with no controlling terminal and the
// usual signal dispositions.
class ChildProcess {
 public:
  ChildProcess(const std::filesystem::path& binary, const std::vector<std::string>& args,
               const ProcessOptions& options = {});
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;
  // A child still running is killed and reaped.
  ~ChildProcess();

  [[nodiscard]] pid_t pid() const noexcept { return pid_; }
  void signal(int sig) const;
  // Standard error collected so far.
  [[nodiscard]] const std::string& err() const noexcept { return result_.err; }
  // Collects output until standard error holds text; false if it does not
  // within patience, or the stream ends first.
  [[nodiscard]] bool wait_for_err(std::string_view text, std::chrono::milliseconds patience);
  // Feeds standard input, collects both output streams and reaps the child;
  // one that outlives patience is killed (timed_out). Call once.
  [[nodiscard]] ProcessResult wait(
      std::optional<std::chrono::milliseconds> patience = std::nullopt);

 private:
  // Moves what is ready within timeout_ms; false when nothing moved.
  bool pump(int timeout_ms);
  void feed_stdin() noexcept;
  void close_stdin() noexcept;
  [[nodiscard]] bool reap(bool block);

  pid_t pid_ = -1;
  bool exited_ = false;
  int in_fd_ = -1;
  std::string pending_in_;
  std::size_t in_written_ = 0;
  bool close_stdin_when_fed_ = true;
  int out_fd_ = -1;
  int err_fd_ = -1;        // our end of the standard error pipe
  int err_reader_ = -1;    // where standard error is read: err_fd_ or the caller's
  ProcessResult result_;
};

// Runs binary with args (program name excluded) to its end.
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
