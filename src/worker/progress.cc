#include "worker/progress.h"

#include <chrono>
#include <utility>

namespace tessary {

double monotonicSeconds() {
  return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

ProgressReporter::ProgressReporter(OutputChannel& channel, ProgressClock clock)
    : channel_(channel), clock_(std::move(clock)) {}

void ProgressReporter::report(double fraction) {
  const bool completion = fraction >= kCompletionFraction;
  if (fraction <= 0) {
    fraction = 0;
  } else if (fraction > 1) {
    fraction = 1;
  }
  channel_.emitMessageIf(WorkerMessage::progress(fraction), [&] {
    const double now = clock_();
    // A clock that went back would give a negative elapsed time and hold reports below 1 until it
    // caught up, which is why the process's clock is a monotonic one.
    if (!completion && now - lastProgressTime_ < kProgressInterval) {
      return false;
    }
    lastProgressTime_ = now;
    return true;
  });
}

}  // namespace tessary
