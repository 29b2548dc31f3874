#pragma once

// Progress lines: upload fractions turned into "progress" messages, at most one per tenth of a
// second on a monotonic clock, except that a fraction of 1 or more is always written. The written
// fraction is clamped to [0, 1]; nothing is written once the result is on its way.

#include <functional>
#include <limits>

#include "worker/output_channel.h"

namespace tessary {

inline constexpr double kProgressInterval = 0.1;  // seconds between two lines below completion
inline constexpr double kCompletionFraction = 1.0;

// Time in seconds, for measuring the interval between two lines.
using ProgressClock = std::function<double()>;

// Seconds on the system's monotonic clock: setting the wall clock back cannot hold lines back.
double monotonicSeconds();

// The throttle and clamp in front of an output channel; the clock is given so that tests can
// supply their own. Its state is guarded by the channel's lock.
class ProgressReporter {
 public:
  ProgressReporter(OutputChannel& channel, ProgressClock clock);
  ProgressReporter(const ProgressReporter&) = delete;
  ProgressReporter& operator=(const ProgressReporter&) = delete;

  // Writes the fraction as a progress message, or drops it without a trace. Safe to call from any
  // thread.
  void report(double fraction);

 private:
  OutputChannel& channel_;
  ProgressClock clock_;
  // When the last line was written; the distant past lets the first report through. Guarded by
  // the channel's lock.
  double lastProgressTime_ = std::numeric_limits<double>::lowest();
};

}  // namespace tessary
