#include <tessary/client/child_process.h>

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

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

// The descriptors named are open in the child under their numbers though close-on-exec here;
// every other close-on-exec one stays closed.
TEST(ChildProcess, TheChildInheritsOnlyTheDescriptorsNamed) {
  int named[2], other[2];
  ASSERT_EQ(pipe2(named, O_CLOEXEC), 0);
  ASSERT_EQ(pipe2(other, O_CLOEXEC), 0);
  ASSERT_EQ(write(named[1], "named", 5), 5);
  ASSERT_EQ(write(other[1], "other", 5), 5);
  close(named[1]);
  close(other[1]);
  ChildProcessOptions options;
  options.arguments = {"-c",
                       "cat <&" + std::to_string(named[0]) + "; cat <&" + std::to_string(other[0]) + " || echo closed"};
  options.inheritedDescriptors = {named[0]};
  options.errors = ErrorStream::discard;
  auto started = ChildProcess::start("/bin/sh", std::move(options));
  ASSERT_TRUE(started.ok()) << started.status().message();
  EXPECT_EQ((*started)->wait().exitCode, 0);
  EXPECT_EQ((*started)->output(), "namedclosed\n");
  close(named[0]);
  close(other[0]);

  ChildProcessOptions standard;
  standard.inheritedDescriptors = {2};
  EXPECT_EQ(ChildProcess::start("/bin/true", std::move(standard)).status(),
            Status::invalidArgument("descriptor 2 cannot be inherited: 0, 1 and 2 are the standard streams"));
}

}  // namespace
}  // namespace tessary
