#include "terminal.hpp"

#include <fcntl.h>
#include <signal.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>

#include "ending_signals.hpp"
#include "kova/common/fs.hpp"

namespace kova::decrypt {

namespace {

// What the signal handler needs to put the terminal back; set only while echo is off.
volatile sig_atomic_t g_restore_fd = -1;
termios g_saved_mode{};
termios g_quiet_mode{};
// The prompt and where it goes, to show it again when the process is continued.
const char* g_prompt = nullptr;
std::size_t g_prompt_size = 0;
int g_prompt_fd = -1;

// The handlers replaced while echo is off, by signal number.
struct sigaction g_previous[NSIG];
bool g_replaced[NSIG];

// In the background the terminal is the shell's: its modes were put back
// when the process stopped, and touching it would only stop it again
// (SIGTTOU). Where the foreground cannot be told, the terminal is ours.
bool owns_terminal(int fd) {
  const pid_t foreground = ::tcgetpgrp(fd);
  return foreground <= 0 || foreground == ::getpgrp();
}

extern "C" void restore_and_reraise(int sig) {
  const int saved_errno = errno;
  const int fd = g_restore_fd;
  if (fd >= 0 && owns_terminal(fd)) {
    ::tcsetattr(fd, TCSAFLUSH, &g_saved_mode);
    // Leave the cursor on a fresh line, as a typed Enter would have.
    (void)!::write(fd, "\n", 1);
  }
  struct sigaction ours {};
  struct sigaction default_action {};
  default_action.sa_handler = SIG_DFL;
  sigemptyset(&default_action.sa_mask);
  ::sigaction(sig, &default_action, &ours);
  // Take the default action now, not after this handler returns.
  sigset_t just_this;
  sigemptyset(&just_this);
  sigaddset(&just_this, sig);
  ::sigprocmask(SIG_UNBLOCK, &just_this, nullptr);
  ::raise(sig);
  // Only a stop gets here, once the process is continued: the password is
  // still being read, so echo goes off again and the handler comes back.
  // The line discipline dropped what was typed before the stop, so the
  // prompt is shown again for a fresh start. Continued in the background,
  // the read stops the process again (SIGTTIN) until it is brought back.
  ::sigaction(sig, &ours, nullptr);
  if (fd >= 0 && owns_terminal(fd)) {
    ::tcsetattr(fd, TCSANOW, &g_quiet_mode);
    if (g_prompt_fd >= 0) (void)!::write(g_prompt_fd, g_prompt, g_prompt_size);
  }
  errno = saved_errno;
}

// Every signal that would end or stop the process while echo is off, unless
// it was ignored from the start (it then ends nothing).
void replace_handlers() {
  struct sigaction sa {};
  sa.sa_handler = restore_and_reraise;
  sigemptyset(&sa.sa_mask);
  const auto replace = [&sa](int sig) {
    struct sigaction previous {};
    if (::sigaction(sig, nullptr, &previous) != 0 || previous.sa_handler == SIG_IGN) return;
    g_replaced[sig] = ::sigaction(sig, &sa, &g_previous[sig]) == 0;
  };
  for_each_outside_ending_signal(replace);
  for_each_fault_signal(replace);
  for (const int sig : {SIGTSTP, SIGTTIN, SIGTTOU}) replace(sig);
}

void put_back_handlers() {
  for (int sig = 1; sig < NSIG; ++sig) {
    if (!g_replaced[sig]) continue;
    g_replaced[sig] = false;
    ::sigaction(sig, &g_previous[sig], nullptr);
  }
}

// Puts the terminal back and the previous handlers in place when it goes.
class EchoOff {
 public:
  explicit EchoOff(int fd) : fd_(fd) {}
  [[nodiscard]] common::IoResult<void> engage() {
    if (::tcgetattr(fd_, &g_saved_mode) != 0) return std::unexpected(common::IoError::last());
    g_quiet_mode = g_saved_mode;
    g_quiet_mode.c_lflag &= static_cast<tcflag_t>(~ECHO);
    g_quiet_mode.c_lflag |= ECHONL;  // the Enter key still moves to a new line
    replace_handlers();
    g_restore_fd = fd_;
    // Started in the background, the process stops here (SIGTTOU) until it
    // is brought to the foreground; the handler that ran then leaves EINTR.
    int set;
    do {
      set = ::tcsetattr(fd_, TCSAFLUSH, &g_quiet_mode);
    } while (set != 0 && errno == EINTR);
    if (set != 0) {
      const auto e = common::IoError::last();
      release();
      return std::unexpected(e);
    }
    engaged_ = true;
    return {};
  }
  ~EchoOff() { release(); }

 private:
  void release() {
    if (engaged_) ::tcsetattr(fd_, TCSAFLUSH, &g_saved_mode);
    engaged_ = false;
    if (g_restore_fd >= 0) {
      g_restore_fd = -1;
      put_back_handlers();
    }
  }
  int fd_;
  bool engaged_ = false;
};

}  // namespace

std::expected<common::SecureBuffer, common::IoError> read_terminal_line(std::string_view prompt) {
  int raw;
  do {
    raw = ::open("/dev/tty", O_RDWR | O_NOCTTY | O_CLOEXEC);
  } while (raw < 0 && errno == EINTR);
  if (raw < 0) return std::unexpected(common::IoError::last());
  common::UniqueFd tty(raw);

  g_prompt = prompt.data();
  g_prompt_size = prompt.size();
  g_prompt_fd = ::isatty(2) == 1 ? 2 : tty.get();
  (void)!::write(g_prompt_fd, g_prompt, g_prompt_size);
  EchoOff echo_off(tty.get());
  if (auto r = echo_off.engage(); !r) return std::unexpected(r.error());

  common::SecureBuffer line = common::SecureBuffer::locked();
  line.reserve(256);
  for (;;) {
    std::uint8_t byte;
    const ssize_t n = ::read(tty.get(), &byte, 1);
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(common::IoError::last());
    }
    if (n == 0) {
      // As Enter would have: what is said next starts on a line of its own.
      (void)!::write(tty.get(), "\n", 1);
      return std::unexpected(common::IoError::unexpected_eof());
    }
    if (byte == '\n') break;
    line.push_back(byte);
  }
  if (!line.empty() && line[line.size() - 1] == '\r') line.resize(line.size() - 1);
  return line;
}

}  // namespace kova::decrypt
