#pragma once

// The state that one run shares between the main thread and the networking threads, and
// finishRun, the one procedure through which every outcome of the run passes.
//
// Each box pairs its data with its own lock; every operation takes exactly that one lock and
// releases it before it returns, and no operation calls out while holding it. All operations are
// safe to call from any thread.

#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <semaphore>
#include <string>
#include <vector>

#include "platform/url_loading.h"
#include "script/worker_records.h"
#include "upload/cancellable_upload.h"

namespace tessary {

// Success with a url, or failure with an errorKind and an optional errorMessage.
struct Outcome {
  static Outcome success(std::string url);
  static Outcome failure(std::string errorKind, std::optional<std::string> errorMessage = std::nullopt);

  std::optional<std::string> url;
  std::string errorKind;
  std::optional<std::string> errorMessage;
};

class LogsBox {
 public:
  void appendLog(std::string line);
  std::vector<std::string> snapshotLogs() const;

 private:
  mutable std::mutex lock_;  // guards logs_
  std::vector<std::string> logs_;
};

class FinishOnceBox {
 public:
  // True for exactly one caller per run.
  bool tryFinish();
  bool isFinished() const;

 private:
  mutable std::mutex lock_;  // guards finished_
  bool finished_ = false;
};

class ActiveTasksBox {
 public:
  void addTask(std::shared_ptr<UrlSessionTask> task);
  void addUpload(std::shared_ptr<CancellableUpload> upload);
  // Takes both lists, leaves them empty, then cancels every data task and after them every upload,
  // in start order, with the lock released.
  void cancelAll();

 private:
  std::mutex lock_;  // guards tasks_ and uploads_
  std::vector<std::shared_ptr<UrlSessionTask>> tasks_;
  std::vector<std::shared_ptr<CancellableUpload>> uploads_;
};

// Written once, before the entry function is called, and read only by finishRun: ordered, no lock.
struct TempFileCell {
  std::optional<std::filesystem::path> path;
};

// Written only by the settlement that wins tryFinish, before it signals; read after the wait.
struct PendingResultCell {
  WorkerOutput output{std::nullopt, "runtimeError", "No result produced.", {}};
};

using FinishSemaphore = std::binary_semaphore;

// Receives the fraction of an upload sent so far. Called from the upload transport's threads.
using ProgressHandler = std::function<void(double fraction)>;

struct RunState {
  // A fresh run state: no logs, not finished, no tasks, no temporary file, count 0.
  static RunState create();

  std::shared_ptr<FinishOnceBox> finishOnce;
  std::shared_ptr<ActiveTasksBox> activeTasks;
  std::shared_ptr<TempFileCell> tempFileURL;
  std::shared_ptr<PendingResultCell> pendingResult;
  std::shared_ptr<LogsBox> logs;
  std::shared_ptr<FinishSemaphore> finishSemaphore;
};

// Settles the run with the outcome. Only the first call of a run has an effect: it cancels the
// network work, removes the temporary file, stores the outcome with a copy of the logs and signals
// finishSemaphore. Safe to call from any thread, any number of times.
void finishRun(const RunState& state, const Outcome& outcome);

}  // namespace tessary
