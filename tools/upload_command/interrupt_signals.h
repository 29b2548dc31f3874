#pragma once

// The signals that ask a run to stop (SIGINT, SIGTERM, SIGHUP) taken as events to read rather than
// as sudden ends, so that the run can cancel its worker and remove its files first. From watch()
// on they are blocked on the calling thread and read from descriptor(); a signal this process was
// started ignoring (SIGHUP under nohup) stays ignored. Programs started meanwhile get an empty signal
// mask (ChildProcess sees to that). Used from one thread, in a program that called
// blockInterruptSignals() before any thread could start.

#include <signal.h>

#include <optional>

namespace tessary {

// Blocks SIGINT, SIGTERM and SIGHUP (those not ignored) on the calling thread. Called first thing in
// main, before a library (the bus's worker, the keyring's pool) can start a thread: every thread
// inherits the block, so a signal waits for InterruptSignals instead of ending the process by its
// default action on a thread that never blocked it, leaving the worker to finish the upload.
void blockInterruptSignals();
// Restores the mask blockInterruptSignals() found, after flushing the standard streams: a signal
// that arrived meanwhile and was never taken then ends the process by its action.
void unblockInterruptSignals();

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
