/*
 * Pushes data through real pipes that are full, interrupted by signals or closed at the reading
 * end, and checks the bytes that arrive or the error returned.
 */
#include "base/write_all.h"

#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>

#include "support/drained_pipe.h"

namespace tessary {
namespace {

// A period of 23 does not divide a power-of-two chunk size, so a lost or repeated chunk shifts the
// pattern and shows.
std::string patternOf(std::size_t size) {
  std::string bytes(size, '\0');
  for (std::size_t i = 0; i < size; ++i) {
    bytes[i] = static_cast<char>('a' + i % 23);
  }
  return bytes;
}

TEST(WriteAll, ContinuesWhenANonBlockingPipeIsFull) {
  const std::string bytes = patternOf(4 << 20);
  testing::DrainedPipe pipe(O_NONBLOCK);
  // writeAll runs on this thread with more data than a pipe holds by default, so draining has to
  // start first.
  pipe.startDraining();
  EXPECT_FALSE(writeAll(pipe.writeEnd(), bytes));
  EXPECT_TRUE(pipe.finish() == bytes);
}

TEST(WriteAll, ContinuesAfterSignalsInterruptIt) {
  struct sigaction action {};
  action.sa_handler = [](int) {};
  action.sa_flags = 0;  // no SA_RESTART: a blocked write returns early
  struct sigaction previous {};
  ASSERT_EQ(::sigaction(SIGUSR1, &action, &previous), 0);

  const std::string bytes = patternOf(8 << 20);
  testing::DrainedPipe pipe;
  std::atomic<bool> done = false;
  // A plain bool is enough, since it is read only after the join.
  bool ok = false;
  std::thread writer([&] {
    ok = !writeAll(pipe.writeEnd(), bytes);
    done = true;
  });
  pipe.startDraining();
  const pthread_t writerThread = writer.native_handle();
  while (!done) {
    ::pthread_kill(writerThread, SIGUSR1);
    std::this_thread::yield();
  }
  // The join comes before the old action is restored: a SIGUSR1 delivered under the default action
  // would end the process.
  writer.join();
  ::sigaction(SIGUSR1, &previous, nullptr);
  EXPECT_TRUE(ok);
  EXPECT_TRUE(pipe.finish() == bytes);
}

TEST(WriteAll, ReportsAReaderThatHasGone) {
  ::signal(SIGPIPE, SIG_IGN);
  int ends[2];
  ASSERT_EQ(::pipe2(ends, O_CLOEXEC), 0);
  ::close(ends[0]);
  // With SIGPIPE ignored, the write fails with EPIPE instead of ending the process.
  EXPECT_EQ(writeAll(ends[1], "line\n"), std::errc::broken_pipe);
  ::close(ends[1]);
}

}  // namespace
}  // namespace tessary
