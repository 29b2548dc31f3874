#pragma once

// The client library for host applications: one upload through the worker, with progress, trace
// events, cancellation and a time limit, and every way a worker can go wrong given as a value.
//
//   UploadJob::start        the job reads the worker on a thread of its own, which calls the
//                           callbacks (they must not call wait() or destroy the job)
//   UploadJob::startPolled  no thread: the host's event loop watches descriptor() and calls
//                           poll(), and the callbacks run inside poll() (or wait())
//   runUpload               blocking, on the calling thread, for tools and tests
//   UploadJob::prepare      a polled job whose worker starts ahead of its input (as a capture
//                           begins) and makes its engine ready; supplyInput later starts the run
//
// The library never changes the host's signal dispositions; a worker that closes its input early
// raises no SIGPIPE in the host.

#include <atomic>
#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <tessary/base/mutex.h>
#include <tessary/client/child_process.h>
#include <tessary/protocol/worker_records.h>

namespace tessary {

inline constexpr std::string_view kWorkerProgramName = "tessary-upload-worker";
// After SIGTERM (cancel or time-out), the worker has this long to remove its temporary file and
// end before SIGKILL.
inline constexpr std::chrono::milliseconds kTerminationGracePeriod{2000};
// A worker that has written its result line and has not ended after this long is terminated (the
// result stands).
inline constexpr std::chrono::milliseconds kEndAfterResultPeriod{5000};
// How many of the worker's last bytes of output a failure keeps.
inline constexpr std::size_t kLastOutputBytes = 200;
// The longest line a job reads: a worker that writes a longer one (one that never ends, say) is
// ended and the job fails, so that it cannot fill the host's memory. The worker's lines are bounded
// only by what the script puts in them (console lines have no limit), so this is far above what a
// run carries: a trace line holds at most a 256 KiB response head and a 4 KiB body preview, and a
// result that logs the largest reply the worker reads (64 MiB) whole, each byte escaped as six,
// stays under 400 MiB.
inline constexpr std::size_t kMaximumLineBytes = std::size_t{512} << 20;

enum class UploadStatus {
  finished,      // the worker wrote its result line: `output` says whether the upload succeeded
  cancelled,     // cancel() ended the worker before its result
  timedOut,      // the time limit ended the worker before its result
  workerFailed,  // the worker ended without a result, or wrote a line that is not a worker message
                 // or is longer than kMaximumLineBytes
  notStarted,    // the worker could not be found or started
};

// "finished", "cancelled", "timed out", "worker failed", "not started".
std::string_view describeStatus(UploadStatus status);

struct UploadResult {
  UploadStatus status = UploadStatus::notStarted;
  std::optional<WorkerOutput> output;   // finished: the result line's record
  std::string failure;                  // other statuses: what happened, in a sentence for a person
  std::optional<ProcessEnd> workerEnd;  // how the worker ended, once it was started
  std::string lastOutput;               // the last bytes the worker wrote, at most kLastOutputBytes

  // A finished run whose script answered with a URL.
  bool succeeded() const { return status == UploadStatus::finished && output && output->url && !output->errorKind; }
};

struct UploadOptions {
  // The worker to run; empty: tessary-upload-worker beside the calling program, else on PATH.
  std::string workerPath;
  // A worker still running after this long is terminated, and the run has timed out.
  std::optional<std::chrono::milliseconds> timeout;
  // How long a worker has between SIGTERM and SIGKILL when cancelled or timed out.
  std::chrono::milliseconds terminationGrace = kTerminationGracePeriod;
  // The worker's environment ("NAME=value"); none: the host's own.
  std::optional<std::vector<std::string>> environment;
  // Open descriptors the worker inherits under the same numbers, kept open by the host until the
  // job has finished: a file the host opened, named to the worker as /proc/self/fd/N, is uploaded
  // as that open file whatever its name (one that is not UTF-8, which JSON cannot carry).
  std::vector<int> inheritedDescriptors;
  std::function<void(double fraction)> onProgress;
  // Each trace line's event, decoded (the input's `trace` asks the worker for them).
  std::function<void(const TraceEvent& event)> onTrace;
  // What the script asked the host to keep so that a later run of the same upload can resume it
  // (a "resume" line; give it back as the input's `resume`). Only scripts that resume write one.
  std::function<void(const std::map<std::string, std::string>& resume)> onResume;
  // Every complete line the worker writes, as written, before it is interpreted.
  std::function<void(std::string_view line)> onLine;
  // Called once, last, with the outcome.
  std::function<void(const UploadResult& result)> onFinished;
};

// The worker `options.workerPath` names, or tessary-upload-worker beside the calling program, or on
// PATH; none when there is none to be found.
std::optional<std::string> findWorker(const std::string& workerPath = "");

class UploadJob {
 public:
  // Starts the worker and a thread of the job's own that reads it and calls the callbacks.
  static std::unique_ptr<UploadJob> start(const WorkerInput& input, UploadOptions options);
  // Starts the worker; the callbacks are called from poll() and wait() on the caller's thread.
  static std::unique_ptr<UploadJob> startPolled(const WorkerInput& input, UploadOptions options);
  // The same, given the input's document already written (by encodeWorkerInputWithImage, for a large
  // screenshot), which the job takes over, so that it is not held twice.
  static std::unique_ptr<UploadJob> startPolledWithDocument(std::string inputDocument, UploadOptions options);
  // Starts the worker ahead of its input, for a host that knows it will upload before it has the
  // file (a capture has begun): the worker makes its engine ready while it waits, so that the run
  // starts sooner once supplyInput gives the input. The job is polled as startPolled's is, from the
  // start; until its input its time limit does not run, and a cancelled or destroyed job ends its
  // worker, which then writes nothing.
  static std::unique_ptr<UploadJob> prepare(UploadOptions options);
  // A prepared job's input, given once, on the thread that polls the job; the time limit counts from
  // here. Later calls, and calls on a job that was not prepared, do nothing. The document form takes
  // over a document already written (by encodeWorkerInputWithImage, for a large screenshot).
  void supplyInput(const WorkerInput& input);
  void supplyInputDocument(std::string inputDocument);

  // A job still running is cancelled and waited for.
  ~UploadJob();
  UploadJob(const UploadJob&) = delete;
  UploadJob& operator=(const UploadJob&) = delete;

  // Polled jobs: readable whenever poll() has work, and for good once it has returned true (stop
  // watching it then); valid for the job's life.
  int descriptor() const { return descriptor_; }
  // Polled jobs: does what is ready without blocking; true once the job has finished (onFinished
  // has then been called). On a job with its own thread it only says whether it has finished.
  bool poll();
  // Waits for the end (a polled job is driven on the calling thread) and returns the outcome.
  const UploadResult& wait();

  // Ends the worker (SIGTERM, SIGKILL after the options' terminationGrace) unless its result has come;
  // the outcome is then "cancelled". Any thread, any time, also from a callback; once is enough.
  void cancel();

  bool finished() const { return finished_; }
  // The outcome, once finished() (onFinished has then been called).
  const UploadResult& result() const { return result_; }

 private:
  UploadJob() = default;
  // `inputLater`: standard input is held open for supplyInput, and the time limit waits for it.
  static std::unique_ptr<UploadJob> begin(std::string inputDocument, UploadOptions options, bool inputLater = false);
  void armTimeLimit();
  bool step(std::chrono::milliseconds wait);
  void takeLines();
  void handleLine(std::string_view line);
  void appendPending(std::string_view bytes);
  void keepLastOutput(std::string_view bytes);
  void finish();

  UploadOptions options_;
  std::unique_ptr<ChildProcess> process_;
  int descriptor_ = -1;                                     // the process's descriptor, or notStartedFd_
  int notStartedFd_ = -1;                                   // always readable, for a job whose worker never started
  std::string pending_;                                     // output after the last line feed
  bool resultSeen_ TESSARY_GUARDED_BY(stateLock_) = false;  // written by the reading thread, read by cancel()
  std::optional<std::string> badLine_;
  bool lineTooLong_ = false;
  bool awaitingInput_ = false;  // prepared, and supplyInput not called yet
  bool cancelRequested_ TESSARY_GUARDED_BY(stateLock_) = false;
  Mutex stateLock_;
  std::atomic<bool> finished_ = false;
  UploadResult result_;
  std::thread reader_;
};

// Runs one upload through the worker on the calling thread, callbacks included, and returns the
// outcome.
UploadResult runUpload(const WorkerInput& input, UploadOptions options = {});

}  // namespace tessary
