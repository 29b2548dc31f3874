/*
 * Settles a run exactly once and holds the boxes through which its threads share logs, cancellable
 * work and the result. Networking threads add to the boxes while the run lasts. The first
 * finishRun call wins the flag, cancels the registered work, removes the temporary file, stores
 * the outcome with the logs and only then signals the semaphore the main thread waits on.
 */
#include "script/run_state.h"

#include <system_error>
#include <utility>

namespace tessary {

Outcome Outcome::success(std::string url) { return Outcome{std::move(url), {}, std::nullopt}; }

Outcome Outcome::failure(std::string errorKind, std::optional<std::string> errorMessage) {
  return Outcome{std::nullopt, std::move(errorKind), std::move(errorMessage)};
}

void LogsBox::appendLog(std::string line) {
  std::lock_guard guard(lock_);
  logs_.push_back(std::move(line));
}

std::vector<std::string> LogsBox::snapshotLogs() const {
  std::lock_guard guard(lock_);
  return logs_;
}

bool FinishOnceBox::tryFinish() {
  std::lock_guard guard(lock_);
  if (finished_) {
    return false;
  }
  finished_ = true;
  return true;
}

bool FinishOnceBox::isFinished() const {
  std::lock_guard guard(lock_);
  return finished_;
}

void ActiveTasksBox::addTask(std::shared_ptr<UrlSessionTask> task) {
  std::lock_guard guard(lock_);
  tasks_.push_back(std::move(task));
}

void ActiveTasksBox::addUpload(std::shared_ptr<CancellableUpload> upload) {
  std::lock_guard guard(lock_);
  uploads_.push_back(std::move(upload));
}

void ActiveTasksBox::cancelAll() {
  std::vector<std::shared_ptr<UrlSessionTask>> tasks;
  std::vector<std::shared_ptr<CancellableUpload>> uploads;
  {
    std::lock_guard guard(lock_);
    // Swapping empties the shared lists under the lock, so the cancel calls below run without it.
    // A cancel that led back into addTask or addUpload would otherwise block on a mutex its own
    // thread holds.
    tasks.swap(tasks_);
    uploads.swap(uploads_);
  }
  for (const auto& task : tasks) {
    task->cancel();
  }
  for (const auto& upload : uploads) {
    upload->cancelUpload();
  }
}

RunState RunState::create() {
  return RunState{
      std::make_shared<FinishOnceBox>(),   std::make_shared<ActiveTasksBox>(),
      std::make_shared<TempFileCell>(),    std::make_shared<PendingResultCell>(),
      std::make_shared<LogsBox>(),         std::make_shared<FinishSemaphore>(0),
  };
}

void finishRun(const RunState& state, const Outcome& outcome) {
  if (!state.finishOnce->tryFinish()) {
    return;
  }
  state.activeTasks->cancelAll();
  // The error code overload does not throw, so a file that is already gone leaves the outcome
  // unchanged.
  if (state.tempFileURL->path) {
    std::error_code ignored;
    std::filesystem::remove(*state.tempFileURL->path, ignored);
  }
  WorkerOutput output;
  if (outcome.url) {
    output.url = outcome.url;
  } else {
    output.errorKind = outcome.errorKind;
    output.errorMessage = outcome.errorMessage;
  }
  output.logs = state.logs->snapshotLogs();
  state.pendingResult->output = std::move(output);
  // Must stay last: the waiting thread reads the output as soon as it is released.
  state.finishSemaphore->release();
}

}  // namespace tessary
