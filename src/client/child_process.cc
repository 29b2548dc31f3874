/*
 * Runs a program as a child process, writes its standard input and collects its output and errors
 * in memory. start() spawns it and puts the pipes, a timer and a process descriptor into one epoll
 * set; step() waits on that set and does the reading and writing, until reap() empties the pipes
 * and stores the end. Ending goes from SIGTERM to SIGKILL by the timer, so it moves on only while
 * something calls step(). terminationLock_ guards the termination state.
 */
#include <tessary/client/child_process.h>

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <string.h>
#include <sys/epoll.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <sys/timerfd.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "base/unique_fd.h"

extern char** environ;

namespace tessary {
namespace {

// What an epoll event is about.
enum EventTag : std::uint32_t { kInput, kOutput, kErrors, kTimer, kEnded };

constexpr std::size_t kReadChunkBytes = 65536;

// Debian 12's C library declares pidfd_open without C linkage, so the calls go through syscall().
int openProcessFd(pid_t id) { return static_cast<int>(syscall(SYS_pidfd_open, id, 0)); }

// A signal sent through the descriptor cannot reach a later process that was given the same id.
int sendSignal(int processFd, int signal) {
  return static_cast<int>(syscall(SYS_pidfd_send_signal, processFd, signal, nullptr, 0));
}

void closeIfOpen(int& fd) {
  if (fd >= 0) ::close(fd);
  fd = -1;
}

void watch(int events, int fd, std::uint32_t what, EventTag tag) {
  epoll_event event{};
  event.events = what;
  event.data.u32 = tag;
  epoll_ctl(events, EPOLL_CTL_ADD, fd, &event);
}

// Makes a pipe whose ends close themselves unless taken, as for a start that did not happen.
bool makePipe(UniqueFd& readEnd, UniqueFd& writeEnd) {
  int fds[2];
  if (pipe2(fds, O_CLOEXEC) != 0) return false;
  readEnd.reset(fds[0]);
  writeEnd.reset(fds[1]);
  return true;
}

}  // namespace

// statusError comes first, since exitCode and signal are not filled in when the status could not
// be read. A signal reads as "was ended by signal 9 (SIGKILL)".
std::string ProcessEnd::description() const {
  if (statusError != 0) {
    // ECHILD: the system kept no status to read.
    return "ended, but its exit status could not be read (" +
           std::string(statusError == ECHILD ? "this process ignores SIGCHLD, or another part of it waited for the "
                                               "process first"
                                             : std::strerror(statusError)) +
           ")";
  }
  if (signal != 0) {
    const char* name = sigabbrev_np(signal);
    return "was ended by signal " + std::to_string(signal) + (name ? " (SIG" + std::string(name) + ")" : "");
  }
  return "exited with status " + std::to_string(exitCode);
}

Result<std::unique_ptr<ChildProcess>> ChildProcess::start(const std::string& program, ChildProcessOptions options) {
  auto failed = [](const std::string& what, int error) {
    return Status::ioError((what.empty() ? "" : what + ": ") + std::strerror(error));
  };
  for (const int descriptor : options.inheritedDescriptors) {
    if (descriptor < 3) {
      return Status::invalidArgument("descriptor " + std::to_string(descriptor) +
                                     " cannot be inherited: 0, 1 and 2 are the standard streams");
    }
  }
  // The child's ends stay in these locals and close when start() returns. Were the write ends kept
  // open here, the outputs would never reach their end.
  UniqueFd inputRead, inputWrite, outputRead, outputWrite, errorRead, errorWrite;
  const bool pipeInput = !options.inputPath;
  if ((pipeInput && !makePipe(inputRead, inputWrite)) || !makePipe(outputRead, outputWrite) ||
      (options.errors == ErrorStream::capture && !options.errorPath && !makePipe(errorRead, errorWrite))) {
    return failed("cannot make pipes", errno);
  }

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  if (pipeInput) {
    posix_spawn_file_actions_adddup2(&actions, inputRead.get(), 0);
  } else {
    posix_spawn_file_actions_addopen(&actions, 0, options.inputPath->c_str(), O_RDONLY, 0);
  }
  posix_spawn_file_actions_adddup2(&actions, outputWrite.get(), 1);
  if (options.errorPath) {
    posix_spawn_file_actions_addopen(&actions, 2, options.errorPath->c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  } else if (options.errors == ErrorStream::capture) {
    posix_spawn_file_actions_adddup2(&actions, errorWrite.get(), 2);
  } else if (options.errors == ErrorStream::discard) {
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  }
  // A dup2 onto itself clears close-on-exec in the child only.
  for (const int descriptor : options.inheritedDescriptors) {
    posix_spawn_file_actions_adddup2(&actions, descriptor, descriptor);
  }
  posix_spawnattr_t attributes;
  posix_spawnattr_init(&attributes);
  sigset_t none, pipeSignal;
  // A blocked or ignored signal stays so across exec, so the host's own settings would otherwise
  // reach the program.
  sigemptyset(&none);
  sigemptyset(&pipeSignal);
  sigaddset(&pipeSignal, SIGPIPE);
  posix_spawnattr_setsigmask(&attributes, &none);
  posix_spawnattr_setsigdefault(&attributes, &pipeSignal);
  posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);

  // argv and envp hold pointers into program and options, which must stay unchanged until the
  // spawn returns.
  std::vector<char*> argv;
  argv.push_back(const_cast<char*>(program.c_str()));
  for (auto& argument : options.arguments) argv.push_back(argument.data());
  argv.push_back(nullptr);
  std::vector<char*> envp;
  // An environment that is given but empty leaves only the closing null, so the child gets no
  // variables rather than this process's.
  if (options.environment) {
    for (auto& variable : *options.environment) envp.push_back(variable.data());
    envp.push_back(nullptr);
  }
  char** environment = options.environment ? envp.data() : environ;

  pid_t id = -1;
  // A name without a slash is sought on this process's PATH, not on that of options.environment.
  const bool onPath = program.find('/') == std::string::npos;
  const int spawned = onPath ? posix_spawnp(&id, program.c_str(), &actions, &attributes, argv.data(), environment)
                             : posix_spawn(&id, program.c_str(), &actions, &attributes, argv.data(), environment);
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attributes);
  if (spawned != 0) return failed("", spawned);

  auto process = std::unique_ptr<ChildProcess>(new ChildProcess);
  process->id_ = id;
  process->processFd_ = openProcessFd(id);
  // Without the descriptor the end could not be noticed, so the child is killed and reaped here.
  // The id of -1 keeps the destructor from doing it again.
  if (process->processFd_ < 0) {
    const int error = errno;
    ::kill(id, SIGKILL);
    while (waitpid(id, nullptr, 0) < 0 && errno == EINTR) {
    }
    process->id_ = -1;
    return failed("cannot watch the process", error);
  }
  process->inputFd_ = inputWrite.release();
  process->outputFd_ = outputRead.release();
  process->errorFd_ = errorRead.release();
  process->input_ = std::move(options.input);
  process->holdInputOpen_ = options.holdInputOpen;
  process->timerFd_ = timerfd_create(CLOCK_MONOTONIC, TFD_NONBLOCK | TFD_CLOEXEC);
  process->events_ = epoll_create1(EPOLL_CLOEXEC);
  // Non-blocking, since reap() reads until nothing is left while a descendant may keep a pipe
  // open, and an input larger than the pipe would otherwise hold up step().
  for (int fd : {process->inputFd_, process->outputFd_, process->errorFd_}) {
    if (fd >= 0) fcntl(fd, F_SETFL, O_NONBLOCK);
  }
  watch(process->events_, process->outputFd_, EPOLLIN, kOutput);
  if (process->errorFd_ >= 0) watch(process->events_, process->errorFd_, EPOLLIN, kErrors);
  watch(process->events_, process->timerFd_, EPOLLIN, kTimer);
  watch(process->events_, process->processFd_, EPOLLIN, kEnded);
  // A held pipe with nothing to write is not watched: it would be ready to write at once and
  // step() would never sleep.
  if (process->input_.empty()) {
    if (!process->holdInputOpen_) process->closeInput();
  } else if (process->inputFd_ >= 0) {
    watch(process->events_, process->inputFd_, EPOLLOUT, kInput);
  }
  return process;
}

// A child still running is killed without grace and reaped, so that it leaves no zombie. After
// reap() its id may belong to another process, hence the test of end_.
ChildProcess::~ChildProcess() {
  if (id_ > 0 && !end_) {
    sendSignal(processFd_, SIGKILL);
    while (waitpid(id_, nullptr, 0) < 0 && errno == EINTR) {
    }
  }
  for (int* fd : {&inputFd_, &outputFd_, &errorFd_, &timerFd_, &events_, &processFd_}) closeIfOpen(*fd);
}

// Handles one round of events and tells whether the process has ended. A negative wait blocks
// until something happens; the five slots hold one event of each kind.
bool ChildProcess::step(std::chrono::milliseconds wait) {
  if (end_) return true;
  epoll_event events[5];
  const int count = epoll_wait(events_, events, 5, wait.count() < 0 ? -1 : static_cast<int>(wait.count()));
  bool endedNow = false;
  for (int i = 0; i < count; ++i) {
    switch (events[i].data.u32) {
      case kInput:
        writeInput();
        break;
      case kOutput:
        readSome(outputFd_, output_);
        break;
      case kErrors:
        readSome(errorFd_, errors_);
        break;
      case kTimer:
        fireTimer();
        break;
      case kEnded:
        endedNow = true;
        break;
    }
  }
  // After the other events, so that what they read comes before what is left in the pipes.
  if (endedNow) reap();
  return end_.has_value();
}

const ProcessEnd& ChildProcess::wait() {
  while (!step(std::chrono::milliseconds(-1))) {
  }
  return *end_;
}

void ChildProcess::writeInput() {
  if (inputFd_ < 0) return;
  // A process that has closed its input must not end this one with SIGPIPE: the signal is blocked
  // on this thread around the write and, when the write raised it, taken back.
  sigset_t pipeSignal, previous, pending;
  sigemptyset(&pipeSignal);
  sigaddset(&pipeSignal, SIGPIPE);
  pthread_sigmask(SIG_BLOCK, &pipeSignal, &previous);
  sigpending(&pending);
  const bool alreadyPending = sigismember(&pending, SIGPIPE);
  const ssize_t written = ::write(inputFd_, input_.data() + inputWritten_, input_.size() - inputWritten_);
  const int error = errno;
  if (written < 0 && error == EPIPE && !alreadyPending) {
    // A zero timeout takes the pending signal without waiting.
    const timespec now{};
    sigtimedwait(&pipeSignal, nullptr, &now);
  }
  pthread_sigmask(SIG_SETMASK, &previous, nullptr);
  if (written > 0) inputWritten_ += static_cast<std::size_t>(written);
  // EAGAIN and EINTR leave the rest for the next event. Any other error, such as EPIPE from a
  // process that closed its input, drops the rest and is not reported.
  if (written < 0 && error != EAGAIN && error != EINTR) {
    closeInput();
  } else if (inputWritten_ == input_.size()) {
    if (!holdInputOpen_) {
      closeInput();
    } else {
      epoll_ctl(events_, EPOLL_CTL_DEL, inputFd_, nullptr);  // kept open, with nothing more to write
    }
  }
}

// Gives a process started with holdInputOpen its input; an empty one just ends the stream. The
// pipe is added to the epoll set here because it is not watched while held open with nothing to
// write.
void ChildProcess::supplyInput(std::string input) {
  holdInputOpen_ = false;
  input_ = std::move(input);
  inputWritten_ = 0;
  if (input_.empty()) {
    closeInput();
  } else if (inputFd_ >= 0) {
    watch(events_, inputFd_, EPOLLOUT, kInput);
  }
}

void ChildProcess::closeInput() {
  if (inputFd_ >= 0) epoll_ctl(events_, EPOLL_CTL_DEL, inputFd_, nullptr);
  closeIfOpen(inputFd_);
  // Swapping with an empty string frees the memory, which clear() would keep.
  std::string().swap(input_);
}

// Reads one chunk; false at the end of the stream, which is then closed.
bool ChildProcess::readSome(int& fd, std::string& into) {
  if (fd < 0) return false;
  const std::size_t size = into.size();
  // The string grows by a full chunk and is cut back to what came: with 10 bytes held and 300
  // read, it goes to 65546 and then to 310.
  into.resize(size + kReadChunkBytes);
  const ssize_t got = ::read(fd, into.data() + size, kReadChunkBytes);
  into.resize(size + (got > 0 ? static_cast<std::size_t>(got) : 0));
  // False also when the pipe is only empty for now, but then it stays open; the loops in reap()
  // stop in both cases.
  if (got > 0 || (got < 0 && (errno == EAGAIN || errno == EINTR))) return got > 0;
  epoll_ctl(events_, EPOLL_CTL_DEL, fd, nullptr);
  closeIfOpen(fd);
  return false;
}

void ChildProcess::closeOutput() {
  if (outputFd_ >= 0) epoll_ctl(events_, EPOLL_CTL_DEL, outputFd_, nullptr);
  closeIfOpen(outputFd_);
}

void ChildProcess::reap() {
  // What it wrote before it ended is in the pipes; a descendant that keeps them open is not waited for.
  while (readSome(outputFd_, output_)) {
  }
  while (readSome(errorFd_, errors_)) {
  }
  closeInput();
  int status = 0;
  rusage usage{};
  int waited;
  while ((waited = wait4(id_, &status, 0, &usage)) < 0 && errno == EINTR) {
  }
  ProcessEnd end;
  if (waited < 0) {
    end.statusError = errno;
  } else if (WIFSIGNALED(status)) {
    end.signal = WTERMSIG(status);
  } else {
    end.exitCode = WEXITSTATUS(status);
  }
  if (waited >= 0) end.peakResidentKiB = usage.ru_maxrss;
  end_ = end;
  MutexLock lock(terminationLock_);
  const itimerspec disarmed{};
  timerfd_settime(timerFd_, 0, &disarmed, nullptr);
}

void ChildProcess::signal(int signal) { sendSignal(processFd_, signal); }

// Takes an absolute time, so one already past fires at once. 2500000000 ns becomes 2 s and
// 500000000 ns; a time of exactly zero would disarm the timer, hence the 1 ns.
void ChildProcess::armTimer(std::chrono::steady_clock::time_point when) {
  // steady_clock is CLOCK_MONOTONIC on Linux, the timer's clock.
  const auto sinceEpoch = std::chrono::duration_cast<std::chrono::nanoseconds>(when.time_since_epoch()).count();
  itimerspec timer{};
  timer.it_value.tv_sec = static_cast<time_t>(sinceEpoch / 1'000'000'000);
  timer.it_value.tv_nsec = static_cast<long>(sinceEpoch % 1'000'000'000);
  if (timer.it_value.tv_sec == 0 && timer.it_value.tv_nsec == 0) timer.it_value.tv_nsec = 1;
  timerfd_settime(timerFd_, TFD_TIMER_ABSTIME, &timer, nullptr);
}

// Replaces a scheduled deadline, which then does not count as passed. A second call changes
// nothing, so repeated calls cannot put off the SIGKILL.
void ChildProcess::terminate(std::chrono::milliseconds grace) {
  MutexLock lock(terminationLock_);
  if (termination_ == Termination::terminated || termination_ == Termination::killed) return;
  termination_ = Termination::terminated;
  sendSignal(processFd_, SIGTERM);
  armTimer(std::chrono::steady_clock::now() + grace);
}

// Only the first schedule counts, and none after terminate(): a later call leaves the timer and
// the grace as they are.
void ChildProcess::terminateAt(std::chrono::steady_clock::time_point deadline, std::chrono::milliseconds grace) {
  MutexLock lock(terminationLock_);
  if (termination_ != Termination::none) return;
  termination_ = Termination::scheduled;
  grace_ = grace;
  armTimer(deadline);
}

bool ChildProcess::deadlinePassed() const {
  MutexLock lock(terminationLock_);
  return deadlinePassed_;
}

// The one timer serves both steps. With a deadline at 10 s and a grace of 2 s, SIGTERM goes out at
// 10 s and SIGKILL at 12 s. deadlinePassed_ is set only in the first step, which tells a timeout
// from a terminate().
void ChildProcess::fireTimer() {
  std::uint64_t expirations = 0;
  if (::read(timerFd_, &expirations, sizeof expirations) != sizeof expirations) return;  // re-armed meanwhile
  MutexLock lock(terminationLock_);
  if (termination_ == Termination::scheduled) {
    deadlinePassed_ = true;
    termination_ = Termination::terminated;
    sendSignal(processFd_, SIGTERM);
    armTimer(std::chrono::steady_clock::now() + grace_);
  } else if (termination_ == Termination::terminated) {
    termination_ = Termination::killed;
    sendSignal(processFd_, SIGKILL);
  }
}

}  // namespace tessary
