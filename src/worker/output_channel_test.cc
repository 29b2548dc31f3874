#include "worker/output_channel.h"

#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <cstdio>
#include <string>
#include <thread>

#include "worker/progress.h"

namespace tessary {
namespace {

// A pipe whose read end a thread drains, a little at a time, into `received`.
class DrainedPipe {
 public:
  explicit DrainedPipe(int writeFlags = 0) {
    int ends[2];
    EXPECT_EQ(::pipe2(ends, O_CLOEXEC), 0);
    readEnd_ = ends[0];
    writeEnd_ = ends[1];
    if (writeFlags != 0) {
      ::fcntl(writeEnd_, F_SETFL, ::fcntl(writeEnd_, F_GETFL) | writeFlags);
    }
  }
  DrainedPipe(const DrainedPipe&) = delete;
  DrainedPipe& operator=(const DrainedPipe&) = delete;
  ~DrainedPipe() {
    closeWriteEnd();
    if (reader_.joinable()) {
      reader_.join();
    }
    ::close(readEnd_);
  }

  int writeEnd() const { return writeEnd_; }

  // Reads in small pieces so that a large write finds the pipe full many times.
  void startDraining() {
    reader_ = std::thread([this] {
      char piece[1000];
      for (ssize_t got; (got = ::read(readEnd_, piece, sizeof piece)) != 0;) {
        if (got > 0) {
          received.append(piece, static_cast<std::size_t>(got));
        }
      }
    });
  }

  // Ends the stream and returns everything read.
  const std::string& finish() {
    closeWriteEnd();
    reader_.join();
    return received;
  }

  std::string received;

 private:
  void closeWriteEnd() {
    if (writeEnd_ >= 0) {
      ::close(writeEnd_);
      writeEnd_ = -1;
    }
  }

  int readEnd_ = -1;
  int writeEnd_ = -1;
  std::thread reader_;
};

std::string patternOf(std::size_t size) {
  std::string bytes(size, '\0');
  for (std::size_t i = 0; i < size; ++i) {
    bytes[i] = static_cast<char>('a' + i % 23);
  }
  return bytes;
}

TEST(WriteWhole, ContinuesWhenANonBlockingPipeIsFull) {
  const std::string bytes = patternOf(4 << 20);
  DrainedPipe pipe(O_NONBLOCK);
  pipe.startDraining();
  EXPECT_TRUE(writeWhole(pipe.writeEnd(), bytes));
  EXPECT_TRUE(pipe.finish() == bytes);
}

TEST(WriteWhole, ContinuesAfterSignalsInterruptIt) {
  struct sigaction action {};
  action.sa_handler = [](int) {};
  action.sa_flags = 0;  // no SA_RESTART: a blocked write returns early
  struct sigaction previous {};
  ASSERT_EQ(::sigaction(SIGUSR1, &action, &previous), 0);

  const std::string bytes = patternOf(8 << 20);
  DrainedPipe pipe;
  std::atomic<bool> done = false;
  bool ok = false;
  std::thread writer([&] {
    ok = writeWhole(pipe.writeEnd(), bytes);
    done = true;
  });
  pipe.startDraining();
  const pthread_t writerThread = writer.native_handle();
  while (!done) {
    ::pthread_kill(writerThread, SIGUSR1);
    std::this_thread::yield();
  }
  writer.join();
  ::sigaction(SIGUSR1, &previous, nullptr);
  EXPECT_TRUE(ok);
  EXPECT_TRUE(pipe.finish() == bytes);
}

TEST(WriteWhole, ReportsAReaderThatHasGone) {
  ::signal(SIGPIPE, SIG_IGN);
  int ends[2];
  ASSERT_EQ(::pipe2(ends, O_CLOEXEC), 0);
  ::close(ends[0]);
  EXPECT_FALSE(writeWhole(ends[1], "line\n"));
  ::close(ends[1]);
}

// Standard output sent into a pipe for the life of the object.
class CapturedStandardOutput {
 public:
  CapturedStandardOutput() {
    std::fflush(stdout);
    saved_ = ::dup(1);
    ::dup2(pipe_.writeEnd(), 1);
    pipe_.startDraining();
  }
  CapturedStandardOutput(const CapturedStandardOutput&) = delete;
  CapturedStandardOutput& operator=(const CapturedStandardOutput&) = delete;
  ~CapturedStandardOutput() { restore(); }

  // Puts standard output back and returns what was written to it.
  std::string finish() {
    restore();
    return pipe_.finish();
  }

 private:
  void restore() {
    if (saved_ >= 0) {
      ::dup2(saved_, 1);
      ::close(saved_);
      saved_ = -1;
    }
  }

  DrainedPipe pipe_;
  int saved_ = -1;
};

// The one test of the process-wide channel: after it, resultEmitted stays set.
TEST(OutputChannel, WritesWholeLinesAndNoProgressAfterTheResult) {
  CapturedStandardOutput output;
  {
    std::lock_guard guard(outputLock());
    emitMessage(WorkerMessage::progress(0.5));
    emitMessage(WorkerMessage::progress(std::nan("")));  // cannot be encoded: nothing written
  }
  reportProgress(1.0);
  emitResult(WorkerOutput{"https://example.test/x", {}, {}, {"line one\nline two"}});
  reportProgress(1.0);
  reportProgress(0.5);
  {
    std::lock_guard guard(outputLock());
    EXPECT_TRUE(resultEmitted());
  }
  EXPECT_EQ(output.finish(),
            "{\"type\":\"progress\",\"fraction\":0.5}\n"
            "{\"type\":\"progress\",\"fraction\":1}\n"
            "{\"type\":\"result\",\"result\":{\"url\":\"https://example.test/x\",\"logs\":[\"line one\\nline two\"]}}\n");
}

}  // namespace
}  // namespace tessary
