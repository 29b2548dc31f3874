#include "worker/progress.h"

#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <string>
#include <thread>
#include <vector>

#include "base/unique_fd.h"
#include "support/drained_pipe.h"

namespace tessary {
namespace {

// A reporter over a fake clock and a channel on a pipe, whose progress lines are read back into
// `written_` after each report (the channel has written them by the time report returns).
class ProgressReporterTest : public ::testing::Test {
 protected:
  void reportAt(double time, double fraction) {
    now_ = time;
    reporter_.report(fraction);
    collect();
  }

  // A pipe whose read end never blocks.
  struct Pipe {
    Pipe() {
      int ends[2];
      EXPECT_EQ(::pipe2(ends, O_CLOEXEC), 0);
      readEnd.reset(ends[0]);
      writeEnd.reset(ends[1]);
      ::fcntl(readEnd.get(), F_SETFL, O_NONBLOCK);
    }
    UniqueFd readEnd;
    UniqueFd writeEnd;
  };

  std::vector<double> written_;
  Pipe pipe_;
  OutputChannel channel_{pipe_.writeEnd.get()};

 private:
  void collect() {
    char piece[4096];
    for (ssize_t got; (got = ::read(pipe_.readEnd.get(), piece, sizeof piece)) > 0;) {
      pending_.append(piece, static_cast<std::size_t>(got));
    }
    for (std::size_t end; (end = pending_.find('\n')) != std::string::npos; pending_.erase(0, end + 1)) {
      const auto message = decodeWorkerMessage(std::string_view(pending_).substr(0, end));
      ASSERT_TRUE(message && message->type == "progress" && message->fraction) << pending_.substr(0, end);
      written_.push_back(*message->fraction);
    }
  }

  std::string pending_;
  double now_ = 0;
  ProgressReporter reporter_{channel_, [this] { return now_; }};
};

TEST_F(ProgressReporterTest, WritesTheFirstReportWhateverTheClockSays) {
  reportAt(-1e300, 0.3);
  EXPECT_EQ(written_, std::vector<double>{0.3});
}

TEST_F(ProgressReporterTest, DropsReportsWithinTheIntervalWithoutRestartingIt) {
  reportAt(1000, 0.3);
  reportAt(1000.05, 0.4);
  EXPECT_EQ(written_, std::vector<double>{0.3});
  // Measured from the written report, not from the dropped one.
  reportAt(1000.125, 0.45);
  EXPECT_EQ(written_, (std::vector<double>{0.3, 0.45}));
}

TEST_F(ProgressReporterTest, LetsAReportThroughAfterExactlyTheInterval) {
  reportAt(0, 0.25);
  reportAt(0.1, 0.5);
  EXPECT_EQ(written_, (std::vector<double>{0.25, 0.5}));
}

TEST_F(ProgressReporterTest, CompletionBypassesTheThrottleAndRestartsIt) {
  reportAt(1000, 0.5);
  reportAt(1000.03125, 1.0);
  reportAt(1000.0625, 0.6);
  EXPECT_EQ(written_, (std::vector<double>{0.5, 1.0}));
  // 0.125 s after 0.5 but only 0.09375 s after the completion report.
  reportAt(1000.125, 0.7);
  EXPECT_EQ(written_, (std::vector<double>{0.5, 1.0}));
  reportAt(1000.15625, 0.8);
  EXPECT_EQ(written_, (std::vector<double>{0.5, 1.0, 0.8}));
  // Completions in a row are all written.
  reportAt(1000.15625, 1.0);
  reportAt(1000.15625, 1.5);
  EXPECT_EQ(written_, (std::vector<double>{0.5, 1.0, 0.8, 1.0, 1.0}));
}

TEST_F(ProgressReporterTest, ClampsTheFraction) {
  const std::vector<std::pair<double, double>> cases = {
      {1.25, 1}, {-0.5, 0}, {0, 0}, {-0.0, 0}, {0.42, 0.42}, {1e-300, 1e-300}, {INFINITY, 1}, {-INFINITY, 0},
  };
  double time = 0;
  for (const auto& [given, expected] : cases) {
    reportAt(time += 1, given);
    ASSERT_FALSE(written_.empty()) << given;
    EXPECT_EQ(written_.back(), expected) << given;
    EXPECT_FALSE(std::signbit(written_.back())) << given;
    written_.clear();
  }
}

TEST_F(ProgressReporterTest, WritesNothingAfterTheResult) {
  reportAt(1000, 0.5);
  channel_.emitResult(WorkerOutput{"https://example.test/", {}, {}, {}});
  char result[256];
  EXPECT_GT(::read(pipe_.readEnd.get(), result, sizeof result), 0);
  reportAt(2000, 0.9);
  reportAt(2000, 1.0);
  EXPECT_EQ(written_, std::vector<double>{0.5});
}

TEST_F(ProgressReporterTest, WaitsForAClockSetBackToPassTheStoredTime) {
  reportAt(1000, 0.2);
  reportAt(900, 0.3);
  reportAt(1000.0625, 0.4);
  EXPECT_EQ(written_, std::vector<double>{0.2});
  reportAt(1000.125, 0.5);
  EXPECT_EQ(written_, (std::vector<double>{0.2, 0.5}));
  // Completion is written even while the clock is behind, and the throttle restarts from then.
  reportAt(500, 1.0);
  reportAt(500.125, 0.6);
  EXPECT_EQ(written_, (std::vector<double>{0.2, 0.5, 1.0, 0.6}));
}

// The process's reporter measures its interval on this clock: the wall clock, which a person or a
// time service may set back by hours, would hold back every line below 1 until it caught up.
TEST(ProgressClock, IsTheMonotonicClock) {
  const auto steadySeconds = [] {
    return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
  };
  const double before = steadySeconds();
  const double measured = monotonicSeconds();
  const double after = steadySeconds();
  EXPECT_LE(before, measured);
  EXPECT_LE(measured, after);
}

// Completions are never throttled: from many threads at once every one is written, whole.
TEST(ProgressReporter, WritesEveryCompletionFromManyThreads) {
  testing::DrainedPipe pipe;
  pipe.startDraining();
  {
    OutputChannel channel(pipe.writeEnd());
    ProgressReporter reporter(channel, monotonicSeconds);
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; ++t) {
      threads.emplace_back([&reporter] {
        for (int i = 0; i < 500; ++i) {
          reporter.report(1.0);
        }
      });
    }
    for (auto& thread : threads) {
      thread.join();
    }
  }
  std::string expected;
  for (int i = 0; i < 8 * 500; ++i) {
    expected += "{\"type\":\"progress\",\"fraction\":1}\n";
  }
  EXPECT_TRUE(pipe.finish() == expected);
}

}  // namespace
}  // namespace tessary
