#include "worker/progress.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <thread>
#include <vector>

namespace tessary {
namespace {

// A reporter over a fake clock and a sink that records the written fractions.
class ProgressReporterTest : public ::testing::Test {
 protected:
  void reportAt(double time, double fraction) {
    now_ = time;
    reporter_.report(fraction);
  }

  std::vector<double> written_;
  bool resultEmitted_ = false;

 private:
  std::mutex lock_;
  double now_ = 0;
  ProgressReporter reporter_{lock_, resultEmitted_, [this] { return now_; },
                             [this](const WorkerMessage& message) {
                               EXPECT_EQ(message.type, "progress");
                               EXPECT_FALSE(message.result.has_value());
                               ASSERT_TRUE(message.fraction.has_value());
                               written_.push_back(*message.fraction);
                             }};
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
  resultEmitted_ = true;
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

TEST(ProgressReporter, HoldsTheLockAcrossTheWrite) {
  std::mutex lock;
  bool resultEmitted = false;
  std::atomic<int> writersInside = 0;
  std::atomic<int> overlaps = 0;
  std::atomic<int> lines = 0;
  ProgressReporter reporter(lock, resultEmitted, monotonicSeconds, [&](const WorkerMessage&) {
    if (writersInside.fetch_add(1) != 0) {
      overlaps.fetch_add(1);
    }
    std::this_thread::yield();
    writersInside.fetch_sub(1);
    lines.fetch_add(1);
  });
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
  EXPECT_EQ(overlaps.load(), 0);
  EXPECT_EQ(lines.load(), 8 * 500);
}

}  // namespace
}  // namespace tessary
