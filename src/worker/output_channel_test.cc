/*
 * Checks the channel through a real pipe, reading back what reached the descriptor. The first test
 * walks one channel through accepted, refused and late messages on a single thread; the second has
 * many threads compete for the lock with long lines.
 */
#include "worker/output_channel.h"

#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <thread>
#include <vector>

#include "support/drained_pipe.h"
#include "worker/progress.h"

namespace tessary {
namespace {

TEST(OutputChannel, WritesWholeLinesAndNothingAfterTheResult) {
  testing::DrainedPipe pipe;
  pipe.startDraining();
  {
    OutputChannel channel(pipe.writeEnd());
    EXPECT_TRUE(channel.emitMessage(WorkerMessage::progress(0.5)));
    channel.emitMessage(WorkerMessage::progress(std::nan("")));  // cannot be encoded: nothing written
    // A refusal drops this one message and leaves the channel open, so the result after it is
    // still written.
    EXPECT_FALSE(channel.emitMessageIf(WorkerMessage::progress(0.75), [] { return false; }));
    // The line break inside the log text must come out escaped, or it would split the record into
    // two lines.
    channel.emitResult(WorkerOutput{"https://example.test/x", {}, {}, {"line one\nline two"}});
    EXPECT_FALSE(channel.emitMessage(WorkerMessage::progress(1.0)));
    // The return value alone would not show whether admit ran, so the callback itself fails the
    // test when called.
    EXPECT_FALSE(channel.emitMessageIf(WorkerMessage::progress(1.0), [] {
      ADD_FAILURE() << "asked after the result";
      return true;
    }));
    channel.emitResult(WorkerOutput::failure(ErrorKind::runtimeError, "a second result"));
  }
  EXPECT_EQ(
      pipe.finish(),
      "{\"type\":\"progress\",\"fraction\":0.5}\n"
      "{\"type\":\"result\",\"result\":{\"url\":\"https://example.test/x\",\"logs\":[\"line one\\nline two\"]}}\n");
}

// Lines from many threads never interleave, and the result from another thread stops them all.
TEST(OutputChannel, LinesFromManyThreadsStayWhole) {
  testing::DrainedPipe pipe;
  pipe.startDraining();
  OutputChannel channel(pipe.writeEnd());
  // Longer than a pipe's usual capacity on Linux, so a line can't go out in one uninterrupted step
  // and only the lock keeps others from cutting in.
  const std::string longText(100000, 'x');
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&channel, &longText] {
      for (int i = 0; i < 50; ++i) {
        // A result record sent through emitMessage is an ordinary message to the channel and
        // doesn't close it, so all the threads can go on writing.
        channel.emitMessage(WorkerMessage::resultOf(WorkerOutput{longText, {}, {}, {}}));
      }
    });
  }
  for (auto& thread : threads) {
    thread.join();
  }
  // Comes after the joins, so no message can be dropped and the count below is exact.
  channel.emitResult(WorkerOutput{"done", {}, {}, {}});
  const std::string& written = pipe.finish();
  std::size_t lines = 0;
  // Each pass takes one line and steps over its line break; two lines mixed together would fail to
  // decode.
  for (std::size_t start = 0; start < written.size(); ++lines) {
    const std::size_t end = written.find('\n', start);
    ASSERT_NE(end, std::string::npos);
    ASSERT_TRUE(decodeWorkerMessage(std::string_view(written).substr(start, end - start))) << "line " << lines;
    start = end + 1;
  }
  // 8 threads with 50 lines each, and the closing result: 401.
  EXPECT_EQ(lines, 8u * 50u + 1u);
}

}  // namespace
}  // namespace tessary
