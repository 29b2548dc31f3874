#include "worker/termination_signals.h"

#include <signal.h>

#include "run/termination_cleanup.h"

namespace tessary {

namespace {

// Every signal whose default action ends the process and that may come from outside or from a
// limit: the host cancelling (TERM, INT, HUP, QUIT), a timer or a signal of the user's (ALRM,
// USR2), a CPU or file-size limit (XCPU, XFSZ). SIGUSR1 is left to the engine, whose collector
// uses it to stop threads; SIGKILL cannot be caught.
constexpr int kTerminationSignals[] = {SIGTERM, SIGINT, SIGHUP, SIGQUIT, SIGALRM, SIGUSR2, SIGXCPU, SIGXFSZ};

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
