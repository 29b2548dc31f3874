#include "client/child_process.h"

#include <signal.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

namespace tessary {
namespace {

// The hexadecimal mask that /proc/PID/status gives on the line `name`.
unsigned long long statusMask(const std::string& status, const std::string& name) {
  const std::size_t line = status.find(name + ":\t");
  if (line == std::string::npos) return ~0ull;
  return std::strtoull(status.c_str() + line + name.size() + 2, nullptr, 16);
}

// A host that blocks SIGTERM (as a thread that waits for signals does) or ignores SIGPIPE must not
// hand that on: a worker that cannot see SIGTERM could only be killed, and would leave its file.
TEST(ChildProcess, TheChildStartsWithNoSignalBlockedAndSigpipeAtItsDefault) {
  sigset_t blocked, previous;
  sigemptyset(&blocked);
  sigaddset(&blocked, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &blocked, &previous);
  struct sigaction ignore {
  }, previousPipe{};
  ignore.sa_handler = SIG_IGN;
  sigaction(SIGPIPE, &ignore, &previousPipe);

  ChildProcessOptions options;
  options.arguments = {"/proc/self/status"};
  auto started = ChildProcess::start("cat", std::move(options));
  sigaction(SIGPIPE, &previousPipe, nullptr);
  pthread_sigmask(SIG_SETMASK, &previous, nullptr);
  ASSERT_TRUE(started.ok()) << started.status().message();
  EXPECT_EQ((*started)->wait().exitCode, 0);
  const std::string& status = (*started)->output();
  EXPECT_EQ(statusMask(status, "SigBlk"), 0u) << status;
  EXPECT_EQ(statusMask(status, "SigIgn") & (1ull << (SIGPIPE - 1)), 0u) << status;
}

TEST(ChildProcess, AProgramThatCannotStartIsAValue) {
  const auto started = ChildProcess::start("/nonexistent/program", {});
  EXPECT_EQ(started.status(), Status::ioError("No such file or directory"));
}

}  // namespace
}  // namespace tessary
