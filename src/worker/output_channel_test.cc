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

#include "support/drained_pipe.h"
#include "worker/progress.h"

namespace tessary {
namespace {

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

  testing::DrainedPipe pipe_;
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
