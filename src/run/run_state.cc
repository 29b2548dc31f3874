/*
 * Keeps the state that a run's threads share and brings the run to its single end. Work that may
 * still answer holds a PendingReply, and network work is listed in ActiveTasksBox so that it can
 * be cancelled. Whichever thread first gets through tryFinish in finishRun does the cleanup,
 * stores the output and then signals the semaphore. If the last pending reply is released before
 * that, the release itself calls finishRun with a failure, so a waiting thread is not left
 * blocked.
 */
#include "run/run_state.h"

#include <atomic>
#include <system_error>
#include <utility>

#include "run/termination_cleanup.h"

namespace tessary {

void LogsBox::appendLog(std::string line) {
  MutexLock guard(lock_);
  logs_.push_back(std::move(line));
}

std::vector<std::string> LogsBox::snapshotLogs() const {
  MutexLock guard(lock_);
  return logs_;
}

// Test and set happen under one lock, so two threads settling at the same moment cannot both see
// false.
bool FinishOnceBox::tryFinish() {
  MutexLock guard(lock_);
  if (finished_) {
    return false;
  }
  finished_ = true;
  return true;
}

bool FinishOnceBox::isFinished() const {
  MutexLock guard(lock_);
  return finished_;
}

void ActiveTasksBox::addTask(std::shared_ptr<UrlSessionTask> task) {
  {
    MutexLock guard(lock_);
    // The flag is checked under the lock that cancelAll sets it under, so a task is either in the
    // list cancelAll takes or sees the flag here. It is moved only when stored, which leaves the
    // pointer valid for the cancel below.
    if (!cancelled_) return tasks_.push_back(std::move(task));
  }
  task->cancel();
}

void ActiveTasksBox::addUpload(std::shared_ptr<CancellableUpload> upload) {
  {
    MutexLock guard(lock_);
    if (!cancelled_) return uploads_.push_back(std::move(upload));
  }
  upload->cancelUpload();
}

void ActiveTasksBox::cancelAll() {
  std::vector<std::shared_ptr<UrlSessionTask>> tasks;
  std::vector<std::shared_ptr<CancellableUpload>> uploads;
  {
    MutexLock guard(lock_);
    cancelled_ = true;
    // Swapping into locals lets the cancels run unlocked, so one that leads back into this box
    // does not deadlock.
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

UploadDetailsBox::Report UploadDetailsBox::report(UploadDetails details) {
  MutexLock guard(lock_);
  // Checked first, so after the close even a first report gets settled. A refused report leaves
  // the stored details as they were.
  if (closed_) return Report::settled;
  if (reported_) return Report::alreadyReported;
  reported_ = true;
  details_ = std::move(details);
  return Report::taken;
}

std::optional<UploadDetails> UploadDetailsBox::close() {
  MutexLock guard(lock_);
  closed_ = true;
  // The exchange leaves the member empty; a plain move would leave it engaged with moved-from
  // contents.
  return std::exchange(details_, std::nullopt);
}

void PendingRepliesBox::take() {
  MutexLock guard(lock_);
  ++count_;
}

bool PendingRepliesBox::release() {
  MutexLock guard(lock_);
  // The count starts at 1 for the script's own code. With one take it is 2; the script's release
  // makes it 1 and returns false, the reply's release makes it 0 and returns true.
  return --count_ == 0;
}

// The values follow the order of RunState's fields, with nullptr for the tracer, so a new field
// needs its value at the same position. Copies of the result share the same boxes.
RunState RunState::create() {
  return RunState{
      std::make_shared<FinishOnceBox>(),
      std::make_shared<ActiveTasksBox>(),
      std::make_shared<TempFileCell>(),
      std::make_shared<PendingResultCell>(),
      std::make_shared<LogsBox>(),
      std::make_shared<FinishSemaphore>(0),
      std::make_shared<PendingRepliesBox>(),
      std::make_shared<UncaughtExceptionBox>(),
      nullptr,
      std::make_shared<const SettingsMask>(),
      std::make_shared<UploadDetailsBox>(),
  };
}

void finishRun(const RunState& state, WorkerOutput outcome) {
  if (!state.finishOnce->tryFinish()) {
    return;
  }
  // Comes after tryFinish, so a task that answers its cancellation by calling finishRun returns at
  // the check above and cannot replace this outcome.
  state.activeTasks->cancelAll();
  // Like the URL, the details are the script's own words: not masked.
  if (std::optional<UploadDetails> details = state.uploadDetails->close(); details && outcome.url) {
    outcome.thumbnailURL = std::move(details->thumbnailURL);
    outcome.deletionURL = std::move(details->deletionURL);
    outcome.deleteWith = std::move(details->deleteWith);
  }
  if (state.tempFile->path) {
    std::error_code ignored;
    // The error_code overload keeps a failed removal from throwing, which would leave the
    // semaphore unsignalled.
    std::filesystem::remove(*state.tempFile->path, ignored);
    forgetTempFileForTermination();
  }
  // Masked here, once, whatever quoted the value: the worker's own sentence or an exception.
  if (outcome.errorMessage && state.settingsMask) {
    outcome.errorMessage = state.settingsMask->apply(*outcome.errorMessage);
  }
  outcome.logs = state.logs->snapshotLogs();
  state.pendingResult->output = std::move(outcome);
  // Must stay last: the waiting thread reads the output without a lock and relies on this release
  // to see it complete.
  state.finishSemaphore->release();
}

void UncaughtExceptionBox::entryReturned() {
  MutexLock guard(lock_);
  entryReturned_ = true;
}

void UncaughtExceptionBox::record(std::string text, bool onScriptHostThread) {
  MutexLock guard(lock_);
  // Before entryReturned, only an exception on the script host's thread is dropped. Each one kept
  // replaces the one before.
  if (entryReturned_ || !onScriptHostThread) {
    last_ = std::move(text);
  }
}

std::optional<std::string> UncaughtExceptionBox::last() const {
  MutexLock guard(lock_);
  return last_;
}

WorkerOutput noResultOutcome(const std::optional<std::string>& lastUncaughtException) {
  std::string message = "The upload script finished without producing a result.";
  if (lastUncaughtException) {
    message += " The last uncaught exception: " + *lastUncaughtException;
  }
  return WorkerOutput::failure(ErrorKind::runtimeError, std::move(message));
}

// Holds the run state only until the release, so that a released reply kept by a finished task
// holds nothing of the run.
class PendingReply::Count {
 public:
  explicit Count(RunState state) : state_(std::move(state)) {}
  // A reply dropped without an answer still gives up its count, so the run can end.
  ~Count() { releaseOnce(); }
  Count(const Count&) = delete;
  Count& operator=(const Count&) = delete;

  void releaseOnce() {
    // The exchange returns the old value, so only the first caller sees false and goes on to touch
    // state_.
    if (released_.exchange(true)) {
      return;
    }
    const RunState state = std::move(*state_);
    // Moving out leaves the optional engaged, so it is reset too. The local copy keeps the boxes
    // alive through finishRun.
    state_.reset();
    if (state.pendingReplies->release()) {
      finishRun(state, noResultOutcome(state.uncaughtException->last()));
    }
  }

 private:
  std::atomic<bool> released_{false};
  std::optional<RunState> state_;  // read and reset only by the one call that sets released_
};

PendingReply::PendingReply(std::shared_ptr<Count> count) : count_(std::move(count)) {}

PendingReply PendingReply::take(const RunState& state) {
  state.pendingReplies->take();
  return PendingReply(std::make_shared<Count>(state));
}

// Adds nothing to the box, whose count already starts at 1. A second call would release a count
// that was never taken and could end the run while a reply is still due.
PendingReply PendingReply::forScriptCode(const RunState& state) { return PendingReply(std::make_shared<Count>(state)); }

void PendingReply::release() {
  if (count_) {  // none in a moved-from reply
    count_->releaseOnce();
  }
}

}  // namespace tessary
