// A crash of the tool writes no core file, which would hold its keys.

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>

#include <chrono>
#include <fstream>
#include <sstream>
#include <thread>

#include "cli.hpp"
#include "kova/testing/process.hpp"

namespace kova::decrypt {
namespace {

// The soft and hard core size limits of a running process, as /proc shows them.
std::string core_limits(pid_t pid) {
  std::ifstream limits("/proc/" + std::to_string(pid) + "/limits");
  for (std::string line; std::getline(limits, line);) {
    if (line.rfind("Max core file size", 0) != 0) continue;
    std::istringstream fields(line.substr(18));
    std::string soft, hard;
    fields >> soft >> hard;
    return soft + " " + hard;
  }
  return "";
}

TEST(CoreDumps, ACrashWritesNoCoreFile) {
  const testing::ProcessOptions crashable{.keep_stdin_open = true, .core_limit = RLIM_INFINITY};

  // On this machine, does a crash leave a core file in the working directory?
  testing::TempDir control_dir;
  {
    auto options = crashable;
    options.cwd = control_dir.path();
    testing::ChildProcess control("/bin/sh", {"-c", "kill -ABRT $$"}, options);
    EXPECT_EQ(control.wait().status, 128 + SIGABRT);
  }
  const bool cores_land_here = !std::filesystem::is_empty(control_dir.path());

  testing::TempDir cwd;
  auto options = crashable;
  options.cwd = cwd.path();
  // With standard input open and empty it waits for the credential.
  testing::ChildProcess tool(KOVA_DECRYPT_BINARY, {"vault", "out"}, options);
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (core_limits(tool.pid()) != "0 0" && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  EXPECT_EQ(core_limits(tool.pid()), "0 0");
  // SIGABRT rather than SIGSEGV: sanitizer builds catch SIGSEGV themselves.
  tool.signal(SIGABRT);
  EXPECT_EQ(tool.wait().status, 128 + SIGABRT);
  if (!cores_land_here)
    GTEST_SKIP() << "crashes leave no core file in the working directory here (core_pattern), "
                    "so only the limit was checked";
  EXPECT_TRUE(std::filesystem::is_empty(cwd.path()));
}

}  // namespace
}  // namespace kova::decrypt
