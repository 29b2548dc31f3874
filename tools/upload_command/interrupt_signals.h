#pragma once

// The signals that ask a run to stop (SIGINT, SIGTERM, SIGHUP) taken as events to read rather than
// as sudden ends, so that the run can cancel its worker and remove its files first. From watch()
// on they are blocked on the calling thread and read from descriptor(); a signal this process was
// started ignoring (SIGHUP under nohup) stays ignored. Programs started meanwhile get an empty signal
// mask (ChildProcess sees to that). Used from one thread, in a program whose other threads (the bus library's)
// start after watch().

#include <signal.h>

#include <optional>

namespace tessary {

class InterruptSignals {
 public:
  InterruptSignals() = default;
  // Closes the descriptor and restores the signal mask; a signal that arrived after the last
  // take() is then delivered, with the action it had.
  ~InterruptSignals();
  InterruptSignals(const InterruptSignals&) = delete;
  InterruptSignals& operator=(const InterruptSignals&) = delete;

  // Blocks the signals and opens the descriptor; once is enough.
  void watch();
  // Readable while a signal waits to be taken; -1 before watch() (poll(2) skips it then).
  int descriptor() const { return descriptor_; }
  // Takes the signals that have arrived without blocking; true when there was one.
  bool take();
  // The first signal taken.
  std::optional<int> received() const { return received_; }

  // With a signal received: ends this process by that signal, its default action restored, as
  // shells expect of an interrupted command (they report 128 + its number). Returns otherwise.
  void endByReceivedSignal();

 private:
  int descriptor_ = -1;
  sigset_t previousMask_{};
  std::optional<int> received_;
};

}  // namespace tessary
