#pragma once

// Progress lines: upload fractions turned into "progress" messages, at most one per tenth of a
// second on a monotonic clock, except that a fraction of 1 or more is always written. The written
// fraction is clamped to [0, 1]; nothing is written once the result is on its way.

#include <functional>
#include <limits>
#include <mutex>

#include "messages/messages.h"

namespace tessary {

inline constexpr double kProgressInterval = 0.1;  // seconds between two lines below completion
inline constexpr double kCompletionFraction = 1.0;

// Time in seconds, for measuring the interval between two lines.
using ProgressClock = std::function<double()>;
using MessageSink = std::function<void(const WorkerMessage&)>;

// Seconds on the system's monotonic clock: setting the wall clock back cannot hold lines back.
double monotonicSeconds();

// The throttle and clamp over an output channel given by its lock, its result flag and its
// writer, so that tests can supply their own clock and sink. Not copyable: it shares the lock.
class ProgressReporter {
 public:
  // `lock` guards `resultEmitted` and this reporter's state; `emit` is called with it held.
  ProgressReporter(std::mutex& lock, const bool& resultEmitted, ProgressClock clock, MessageSink emit);
  ProgressReporter(const ProgressReporter&) = delete;
  ProgressReporter& operator=(const ProgressReporter&) = delete;

  // Writes the fraction as a progress message, or drops it without a trace. Holds the lock for
  // the whole call. Safe to call from any thread.
  void report(double fraction);

 private:
  std::mutex& lock_;
  const bool& resultEmitted_;  // guarded by lock_
  ProgressClock clock_;
  MessageSink emit_;
  // When the last line was written; the distant past lets the first report through. Guarded by
  // lock_.
  double lastProgressTime_ = std::numeric_limits<double>::lowest();
};

// The process's progress handler: outputLock, resultEmitted, the monotonic clock and emitMessage.
// Safe to call from any thread.
void reportProgress(double fraction);

}  // namespace tessary
