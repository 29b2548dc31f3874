#pragma once

// The state that one run shares between the main thread and the networking threads, and
// finishRun, the one procedure through which every outcome of the run passes.
//
// Each box pairs its data with its own lock; every operation takes exactly that one lock and
// releases it before it returns, and no operation calls out while holding it. All operations are
// safe to call from any thread.

#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <semaphore>
#include <string>
#include <vector>

#include <tessary/base/mutex.h>
#include <tessary/protocol/worker_records.h>
#include "platform/url_loading.h"
#include "run/settings_mask.h"
#include "run/trace.h"
#include "upload/cancellable_upload.h"
#include "upload/progress_handler.h"

namespace tessary {

class LogsBox {
 public:
  void appendLog(std::string line);
  std::vector<std::string> snapshotLogs() const;

 private:
  mutable Mutex lock_;
  std::vector<std::string> logs_ TESSARY_GUARDED_BY(lock_);
};

class FinishOnceBox {
 public:
  // True for exactly one caller per run.
  bool tryFinish();
  bool isFinished() const;

 private:
  mutable Mutex lock_;
  bool finished_ TESSARY_GUARDED_BY(lock_) = false;
};

class ActiveTasksBox {
 public:
  void addTask(std::shared_ptr<UrlSessionTask> task);
  void addUpload(std::shared_ptr<CancellableUpload> upload);
  // Takes both lists, leaves them empty, then cancels every data task and after them every upload,
  // in start order, with the lock released. A task or upload added after it is cancelled at once
  // (a retry that was being started as the run settled).
  void cancelAll();

 private:
  Mutex lock_;
  bool cancelled_ TESSARY_GUARDED_BY(lock_) = false;
  std::vector<std::shared_ptr<UrlSessionTask>> tasks_ TESSARY_GUARDED_BY(lock_);
  std::vector<std::shared_ptr<CancellableUpload>> uploads_ TESSARY_GUARDED_BY(lock_);
};

// Written once, before the entry function is called, and read only by finishRun: ordered, no lock.
struct TempFileCell {
  std::optional<std::filesystem::path> path;
};

// Written only by the settlement that wins tryFinish, before it signals; read after the wait.
struct PendingResultCell {
  WorkerOutput output = WorkerOutput::failure(ErrorKind::runtimeError, "No result produced.");
};

// The replies of the natives still to come, plus one for the script's own code while startScript
// runs it. Once it has fallen to 0 nothing can settle the run any more.
class PendingRepliesBox {
 public:
  void take();
  // True for the release that brings the count to 0.
  bool release();

 private:
  Mutex lock_;
  int count_ TESSARY_GUARDED_BY(lock_) = 1;  // the script's own code, released when startScript returns
};

// The text of the last exception that the engine reported outside the entry function's own call
// (one thrown in a callback, say), for the message of a run that ends without a result.
class UncaughtExceptionBox {
 public:
  // From now on exceptions reported on the script host's thread are kept too.
  void entryReturned();
  // An exception reported on another thread comes from a callback and is always kept, whenever it
  // comes: the engine lets a callback run as soon as the entry function's call has given the engine
  // up, which may be before entryReturned. One on the script host's thread before entryReturned is
  // that call's own failure and ignored.
  void record(std::string text, bool onScriptHostThread);
  std::optional<std::string> last() const;

 private:
  mutable Mutex lock_;
  bool entryReturned_ TESSARY_GUARDED_BY(lock_) = false;
  std::optional<std::string> last_ TESSARY_GUARDED_BY(lock_);
};

// What the script reported beside its URL (reportUploadDetails): taken once, before the run
// settles. finishRun closes the box, so that a report and the settlement never race: a report
// either comes before the close and is in a successful result, or after it and is refused.
struct UploadDetails {
  std::optional<std::string> thumbnailURL;
  std::optional<std::string> deletionURL;
  std::optional<std::map<std::string, std::string>> deleteWith;
};

class UploadDetailsBox {
 public:
  enum class Report { taken, alreadyReported, settled };

  Report report(UploadDetails details);
  // Closes the box and returns what was reported, none when nothing was.
  std::optional<UploadDetails> close();

 private:
  Mutex lock_;
  bool reported_ TESSARY_GUARDED_BY(lock_) = false;
  bool closed_ TESSARY_GUARDED_BY(lock_) = false;
  std::optional<UploadDetails> details_ TESSARY_GUARDED_BY(lock_);
};

using FinishSemaphore = std::binary_semaphore;

struct RunState {
  // A fresh run state: no logs, not finished, no tasks, no temporary file, semaphore count 0, and
  // one pending reply held for the script's own code (see PendingReply::forScriptCode).
  static RunState create();

  std::shared_ptr<FinishOnceBox> finishOnce;
  std::shared_ptr<ActiveTasksBox> activeTasks;
  std::shared_ptr<TempFileCell> tempFile;
  std::shared_ptr<PendingResultCell> pendingResult;
  std::shared_ptr<LogsBox> logs;
  std::shared_ptr<FinishSemaphore> finishSemaphore;
  std::shared_ptr<PendingRepliesBox> pendingReplies;
  std::shared_ptr<UncaughtExceptionBox> uncaughtException;
  // None unless the host asked for the trace; set before the script runs, then only read.
  std::shared_ptr<Tracer> tracer;

  // Hands the event to the tracer when there is one.
  void trace(TraceEvent event) const {
    if (tracer) {
      tracer->emit(std::move(event));
    }
  }
  // Hides the host's settings values in the worker's own messages; empty unless the input has
  // settings. Set before the script runs, then only read.
  std::shared_ptr<const SettingsMask> settingsMask;
  std::shared_ptr<UploadDetailsBox> uploadDetails;
};

// Settles the run with `outcome` (WorkerOutput::success or ::failure). Only the first call of a run
// has an effect: it cancels the network work, removes the temporary file, closes the upload details
// box, stores the outcome (its error message through the settings mask) with a copy of the run's
// logs in place of its own and, for a success, the reported details, and signals finishSemaphore.
// Safe to call from any thread, any number of times.
void finishRun(const RunState& state, WorkerOutput outcome);

// The outcome of a run that can no longer settle: the script's own code has returned, no reply of a
// native is still to come, and the run has not settled. The message names the last exception
// reported after the entry function returned, when there was one.
WorkerOutput noResultOutcome(const std::optional<std::string>& lastUncaughtException = std::nullopt);

// One count of the run's PendingRepliesBox, for a reply that will come or for the script's own
// code. Copies share the one count, which is released exactly once: by release(), or when the last
// copy is destroyed without it. The release that brings the count to 0 calls finishRun with
// noResultOutcome() with the run's last uncaught exception, which does nothing when the run has settled already. Safe
// to use from any thread; a release must not happen while a lock is held that finishRun's cancellation may take.
class PendingReply {
 public:
  // Takes a new count: for a task whose reply will reach a script callback.
  static PendingReply take(const RunState& state);
  // The count that a fresh run state starts with, held by startScript while the script's own code
  // runs. To be called once per run.
  static PendingReply forScriptCode(const RunState& state);

  void release();

 private:
  class Count;
  explicit PendingReply(std::shared_ptr<Count> count);

  std::shared_ptr<Count> count_;
};

}  // namespace tessary
