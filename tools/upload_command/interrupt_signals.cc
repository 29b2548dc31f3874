#include "upload_command/interrupt_signals.h"

#include <sys/signalfd.h>
#include <unistd.h>

#include <cstdio>

namespace tessary {
namespace {

constexpr int kInterruptSignals[] = {SIGINT, SIGTERM, SIGHUP};

// The interrupt signals this process was not started ignoring.
sigset_t watchedSignals() {
  sigset_t watched;
  sigemptyset(&watched);
  for (int signal : kInterruptSignals) {
    struct sigaction current {};
    if (sigaction(signal, nullptr, &current) == 0 && current.sa_handler != SIG_IGN) sigaddset(&watched, signal);
  }
  return watched;
}

// The mask before blockInterruptSignals(); written on the main thread before any other starts.
sigset_t maskBeforeBlock;
bool blocked = false;

}  // namespace

void blockInterruptSignals() {
  if (blocked) return;
  const sigset_t watched = watchedSignals();
  pthread_sigmask(SIG_BLOCK, &watched, &maskBeforeBlock);
  blocked = true;
}

void unblockInterruptSignals() {
  if (!blocked) return;
  std::fflush(nullptr);  // a signal's end flushes nothing
  blocked = false;
  pthread_sigmask(SIG_SETMASK, &maskBeforeBlock, nullptr);
}

void InterruptSignals::watch() {
  if (descriptor_ >= 0) return;
  const sigset_t watched = watchedSignals();
  pthread_sigmask(SIG_BLOCK, &watched, &previousMask_);
  descriptor_ = signalfd(-1, &watched, SFD_NONBLOCK | SFD_CLOEXEC);
}

bool InterruptSignals::take() {
  if (descriptor_ < 0) return false;
  bool taken = false;
  signalfd_siginfo information{};
  while (::read(descriptor_, &information, sizeof information) == static_cast<ssize_t>(sizeof information)) {
    if (!received_) received_ = static_cast<int>(information.ssi_signo);
    taken = true;
  }
  return taken;
}

InterruptSignals::~InterruptSignals() {
  if (descriptor_ < 0) return;
  ::close(descriptor_);
  pthread_sigmask(SIG_SETMASK, &previousMask_, nullptr);
}

void InterruptSignals::endByReceivedSignal() {
  if (!received_) return;
  std::fflush(nullptr);  // a signal's end flushes nothing
  struct sigaction standard {};
  standard.sa_handler = SIG_DFL;
  sigemptyset(&standard.sa_mask);
  sigaction(*received_, &standard, nullptr);
  sigset_t only;
  sigemptyset(&only);
  sigaddset(&only, *received_);
  // Raised while still blocked, so that it is delivered the moment it is unblocked.
  raise(*received_);
  pthread_sigmask(SIG_UNBLOCK, &only, nullptr);
  _exit(128 + *received_);  // not reached: the default action of each of them ends the process
}

}  // namespace tessary
