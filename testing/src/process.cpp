#include "kova/testing/process.hpp"

#include <fcntl.h>
#include <linux/audit.h>
#include <linux/capability.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <sched.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <iterator>
#include <system_error>

extern char** environ;

namespace kova::testing {

namespace {

void check(bool ok, const char* what) {
  if (!ok) throw std::system_error(errno, std::generic_category(), what);
}

// Runs in the forked child only: async-signal-safe calls.
bool drop_permission_override() {
  if (::geteuid() != 0) return true;
  // Root regains its permitted set from the bounding set at exec.
  return ::prctl(PR_CAPBSET_DROP, CAP_DAC_OVERRIDE, 0, 0, 0) == 0 &&
         ::prctl(PR_CAPBSET_DROP, CAP_DAC_READ_SEARCH, 0, 0, 0) == 0;
}

// The inherited environment with options' variables set over it.
std::vector<std::string> child_environment(const ProcessOptions& options) {
  std::vector<std::string> env;
  for (char** e = environ; *e != nullptr; ++e) {
    const std::string_view entry(*e);
    bool replaced = false;
    for (const auto& [name, value] : options.env) replaced |= entry.starts_with(name + "=");
    if (!replaced) env.emplace_back(entry);
  }
  for (const auto& [name, value] : options.env) env.push_back(name + "=" + value);
  return env;
}

std::vector<char*> pointers_to(std::vector<std::string>& strings) {
  std::vector<char*> out;
  for (auto& s : strings) out.push_back(s.data());
  out.push_back(nullptr);
  return out;
}

void close_fd(int& fd) noexcept {
  if (fd >= 0) ::close(fd);
  fd = -1;
}

}  // namespace

bool refuse_new_threads() noexcept {
#if defined(__x86_64__) || defined(__aarch64__)
#if defined(__x86_64__)
  constexpr std::uint32_t kArch = AUDIT_ARCH_X86_64;
#else
  constexpr std::uint32_t kArch = AUDIT_ARCH_AARCH64;
#endif
  // clone3 hides its flags behind a pointer; told it is not there, glibc falls
  // back to clone, whose flags (the low half of the first argument) say
  // whether a thread or a process is asked for.
  sock_filter filter[] = {
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, arch)),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, kArch, 1, 0),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, __NR_clone3, 0, 1),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | ENOSYS),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, __NR_clone, 1, 0),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, args[0])),
      BPF_JUMP(BPF_JMP | BPF_JSET | BPF_K, CLONE_THREAD, 0, 1),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | EAGAIN),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
  };
  const sock_fprog program{static_cast<unsigned short>(std::size(filter)), filter};
  // Without privileges a filter is accepted only once gaining them is ruled out.
  return ::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) == 0 &&
         ::prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &program) == 0;
#else
  return false;
#endif
}

bool threads_can_be_refused() {
  const pid_t pid = ::fork();
  if (pid < 0) return false;
  if (pid == 0) {
    pthread_t thread;
    const auto nothing = [](void*) -> void* { return nullptr; };
    ::_exit(refuse_new_threads() && ::pthread_create(&thread, nullptr, nothing, nullptr) == EAGAIN
                ? 0
                : 1);
  }
  int wstatus = 0;
  while (::waitpid(pid, &wstatus, 0) < 0 && errno == EINTR) {
  }
  return WIFEXITED(wstatus) && WEXITSTATUS(wstatus) == 0;
}

ChildProcess::ChildProcess(const std::filesystem::path& binary,
                           const std::vector<std::string>& args, const ProcessOptions& options) {
  int in[2] = {-1, -1}, out[2] = {-1, -1}, err[2] = {-1, -1};
  if (options.stdin_data) check(::pipe2(in, O_CLOEXEC) == 0, "pipe");
  if (options.stdout_fd < 0) check(::pipe2(out, O_CLOEXEC) == 0, "pipe");
  if (options.stderr_fd < 0) check(::pipe2(err, O_CLOEXEC) == 0, "pipe");

  // Everything the child needs is built before fork: the test runner has threads.
  std::vector<std::string> argv_store{binary.string()};
  argv_store.insert(argv_store.end(), args.begin(), args.end());
  std::vector<char*> argv = pointers_to(argv_store);
  std::vector<std::string> env_store = child_environment(options);
  std::vector<char*> envp = pointers_to(env_store);

  pid_ = ::fork();
  check(pid_ >= 0, "fork");
  if (pid_ == 0) {
    ::setsid();  // no controlling terminal: a credential comes from the pipe
    ::dup2(options.stdin_data ? in[0] : ::open("/dev/null", O_RDONLY), 0);
    ::dup2(options.stdout_fd >= 0 ? options.stdout_fd : out[1], 1);
    ::dup2(options.stderr_fd >= 0 ? options.stderr_fd : err[1], 2);
    if (options.cwd && ::chdir(options.cwd->c_str()) != 0) ::_exit(126);
    if (options.core_limit) {
      const rlimit limit{*options.core_limit, *options.core_limit};
      if (::setrlimit(RLIMIT_CORE, &limit) != 0) ::_exit(126);
    }
    if (options.address_space_limit) {
      const rlimit limit{*options.address_space_limit, *options.address_space_limit};
      if (::setrlimit(RLIMIT_AS, &limit) != 0) ::_exit(126);
    }
    if (options.file_size_limit) {
      const rlimit limit{*options.file_size_limit, *options.file_size_limit};
      if (::setrlimit(RLIMIT_FSIZE, &limit) != 0) ::_exit(126);
    }
    if (options.refuse_threads && !refuse_new_threads()) ::_exit(kCannotRefuseThreads);
    if (options.obey_permission_bits && !drop_permission_override()) ::_exit(kCannotDropPrivileges);
    for (const int sig : {SIGINT, SIGTERM, SIGHUP, SIGPIPE}) ::signal(sig, SIG_DFL);
    for (const int sig : options.ignored_signals) ::signal(sig, SIG_IGN);
    sigset_t none;
    sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    ::execve(argv[0], argv.data(), envp.data());
    ::_exit(127);
  }
  close_fd(in[0]);
  close_fd(out[1]);
  close_fd(err[1]);
  ::signal(SIGPIPE, SIG_IGN);  // a child that is gone must not end the test
  in_fd_ = in[1];
  if (options.stdin_data) pending_in_ = *options.stdin_data;
  close_stdin_when_fed_ = !options.keep_stdin_open;
  if (in_fd_ >= 0) ::fcntl(in_fd_, F_SETFL, O_NONBLOCK);
  feed_stdin();  // what fits in the pipe goes now: the program may need it before any wait
  out_fd_ = out[0];
  err_fd_ = err[0];
  err_reader_ = options.stderr_reader >= 0 ? options.stderr_reader : err_fd_;
}

ChildProcess::~ChildProcess() {
  close_stdin();
  close_fd(out_fd_);
  close_fd(err_fd_);
  if (pid_ > 0 && !exited_) {
    ::kill(pid_, SIGKILL);
    (void)reap(true);
  }
}

void ChildProcess::signal(int sig) const {
  check(::kill(pid_, sig) == 0, "kill");
}

void ChildProcess::close_stdin() noexcept { close_fd(in_fd_); }

bool ChildProcess::reap(bool block) {
  int wstatus = 0;
  pid_t done;
  do {
    done = ::waitpid(pid_, &wstatus, block ? 0 : WNOHANG);
  } while (done < 0 && errno == EINTR);
  if (done != pid_) return false;
  exited_ = true;
  result_.status = WIFEXITED(wstatus) ? WEXITSTATUS(wstatus) : 128 + WTERMSIG(wstatus);
  result_.signal = WIFSIGNALED(wstatus) ? WTERMSIG(wstatus) : 0;
  return true;
}

void ChildProcess::feed_stdin() noexcept {
  while (in_fd_ >= 0 && in_written_ < pending_in_.size()) {
    const ssize_t w = ::write(in_fd_, pending_in_.data() + in_written_,
                              pending_in_.size() - in_written_);
    if (w < 0 && errno == EINTR) continue;
    if (w < 0 && errno == EAGAIN) return;  // the pipe is full: more when it drains
    if (w <= 0) {
      close_stdin();  // the program is gone or closed its end
      return;
    }
    in_written_ += static_cast<std::size_t>(w);
  }
  if (in_written_ == pending_in_.size() && close_stdin_when_fed_) close_stdin();
}

bool ChildProcess::pump(int timeout_ms) {
  pollfd fds[3];
  nfds_t n = 0;
  if (out_fd_ >= 0) fds[n++] = {out_fd_, POLLIN, 0};
  if (err_reader_ >= 0) fds[n++] = {err_reader_, POLLIN, 0};
  if (in_fd_ >= 0 && in_written_ < pending_in_.size()) fds[n++] = {in_fd_, POLLOUT, 0};
  if (n == 0) {
    if (timeout_ms > 0) ::poll(nullptr, 0, timeout_ms);  // nothing to watch: just wait
    return false;
  }
  if (::poll(fds, n, timeout_ms) <= 0) return false;
  bool moved = false;
  for (nfds_t i = 0; i < n; ++i) {
    if (fds[i].revents == 0) continue;
    if (fds[i].fd == in_fd_) {
      feed_stdin();
      moved = true;
      continue;
    }
    char buf[65536];
    const ssize_t r = ::read(fds[i].fd, buf, sizeof buf);
    if (r > 0) {
      (fds[i].fd == out_fd_ ? result_.out : result_.err).append(buf, static_cast<std::size_t>(r));
      moved = true;
    } else if (r == 0 || (errno != EINTR && errno != EAGAIN)) {
      if (fds[i].fd == out_fd_) {
        close_fd(out_fd_);
      } else {
        close_fd(err_fd_);  // ours when it was the reader; a caller's reader stays open
        err_reader_ = -1;
      }
    }
  }
  return moved;
}

bool ChildProcess::wait_for_err(std::string_view text, std::chrono::milliseconds patience) {
  const auto deadline = std::chrono::steady_clock::now() + patience;
  while (result_.err.find(text) == std::string::npos) {
    if (std::chrono::steady_clock::now() > deadline || (out_fd_ < 0 && err_reader_ < 0))
      return false;
    pump(50);
  }
  return true;
}

ProcessResult ChildProcess::wait(std::optional<std::chrono::milliseconds> patience) {
  const auto start = std::chrono::steady_clock::now();
  close_stdin_when_fed_ = true;
  feed_stdin();
  while (!exited_) {
    if (reap(false)) break;
    if (patience && !result_.timed_out && std::chrono::steady_clock::now() - start > *patience) {
      result_.timed_out = true;
      ::kill(pid_, SIGKILL);
    }
    pump(20);
  }
  close_stdin();
  // Our pipes to their end; a caller's reader (a pty) until it goes quiet,
  // as what the program wrote last may still be on its way through it.
  while (out_fd_ >= 0 || (err_fd_ >= 0 && err_reader_ == err_fd_)) pump(-1);
  while (err_reader_ >= 0 && pump(200)) {
  }
  return std::move(result_);
}

ProcessResult run_process(const std::filesystem::path& binary, const std::vector<std::string>& args,
                          const ProcessOptions& options) {
  ChildProcess child(binary, args, options);
  return child.wait();
}

TempDir::TempDir() {
  const char* base = std::getenv("TMPDIR");
  std::string tmpl = std::string(base && *base ? base : "/tmp") + "/kova-test-XXXXXX";
  check(::mkdtemp(tmpl.data()) != nullptr, "mkdtemp");
  path_ = tmpl;
}

TempDir::~TempDir() {
  std::error_code ec;
  // Tests may leave read-only directories behind; make them removable first.
  for (auto it = std::filesystem::recursive_directory_iterator(path_, ec);
       !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
    if (it->is_directory(ec) && !it->is_symlink(ec))
      std::filesystem::permissions(it->path(), std::filesystem::perms::owner_all,
                                   std::filesystem::perm_options::add, ec);
  }
  std::filesystem::remove_all(path_, ec);
}

}  // namespace kova::testing
