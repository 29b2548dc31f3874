#include "worker/termination_signals.h"

#include <signal.h>

#include "run/termination_cleanup.h"

namespace tessary {

namespace {

constexpr int kTerminationSignals[] = {SIGTERM, SIGINT, SIGHUP};

// Async-signal-safe only. The signal stays blocked until the handler returns; then the default
// action, restored here, ends the process with the signal.
void endOnTerminationSignal(int signalNumber) {
  removeTempFileOnTermination();
  struct sigaction defaultAction {};
  defaultAction.sa_handler = SIG_DFL;
  sigemptyset(&defaultAction.sa_mask);
  sigaction(signalNumber, &defaultAction, nullptr);
  raise(signalNumber);
}

}  // namespace

void installTerminationSignalHandlers() {
  struct sigaction action {};
  action.sa_handler = endOnTerminationSignal;
  // While one of them is handled the others wait: handlers never nest.
  sigemptyset(&action.sa_mask);
  for (int signalNumber : kTerminationSignals) {
    sigaddset(&action.sa_mask, signalNumber);
  }
  for (int signalNumber : kTerminationSignals) {
    sigaction(signalNumber, &action, nullptr);
  }
}

}  // namespace tessary
