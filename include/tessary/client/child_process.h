#pragma once

// A program started with its standard streams on pipes, driven without blocking: the one place
// where this project's host side (the client library, tessary-upload, the tests and the
// benchmarks) starts, signals and reaps processes.
//
// Everything the process writes is collected into buffers by step(), which also writes the input
// and notes the end. A process is reaped exactly once, by step(), wait() or the destructor, and its
// id stays valid for signals until then. Signals go through a process descriptor (pidfd), so a
// signal sent after the end reaches nobody, never a process that reused the id.
//
// Thread-safety: signal(), terminate() and id() may be called from any thread; everything else
// from one thread at a time (the owner's).

#include <sys/types.h>

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <tessary/base/mutex.h>
#include <tessary/base/status.h>

namespace tessary {

// Where the child's standard error goes.
enum class ErrorStream { inherit, capture, discard };

struct ChildProcessOptions {
  std::vector<std::string> arguments;  // after the program's own name
  // "NAME=value" entries; none: this process's own environment.
  std::optional<std::vector<std::string>> environment;
  // Written to standard input, which is then closed (at once when empty, unless holdInputOpen).
  std::string input;
  // Standard input left open after `input` until the process ends or is destroyed, so that a program that
  // ends at the end of its input runs until then.
  bool holdInputOpen = false;
  // Standard input read from this file instead of `input`.
  std::optional<std::string> inputPath;
  ErrorStream errors = ErrorStream::inherit;
  // Standard error written to this file (created or emptied) instead of `errors`.
  std::optional<std::string> errorPath;
  // Open descriptors of this process the child receives under the same numbers, close-on-exec or
  // not (such as a file named to the child as /proc/self/fd/N). Each must be 3 or above.
  std::vector<int> inheritedDescriptors;
};

// How a process ended.
struct ProcessEnd {
  int exitCode = -1;  // when it exited
  int signal = 0;     // when a signal ended it; 0 otherwise
  long peakResidentKiB = 0;
  // The errno of the wait when the status could not be read, 0 otherwise: ECHILD when this process
  // ignores SIGCHLD, for the system then discards its children's statuses. exitCode is then -1,
  // signal 0 and peakResidentKiB 0: nothing is made up.
  int statusError = 0;

  bool statusKnown() const { return statusError == 0; }
  // The exit code, or 128 + the signal, as a shell reports it; -1 when the status is not known.
  int shellStatus() const { return signal != 0 ? 128 + signal : exitCode; }
  // "exited with status 1", "was ended by signal 9 (SIGKILL)", "ended, but its exit status could
  // not be read (and why)".
  std::string description() const;
};

class ChildProcess {
 public:
  // Starts `program` (looked up on PATH when it holds no slash). The child's signal mask is
  // emptied and SIGPIPE set back to its default, whatever this process does with them. Returns
  // the running process, or an ioError saying why there is none ("cannot make pipes: ...", or the
  // system's sentence alone when the program cannot be run).
  static Result<std::unique_ptr<ChildProcess>> start(const std::string& program, ChildProcessOptions options);

  // A process still running is killed (SIGKILL) and reaped.
  ~ChildProcess();
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

  pid_t id() const { return id_; }

  // Readable whenever step() has something to do (output, input room, the end, a timer): for an
  // event loop, or poll(2).
  int descriptor() const { return events_; }

  // Does what is ready: writes input, reads output, fires a due termination step, and reaps the
  // process once it has ended, after reading what it left in the pipes. Waits up to `wait` for
  // something to be ready (negative: without limit). Returns ended().
  bool step(std::chrono::milliseconds wait = std::chrono::milliseconds(0));
  // Steps until the end.
  const ProcessEnd& wait();

  bool ended() const { return end_.has_value(); }
  // Set once the process has been reaped.
  const std::optional<ProcessEnd>& end() const { return end_; }

  // What the process wrote and the caller has not taken yet (the caller may consume from them).
  std::string& output() { return output_; }
  std::string& errors() { return errors_; }
  // True once standard output has reached its end or was closed.
  bool outputClosed() const { return outputFd_ < 0; }
  // Stops reading standard output and closes this end of its pipe, as a reader that goes away.
  void closeOutput();
  // For a process started with holdInputOpen and no input: writes `input` to its standard input
  // from now on (in step(), as the input given to start is) and then closes it. Once.
  void supplyInput(std::string input);

  // Sends `signal` unless the process has been reaped. Any thread.
  void signal(int signal);
  // Sends SIGTERM now, and SIGKILL once `grace` has passed without the end. Any thread.
  void terminate(std::chrono::milliseconds grace);
  // Does what terminate(grace) does once `deadline` has passed; deadlinePassed() then says so.
  void terminateAt(std::chrono::steady_clock::time_point deadline, std::chrono::milliseconds grace);
  bool deadlinePassed() const;

 private:
  ChildProcess() = default;
  void writeInput();
  bool readSome(int& fd, std::string& into);
  void fireTimer();
  void armTimer(std::chrono::steady_clock::time_point when);
  void reap();
  void closeInput();

  pid_t id_ = -1;
  int processFd_ = -1;  // pidfd: readable once the process has ended
  int inputFd_ = -1;
  int outputFd_ = -1;
  int errorFd_ = -1;
  int timerFd_ = -1;
  int events_ = -1;  // epoll over the others
  std::string input_;
  std::size_t inputWritten_ = 0;
  bool holdInputOpen_ = false;
  std::string output_;
  std::string errors_;
  std::optional<ProcessEnd> end_;

  enum class Termination { none, scheduled, terminated, killed };
  mutable Mutex terminationLock_;  // also guards the timer
  Termination termination_ TESSARY_GUARDED_BY(terminationLock_) = Termination::none;
  std::chrono::milliseconds grace_ TESSARY_GUARDED_BY(terminationLock_){0};
  bool deadlinePassed_ TESSARY_GUARDED_BY(terminationLock_) = false;
};

}  // namespace tessary
