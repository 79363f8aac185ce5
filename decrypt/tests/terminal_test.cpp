// The password typed at a terminal: nothing echoed, and the terminal handed
// back with echo on however the read ends. Standard error is a pipe here (a
// log), so the prompt must appear on the terminal and not in the log.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/ioctl.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>

#include "kova/common/fs.hpp"
#include "kova/testing/process.hpp"
#include "kova/testing/vault_meta_builder.hpp"
#include "vault_dir.hpp"

namespace kova::decrypt {
namespace {

using namespace std::chrono_literals;
using common::UniqueFd;

// Generous, for a loaded machine; nothing waits this long when all is well.
constexpr auto kPatience = 60s;
const std::string kPrompt = "Master password: ";

// A pseudo-terminal pair; the test keeps the slave open so its modes can be
// read after the tool is gone.
struct Pty {
  UniqueFd master;
  UniqueFd slave;
  std::string slave_name;
};

std::optional<Pty> open_pty() {
  UniqueFd master(::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC));
  if (master.get() < 0 || ::grantpt(master.get()) != 0 || ::unlockpt(master.get()) != 0)
    return std::nullopt;
  char name[256];
  if (::ptsname_r(master.get(), name, sizeof name) != 0) return std::nullopt;
  UniqueFd slave(::open(name, O_RDWR | O_NOCTTY | O_CLOEXEC));
  if (slave.get() < 0) return std::nullopt;
  ::fcntl(master.get(), F_SETFL, O_NONBLOCK);
  return Pty{std::move(master), std::move(slave), name};
}

bool echo_on(const Pty& pty) {
  termios mode{};
  return ::tcgetattr(pty.slave.get(), &mode) == 0 && (mode.c_lflag & ECHO) != 0;
}

// Waits until the terminal's echo flag has the wanted state.
bool wait_for_echo(const Pty& pty, bool wanted) {
  const auto deadline = std::chrono::steady_clock::now() + kPatience;
  while (echo_on(pty) != wanted) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(5ms);
  }
  return true;
}

// The tool in its own session with the pty as standard input and, unless
// told otherwise, as controlling terminal; standard error is a pipe of its own.
struct TtyRun {
  pid_t pid = -1;
  UniqueFd err;
  UniqueFd resume;  // job control only: a byte written here continues a stopped tool
};

enum class Session { Controlling, NoControllingTerminal, JobControl };

[[noreturn]] void exec_tool(int tty, int err, std::vector<char*>& argv) {
  ::dup2(tty, 0);
  // Standard output stays off the terminal so the screen holds only echo.
  const int null_fd = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
  ::dup2(null_fd, 1);
  ::dup2(err, 2);
  ::signal(SIGINT, SIG_DFL);
  ::execv(argv[0], argv.data());
  ::_exit(127);
}

// Stands in for a shell: runs the tool as the foreground job and, when it
// stops, takes the terminal back until the test says how to continue it:
// 'g' in the foreground (fg), 'b' in the background (bg). Exits as the tool did.
[[noreturn]] void run_as_job(int tty, int err, int resume, std::vector<char*>& argv) {
  const pid_t job = ::fork();
  if (job == 0) {
    ::setpgid(0, 0);
    ::signal(SIGTTOU, SIG_IGN);
    ::tcsetpgrp(tty, ::getpid());
    ::signal(SIGTTOU, SIG_DFL);
    exec_tool(tty, err, argv);
  }
  ::setpgid(job, job);
  ::close(err);
  ::signal(SIGTTOU, SIG_IGN);  // as a shell does, to move the terminal between jobs
  for (;;) {
    int status = 0;
    if (::waitpid(job, &status, WUNTRACED) < 0) ::_exit(125);
    if (WIFEXITED(status)) ::_exit(WEXITSTATUS(status));
    if (WIFSIGNALED(status)) ::_exit(128 + WTERMSIG(status));
    ::tcsetpgrp(tty, ::getpgrp());
    char how;
    if (::read(resume, &how, 1) != 1) ::_exit(124);
    if (how == 'g') ::tcsetpgrp(tty, job);
    ::kill(job, SIGCONT);
  }
}

TtyRun spawn_on_pty(const Pty& pty, const std::vector<std::string>& args,
                    Session session = Session::Controlling) {
  int err_pipe[2], resume_pipe[2];
  if (::pipe2(err_pipe, O_CLOEXEC) != 0 || ::pipe2(resume_pipe, O_CLOEXEC) != 0) return {};
  std::vector<std::string> store{KOVA_DECRYPT_BINARY};
  store.insert(store.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (auto& a : store) argv.push_back(a.data());
  argv.push_back(nullptr);
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::setsid();
    const int tty = ::open(pty.slave_name.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
    const bool controlling = session != Session::NoControllingTerminal;
    if (tty < 0 || (controlling && ::ioctl(tty, TIOCSCTTY, 0) != 0)) ::_exit(126);
    if (session == Session::JobControl) run_as_job(tty, err_pipe[1], resume_pipe[0], argv);
    exec_tool(tty, err_pipe[1], argv);
  }
  ::close(err_pipe[1]);
  ::close(resume_pipe[0]);
  return {pid, UniqueFd(err_pipe[0]), UniqueFd(resume_pipe[1])};
}

// Reads the pipe until it holds at least `until` (or to its end when empty).
std::string read_err(TtyRun& run, std::string& so_far, std::string_view until = {}) {
  const auto deadline = std::chrono::steady_clock::now() + kPatience;
  while (until.empty() || so_far.find(until) == std::string::npos) {
    pollfd p{run.err.get(), POLLIN, 0};
    if (std::chrono::steady_clock::now() > deadline || ::poll(&p, 1, 100) < 0) break;
    if (p.revents == 0) continue;
    char buf[4096];
    const ssize_t n = ::read(run.err.get(), buf, sizeof buf);
    if (n <= 0) break;
    so_far.append(buf, static_cast<std::size_t>(n));
  }
  return so_far;
}

// What the terminal has shown since the last look.
std::string screen(const Pty& pty) {
  std::string shown;
  char buf[4096];
  ssize_t n;
  while ((n = ::read(pty.master.get(), buf, sizeof buf)) > 0)
    shown.append(buf, static_cast<std::size_t>(n));
  return shown;
}

// Waits until the terminal has shown text; what was shown meanwhile is added to `shown`.
bool wait_for_screen(const Pty& pty, std::string& shown, std::string_view text) {
  const auto deadline = std::chrono::steady_clock::now() + kPatience;
  const std::size_t from = shown.size();
  while (shown.find(text, from) == std::string::npos) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(5ms);
    shown += screen(pty);
  }
  return true;
}

void type(const Pty& pty, std::string_view keys) {
  ASSERT_EQ(::write(pty.master.get(), keys.data(), keys.size()), static_cast<ssize_t>(keys.size()));
}

// The child's wait status; a child still running after our patience is killed.
int wait_status(pid_t pid) {
  const auto deadline = std::chrono::steady_clock::now() + kPatience;
  int status = 0;
  for (;;) {
    const pid_t done = ::waitpid(pid, &status, WNOHANG);
    if (done == pid || (done < 0 && errno != EINTR)) return status;
    if (std::chrono::steady_clock::now() > deadline) {
      ADD_FAILURE() << "the tool did not finish; killing it";
      ::kill(pid, SIGKILL);
      ::waitpid(pid, &status, 0);
      return status;
    }
    std::this_thread::sleep_for(5ms);
  }
}

tcflag_t local_modes(const Pty& pty) {
  termios mode{};
  ::tcgetattr(pty.slave.get(), &mode);
  return mode.c_lflag;
}

class TerminalEntry : public ::testing::Test {
 protected:
  void SetUp() override {
    auto opened = open_pty();
    if (!opened) GTEST_SKIP() << "no pseudo-terminal available here";
    pty_ = std::move(*opened);
    ASSERT_TRUE(echo_on(*pty_));
    initial_modes_ = local_modes(*pty_);
    const auto built = testing::build_vault_meta({.password = "tty pass word"});
    vault_ = test::write_vault(dir_.path() / "vault", built.bytes);
  }
  // Starts the tool and waits until its prompt is on the terminal and echo is off.
  TtyRun start_at_prompt(Session session = Session::Controlling) {
    TtyRun run = spawn_on_pty(*pty_, {vault_.string(), (dir_.path() / "out").string()}, session);
    EXPECT_GT(run.pid, 0);
    std::string shown;
    EXPECT_TRUE(wait_for_screen(*pty_, shown, kPrompt)) << "terminal showed: " << shown;
    EXPECT_TRUE(wait_for_echo(*pty_, false)) << "echo was never turned off";
    return run;
  }
  // Types the password at the prompt shown again: it unlocks, unseen, and the
  // terminal's modes are as they were. shown holds the screen so far.
  void unlock_unseen(TtyRun& run, std::string& shown) {
    std::string err;
    type(*pty_, "tty pass word\n");
    read_err(run, err);
    const int status = wait_status(run.pid);
    ASSERT_TRUE(WIFEXITED(status)) << "status " << status;
    EXPECT_TRUE(err.starts_with(std::string(test::kProgress) + "done\n")) << err;
    shown += screen(*pty_);
    EXPECT_EQ(shown.find("pass word"), std::string::npos) << "terminal showed: " << shown;
    EXPECT_EQ(local_modes(*pty_), initial_modes_);
  }
  testing::TempDir dir_;
  std::filesystem::path vault_;
  std::optional<Pty> pty_;
  tcflag_t initial_modes_ = 0;
};

TEST_F(TerminalEntry, TypedPasswordIsNotShownAndUnlocksTheVault) {
  std::string err;
  TtyRun run = start_at_prompt();
  type(*pty_, "tty pass word\n");
  read_err(run, err);
  const int status = wait_status(run.pid);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);  // an empty vault exports
  EXPECT_TRUE(err.starts_with(std::string(test::kProgress) + "done\n")) << err;
  const std::string shown = screen(*pty_);
  // Only the line break of Enter and the closing line reach the terminal.
  const auto closing = shown.find("Exported plaintext to: ");
  EXPECT_EQ(shown.substr(0, closing).find_first_not_of("\r\n"), std::string::npos)
      << "terminal showed: " << shown;
  EXPECT_EQ(shown.find("pass"), std::string::npos) << "terminal showed: " << shown;
  EXPECT_EQ(local_modes(*pty_), initial_modes_);
}

// A signal at the prompt ends the process the way the signal would, and
// the user's terminal is left echoing again.
TEST_F(TerminalEntry, SignalAtThePromptRestoresEcho) {
  struct Case {
    std::string label;
    std::string keys;  // typed at the prompt
    int sent;          // sent with kill, 0 for none
    int ends_by;
  };
  std::vector<Case> cases = {
      {"ctrl-c", "half typed\x03", 0, SIGINT},
      {"ctrl-\\", "half typed\x1c", 0, SIGQUIT},
      {"SIGTERM", "half typed", SIGTERM, SIGTERM},
      {"SIGHUP", "", SIGHUP, SIGHUP},
  };
  // Whatever the signal, if its default is to end the process: from a
  // key, from kill, from a timer or a resource limit, or a fault.
  for (const int sig : {SIGUSR1, SIGUSR2, SIGALRM, SIGVTALRM, SIGPROF, SIGXCPU, SIGXFSZ, SIGPWR,
                        SIGIO, SIGSEGV, SIGABRT, SIGRTMIN, SIGRTMAX})
    cases.push_back({"signal " + std::to_string(sig), "", sig, sig});
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    std::string err;
    TtyRun run = start_at_prompt();
    type(*pty_, c.keys);
    if (c.sent != 0) {
      // Let the typed keys reach the line discipline first.
      if (!c.keys.empty()) std::this_thread::sleep_for(50ms);
      ::kill(run.pid, c.sent);
    }
    const int status = wait_status(run.pid);
    read_err(run, err);
    ASSERT_TRUE(WIFSIGNALED(status)) << "status " << status;
    EXPECT_EQ(WTERMSIG(status), c.ends_by);
    EXPECT_EQ(err, "");
    EXPECT_EQ(local_modes(*pty_), initial_modes_);
    const std::string shown = screen(*pty_);
    EXPECT_EQ(shown.find("half"), std::string::npos) << "terminal showed: " << shown;
    ::tcflush(pty_->slave.get(), TCIOFLUSH);
  }
}

// The stop signals at the prompt: from the key (Ctrl-Z) or from kill.
struct StopCase {
  const char* label;
  std::string keys;  // typed at the prompt
  int sent;          // sent to the tool's process group, 0 for none
};
const std::vector<StopCase> kStops = {
    {"ctrl-z", "\x1a", 0},
    {"SIGTSTP", "", SIGTSTP},
    {"SIGTTIN", "", SIGTTIN},
    {"SIGTTOU", "", SIGTTOU},
};

void stop(const Pty& pty, const StopCase& c) {
  type(pty, c.keys);
  if (c.sent == 0) return;
  // The tool leads the terminal's foreground process group, alone in it.
  const pid_t tool = ::tcgetpgrp(pty.master.get());
  ASSERT_GT(tool, 1);
  ::kill(-tool, c.sent);
}

// Suspending at the prompt hands the shell a terminal that echoes; coming
// back shows the prompt again and turns echo off for the password.
TEST_F(TerminalEntry, SuspendAndResumeAtThePromptKeepsThePasswordHidden) {
  for (const auto& c : kStops) {
    SCOPED_TRACE(c.label);
    TtyRun run = start_at_prompt(Session::JobControl);
    stop(*pty_, c);
    EXPECT_TRUE(wait_for_echo(*pty_, true)) << "echo stayed off while the tool was stopped";
    ASSERT_EQ(::write(run.resume.get(), "g", 1), 1);
    std::string shown;
    EXPECT_TRUE(wait_for_screen(*pty_, shown, kPrompt)) << "terminal showed: " << shown;
    EXPECT_TRUE(wait_for_echo(*pty_, false)) << "echo stayed on after the tool was continued";
    unlock_unseen(run, shown);
  }
}

// Continued in the background (bg), the tool leaves the shell's terminal
// alone: it stops again when it reads, and once brought back (fg) it asks
// again with echo off.
TEST_F(TerminalEntry, ContinuedInTheBackgroundWaitsForTheForeground) {
  TtyRun run = start_at_prompt(Session::JobControl);
  type(*pty_, "\x1a");
  EXPECT_TRUE(wait_for_echo(*pty_, true)) << "echo stayed off while the tool was stopped";
  // The shell takes the second byte only once the tool has stopped again.
  ASSERT_EQ(::write(run.resume.get(), "bg", 2), 2);
  std::string shown;
  EXPECT_TRUE(wait_for_screen(*pty_, shown, kPrompt)) << "terminal showed: " << shown;
  EXPECT_TRUE(wait_for_echo(*pty_, false)) << "echo stayed on in the foreground";
  unlock_unseen(run, shown);
}

// Without a shell the stop itself is discarded; the handler still runs and
// must leave echo off.
TEST_F(TerminalEntry, DiscardedStopAtThePromptKeepsEchoOff) {
  for (const auto& c : kStops) {
    if (c.sent == 0) continue;  // a key stops nothing without a foreground job to stop
    SCOPED_TRACE(c.label);
    std::string err;
    TtyRun run = start_at_prompt();
    std::string shown = screen(*pty_);
    ::kill(run.pid, c.sent);
    // The handler's last step shows the prompt again: only then is it done
    // with the terminal, however late a loaded machine runs it.
    EXPECT_TRUE(wait_for_screen(*pty_, shown, kPrompt)) << "terminal showed: " << shown;
    EXPECT_FALSE(echo_on(*pty_));
    type(*pty_, "tty pass word\n");
    read_err(run, err);
    const int status = wait_status(run.pid);
    ASSERT_TRUE(WIFEXITED(status)) << "status " << status;
    EXPECT_TRUE(err.starts_with(std::string(test::kProgress) + "done\n")) << err;
    EXPECT_EQ(screen(*pty_).find("pass word"), std::string::npos);
    EXPECT_EQ(local_modes(*pty_), initial_modes_);
  }
}

TEST_F(TerminalEntry, FailedTerminalReadEndsTheRunAfterThePrompt) {
  const std::string eof = "kova-decrypt: no password entered (input ended at the prompt)\n";
  for (const std::string keys : {"\x04", "tty pass\x04\x04"}) {
    SCOPED_TRACE(keys);
    std::string err;
    TtyRun run = start_at_prompt();
    type(*pty_, keys);
    const int status = wait_status(run.pid);
    read_err(run, err);
    ASSERT_TRUE(WIFEXITED(status)) << "status " << status;
    EXPECT_EQ(WEXITSTATUS(status), 1);
    EXPECT_EQ(err, eof);
    EXPECT_EQ(local_modes(*pty_), initial_modes_);
    EXPECT_EQ(screen(*pty_).find("pass"), std::string::npos);
  }

  // Standard input is a terminal, but not the process's controlling one:
  // there is nowhere to prompt.
  std::string err;
  TtyRun run = spawn_on_pty(*pty_, {vault_.string(), (dir_.path() / "out").string()},
                            Session::NoControllingTerminal);
  const int status = wait_status(run.pid);
  read_err(run, err);
  ASSERT_TRUE(WIFEXITED(status)) << "status " << status;
  EXPECT_EQ(WEXITSTATUS(status), 1);
  EXPECT_EQ(err, "kova-decrypt: read credential: No such device or address (os error 6)\n");
}

}  // namespace
}  // namespace kova::decrypt
