#include "worker/progress.h"

#include <chrono>
#include <utility>

#include "worker/output_channel.h"

namespace tessary {

double monotonicSeconds() {
  return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

ProgressReporter::ProgressReporter(std::mutex& lock, const bool& resultEmitted, ProgressClock clock, MessageSink emit)
    : lock_(lock), resultEmitted_(resultEmitted), clock_(std::move(clock)), emit_(std::move(emit)) {}

void ProgressReporter::report(double fraction) {
  std::lock_guard guard(lock_);
  if (resultEmitted_) {
    return;
  }
  const double now = clock_();
  // A clock that went back would give a negative elapsed time and hold reports below 1 until it
  // caught up, which is why the process's clock is a monotonic one.
  if (!(fraction >= kCompletionFraction) && now - lastProgressTime_ < kProgressInterval) {
    return;
  }
  lastProgressTime_ = now;
  if (fraction <= 0) {
    fraction = 0;
  } else if (fraction > 1) {
    fraction = 1;
  }
  emit_(WorkerMessage::progress(fraction));
}

void reportProgress(double fraction) {
  static ProgressReporter reporter(outputLock(), resultEmitted(), monotonicSeconds, emitMessage);
  reporter.report(fraction);
}

}  // namespace tessary
