#pragma once
// For tests that act on the tool while it runs (testing::ChildProcess): how
// long to wait for it, and a gate that holds it at a vault file.

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/fanotify.h>
#include <sys/stat.h>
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

namespace kova::decrypt::test {

using namespace std::chrono_literals;

// Generous, for a loaded machine; nothing waits this long when all is well.
inline constexpr auto kPatience = 60s;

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
