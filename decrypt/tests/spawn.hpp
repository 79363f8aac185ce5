#pragma once
// The tool started in the background, for tests that act while it runs:
// send it signals, watch its standard error, hold it at a vault file.

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/fanotify.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <filesystem>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "cli.hpp"
#include "kova/common/fs.hpp"
#include "kova/testing/process.hpp"

extern char** environ;

namespace kova::decrypt::test {

using namespace std::chrono_literals;

// Generous, for a loaded machine; nothing waits this long when all is well.
inline constexpr auto kPatience = 60s;

struct SpawnOptions {
  std::string stdin_data;
  std::vector<std::pair<std::string, std::string>> env;  // set on top of the inherited ones
  int stdout_fd = -1;                // given to the tool as standard output; -1: a pipe
  int stderr_fd = -1;                // given to the tool as standard error (a pty); -1: a pipe
  int stderr_reader = -1;            // where the test reads that standard error from
  std::vector<int> ignored_signals;  // ignored when the tool starts, as nohup does
};

class Spawned {
 public:
  Spawned(const std::vector<std::string>& args, const SpawnOptions& options)
      : err_reader_(options.stderr_reader) {
    int in[2], out[2], err[2];
    if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0 || ::pipe2(err, O_CLOEXEC) != 0)
      return;
    // Everything the child needs is built before fork: the test runner has threads.
    std::vector<std::string> argv_store{KOVA_DECRYPT_BINARY};
    argv_store.insert(argv_store.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (auto& a : argv_store) argv.push_back(a.data());
    argv.push_back(nullptr);
    std::vector<std::string> env_store;
    for (char** e = environ; *e != nullptr; ++e) {
      const std::string entry(*e);
      bool replaced = false;
      for (const auto& [name, value] : options.env) replaced |= entry.starts_with(name + "=");
      if (!replaced) env_store.push_back(entry);
    }
    for (const auto& [name, value] : options.env) env_store.push_back(name + "=" + value);
    std::vector<char*> envp;
    for (auto& e : env_store) envp.push_back(e.data());
    envp.push_back(nullptr);

    pid_ = ::fork();
    if (pid_ == 0) {
      ::setsid();  // no controlling terminal: the credential comes from the pipe
      ::dup2(in[0], 0);
      ::dup2(options.stdout_fd >= 0 ? options.stdout_fd : out[1], 1);
      ::dup2(options.stderr_fd >= 0 ? options.stderr_fd : err[1], 2);
      for (const int sig : {SIGINT, SIGTERM, SIGHUP, SIGPIPE}) ::signal(sig, SIG_DFL);
      for (const int sig : options.ignored_signals) ::signal(sig, SIG_IGN);
      sigset_t none;
      sigemptyset(&none);
      ::sigprocmask(SIG_SETMASK, &none, nullptr);
      ::execve(argv[0], argv.data(), envp.data());
      ::_exit(127);
    }
    ::close(in[0]);
    ::close(out[1]);
    ::close(err[1]);
    // A password fits in the pipe at once.
    (void)!::write(in[1], options.stdin_data.data(), options.stdin_data.size());
    ::close(in[1]);
    out_ = common::UniqueFd(out[0]);
    err_pipe_ = common::UniqueFd(err[0]);
    if (err_reader_ < 0) err_reader_ = err_pipe_.get();
  }
  Spawned(const Spawned&) = delete;
  Spawned& operator=(const Spawned&) = delete;
  ~Spawned() {
    if (pid_ > 0 && !exited_) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
  }

  [[nodiscard]] bool started() const { return pid_ > 0; }
  [[nodiscard]] pid_t pid() const { return pid_; }
  void signal(int sig) const { ASSERT_EQ(::kill(pid_, sig), 0); }
  [[nodiscard]] const std::string& err() const { return result_.err; }

  // Collects output until standard error holds text; false if it never does.
  bool wait_for_err(std::string_view text) {
    const auto deadline = std::chrono::steady_clock::now() + kPatience;
    while (result_.err.find(text) == std::string::npos) {
      if (std::chrono::steady_clock::now() > deadline || (out_.get() < 0 && err_reader_ < 0))
        return false;
      pump(50);
    }
    return true;
  }

  // Collects everything until the tool exits; status as run_process gives it.
  testing::ProcessResult finish() {
    const auto deadline = std::chrono::steady_clock::now() + kPatience;
    while (!exited_) {
      int wstatus = 0;
      const pid_t done = ::waitpid(pid_, &wstatus, WNOHANG);
      if (done == pid_) {
        exited_ = true;
        result_.status = WIFEXITED(wstatus) ? WEXITSTATUS(wstatus) : 128 + WTERMSIG(wstatus);
        result_.signal = WIFSIGNALED(wstatus) ? WTERMSIG(wstatus) : 0;
        break;
      }
      if (std::chrono::steady_clock::now() > deadline) {
        ADD_FAILURE() << "the tool did not finish; killing it";
        ::kill(pid_, SIGKILL);
      }
      pump(20);
    }
    // What the tool wrote last may still be on its way through a pty.
    while (pump(200)) {
    }
    return result_;
  }

 private:
  // Reads what has arrived within timeout_ms; false when nothing came.
  bool pump(int timeout_ms) {
    pollfd fds[2];
    nfds_t n = 0;
    if (out_.get() >= 0) fds[n++] = {out_.get(), POLLIN, 0};
    if (err_reader_ >= 0) fds[n++] = {err_reader_, POLLIN, 0};
    if (n == 0 || ::poll(fds, n, timeout_ms) <= 0) return false;
    bool got = false;
    for (nfds_t i = 0; i < n; ++i) {
      if (fds[i].revents == 0) continue;
      char buf[4096];
      const ssize_t r = ::read(fds[i].fd, buf, sizeof buf);
      if (r > 0) {
        (fds[i].fd == out_.get() ? result_.out : result_.err).append(buf, static_cast<std::size_t>(r));
        got = true;
      } else if (r == 0 || (errno != EINTR && errno != EAGAIN)) {
        if (fds[i].fd == out_.get()) out_ = common::UniqueFd();
        else err_reader_ = -1;
      }
    }
    return got;
  }

  pid_t pid_ = -1;
  bool exited_ = false;
  common::UniqueFd out_;
  common::UniqueFd err_pipe_;
  int err_reader_;
  testing::ProcessResult result_;
};

// Holds the tool when it opens a vault file, until the test lets it go: the
// kernel asks the test (fanotify) before that open completes. Needs the
// privilege to watch file access; without it, available() is false.
class Gate {
 public:
  explicit Gate(const std::filesystem::path& file) {
    fan_ = common::UniqueFd(::fanotify_init(FAN_CLASS_CONTENT | FAN_CLOEXEC, O_RDONLY | O_CLOEXEC));
    ok_ = fan_.valid() &&
          ::fanotify_mark(fan_.get(), FAN_MARK_ADD, FAN_OPEN_PERM, AT_FDCWD, file.c_str()) == 0;
  }
  ~Gate() { release(); }
  Gate(const Gate&) = delete;
  Gate& operator=(const Gate&) = delete;

  [[nodiscard]] bool available() const { return ok_; }
  // Waits until the tool opens the file: from then on it waits for us.
  bool reached() {
    const auto deadline = std::chrono::steady_clock::now() + kPatience;
    while (ok_ && !held_.valid()) {
      pollfd p{fan_.get(), POLLIN, 0};
      if (::poll(&p, 1, 50) > 0) {
        fanotify_event_metadata event{};
        if (::read(fan_.get(), &event, sizeof event) == static_cast<ssize_t>(sizeof event) &&
            event.fd >= 0)
          held_ = common::UniqueFd(event.fd);
      }
      if (std::chrono::steady_clock::now() > deadline) return false;
    }
    return held_.valid();
  }
  // Lets the open go ahead.
  void release() {
    if (!held_.valid()) return;
    const fanotify_response allow{held_.get(), FAN_ALLOW};
    (void)!::write(fan_.get(), &allow, sizeof allow);
    held_ = common::UniqueFd();
  }

 private:
  common::UniqueFd fan_;
  common::UniqueFd held_;
  bool ok_ = false;
};

}  // namespace kova::decrypt::test
