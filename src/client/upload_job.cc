/*
 * Runs one upload in a worker process and turns what the worker writes into callbacks and an
 * UploadResult. begin() starts the worker; step() then moves its output through takeLines() and
 * handleLine(), and finish() settles the result when it has ended. A job from start() has a thread
 * of its own that does this, so callbacks run there; the others advance only when the host calls
 * poll() or wait(). stateLock_ guards what cancel() and the reading side share. A worker that
 * cannot start still gives a job, whose first step finishes it as not started.
 */
#include <tessary/client/upload_job.h>

#include <limits.h>
#include <pthread.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>

#include <tessary/protocol/messages.h>
#include "protocol/json_writer.h"

namespace tessary {
namespace {

namespace fs = std::filesystem;

constexpr char kReaderThreadName[] = "tessary-job";

bool isExecutable(const fs::path& path) { return access(path.c_str(), X_OK) == 0 && !fs::is_directory(path); }

std::optional<fs::path> callingProgram() {
  char self[PATH_MAX];
  const ssize_t length = readlink("/proc/self/exe", self, sizeof self - 1);
  if (length <= 0) return std::nullopt;
  return fs::path(std::string(self, static_cast<std::size_t>(length)));
}

}  // namespace

std::string_view describeStatus(UploadStatus status) {
  switch (status) {
    case UploadStatus::finished:
      return "finished";
    case UploadStatus::cancelled:
      return "cancelled";
    case UploadStatus::timedOut:
      return "timed out";
    case UploadStatus::workerFailed:
      return "worker failed";
    case UploadStatus::notStarted:
      return "not started";
  }
  return "not started";
}

// A path given by the host is returned untested; a wrong one shows when the worker is started.
// Otherwise the calling program's directory comes before PATH.
std::optional<std::string> findWorker(const std::string& workerPath) {
  if (!workerPath.empty()) return workerPath;
  if (auto self = callingProgram()) {
    fs::path beside = self->parent_path() / kWorkerProgramName;
    if (isExecutable(beside)) return beside.string();
  }
  const char* path = std::getenv("PATH");
  std::string_view directories = path ? path : "";
  while (!directories.empty()) {
    const std::size_t colon = directories.find(':');
    // For "/a:/b" the rounds give /a, then /b; without a colon, npos takes all that is left. Empty
    // entries, which a shell reads as the current directory, are skipped.
    const std::string_view directory = directories.substr(0, colon);
    directories.remove_prefix(colon == std::string_view::npos ? directories.size() : colon + 1);
    if (directory.empty()) continue;
    fs::path candidate = fs::path(directory) / kWorkerProgramName;
    if (isExecutable(candidate)) return candidate.string();
  }
  return std::nullopt;
}

std::unique_ptr<UploadJob> UploadJob::begin(std::string inputDocument, UploadOptions options, bool inputLater) {
  auto job = std::unique_ptr<UploadJob>(new UploadJob);
  job->options_ = std::move(options);
  auto notStarted = [&](std::string failure) {
    job->result_.failure = std::move(failure);
    // A count of 1 makes the descriptor readable at once, so a host that waits on it wakes and
    // learns of the failure from poll().
    job->notStartedFd_ = eventfd(1, EFD_CLOEXEC);
    job->descriptor_ = job->notStartedFd_;
    return std::move(job);
  };
  const std::optional<std::string> worker = findWorker(job->options_.workerPath);
  if (!worker) {
    const auto self = callingProgram();
    return notStarted("cannot find " + std::string(kWorkerProgramName) + (self ? " beside " + self->string() : "") +
                      " or on PATH");
  }
  ChildProcessOptions processOptions;
  processOptions.environment = job->options_.environment;
  processOptions.inheritedDescriptors = job->options_.inheritedDescriptors;
  processOptions.input = std::move(inputDocument);
  processOptions.holdInputOpen = inputLater;
  auto started = ChildProcess::start(*worker, std::move(processOptions));
  if (!started.ok()) return notStarted("cannot start the worker " + *worker + ": " + started.status().message());
  job->process_ = std::move(started).value();
  job->descriptor_ = job->process_->descriptor();
  job->awaitingInput_ = inputLater;
  // With the input still to come, the time limit starts in supplyInputDocument(), so that waiting
  // for the input does not use it up.
  if (!inputLater) job->armTimeLimit();
  return job;
}

void UploadJob::armTimeLimit() {
  if (options_.timeout) {
    process_->terminateAt(std::chrono::steady_clock::now() + *options_.timeout, options_.terminationGrace);
  }
}

std::unique_ptr<UploadJob> UploadJob::prepare(UploadOptions options) { return begin("", std::move(options), true); }

void UploadJob::supplyInput(const WorkerInput& input) {
  if (awaitingInput_) supplyInputDocument(encodeWorkerInput(input));
}

void UploadJob::supplyInputDocument(std::string inputDocument) {
  if (!awaitingInput_) return;
  awaitingInput_ = false;
  if (process_->ended()) return;
  process_->supplyInput(std::move(inputDocument));
  armTimeLimit();
}

std::unique_ptr<UploadJob> UploadJob::startPolled(const WorkerInput& input, UploadOptions options) {
  return begin(encodeWorkerInput(input), std::move(options));
}

std::unique_ptr<UploadJob> UploadJob::startPolledWithDocument(std::string inputDocument, UploadOptions options) {
  return begin(std::move(inputDocument), std::move(options));
}

std::unique_ptr<UploadJob> UploadJob::start(const WorkerInput& input, UploadOptions options) {
  auto job = begin(encodeWorkerInput(input), std::move(options));
  UploadJob* running = job.get();
  // The thread holds a bare pointer, which stays good because the job lives on the heap and its
  // destructor joins the thread first.
  job->reader_ = std::thread([running] {
    pthread_setname_np(pthread_self(), kReaderThreadName);
    while (!running->step(std::chrono::milliseconds(-1))) {
    }
  });
  return job;
}

// Cancels an unfinished job and then blocks until the worker has ended. Callbacks, onFinished
// among them, can still run meanwhile, so what they use must outlive the job.
UploadJob::~UploadJob() {
  if (!finished_) cancel();
  if (reader_.joinable()) {
    reader_.join();
  } else if (!finished_) {
    wait();
  }
  if (notStartedFd_ >= 0) close(notStartedFd_);
}

bool UploadJob::poll() {
  if (reader_.joinable()) return finished_;  // the job's own thread does the reading
  return step(std::chrono::milliseconds(0));
}

// After the join the reader is no longer joinable, so a second call goes to step(), which returns
// at once because finished_ is set.
const UploadResult& UploadJob::wait() {
  if (reader_.joinable()) {
    reader_.join();
  } else {
    while (!step(std::chrono::milliseconds(-1))) {
    }
  }
  return result_;
}

void UploadJob::cancel() {
  {
    MutexLock lock(stateLock_);
    // A cancel that comes after the result line is dropped, and the job still counts as finished.
    if (resultSeen_ || cancelRequested_) return;
    cancelRequested_ = true;
  }
  if (process_) process_->terminate(options_.terminationGrace);
}

bool UploadJob::step(std::chrono::milliseconds wait) {
  if (finished_) return true;
  if (!process_) {
    finish();
    return true;
  }
  const bool ended = process_->step(wait);
  // Runs after the last step too: reap() has then just read what was left in the pipes, which can
  // hold the result line.
  takeLines();
  if (ended) finish();
  return ended;
}

void UploadJob::takeLines() {
  std::string& output = process_->output();
  if (output.empty()) return;
  keepLastOutput(output);
  // Once the worker is being ended, nothing it writes counts any more.
  for (std::string_view bytes = output; !badLine_ && !lineTooLong_;) {
    const std::size_t feed = bytes.find('\n');
    const std::string_view piece = bytes.substr(0, feed);
    // pending_ never exceeds the limit, so the subtraction cannot wrap. With 10 bytes of room
    // left, a piece of 10 is taken and one of 11 ends the worker.
    if (piece.size() > kMaximumLineBytes - pending_.size()) {
      lineTooLong_ = true;
      std::string().swap(pending_);
      process_->terminate(options_.terminationGrace);
      break;
    }
    if (feed == std::string_view::npos) {
      appendPending(piece);
      break;
    }
    if (pending_.empty()) {
      handleLine(piece);
    } else {
      appendPending(piece);
      handleLine(pending_);
      pending_.clear();
    }
    bytes.remove_prefix(feed + 1);
  }
  output.clear();
}

// Grows the buffer by doubling, but never past the line limit, which would double the memory a
// line at the limit takes.
void UploadJob::appendPending(std::string_view bytes) {
  const std::size_t needed = pending_.size() + bytes.size();
  if (needed > pending_.capacity()) {
    // A capacity of 1000 that must hold 1001 becomes 2000. takeLines() has checked the length, so
    // the limit is always room enough.
    pending_.reserve(std::min(std::max(needed, 2 * pending_.capacity()), kMaximumLineBytes));
  }
  pending_ += bytes;
}

// Keeps the tail: with a limit of 10, 8 bytes held and 5 new ones, the oldest 3 go.
void UploadJob::keepLastOutput(std::string_view bytes) {
  std::string& last = result_.lastOutput;
  if (bytes.size() >= kLastOutputBytes) {
    last.assign(bytes.substr(bytes.size() - kLastOutputBytes));
    return;
  }
  last += bytes;
  if (last.size() > kLastOutputBytes) last.erase(0, last.size() - kLastOutputBytes);
}

void UploadJob::handleLine(std::string_view line) {
  if (badLine_) return;  // the worker is being ended: nothing it writes counts any more
  if (options_.onLine) options_.onLine(line);
  std::optional<WorkerMessage> message = decodeWorkerMessage(line);
  const bool progress = message && message->type == kProgressMessageType;
  const bool result = message && message->type == kResultMessageType;
  if (!message || (progress && !message->fraction) || (result && !message->result)) {
    badLine_ = std::string(line.substr(0, kLastOutputBytes));
    process_->terminate(options_.terminationGrace);
    return;
  }
  // A bad line after the result still ends the worker, but finish() looks at the result first and
  // reports the upload as finished.
  if (result_.output) return;  // nothing after the result line counts
  if (progress) {
    if (options_.onProgress) options_.onProgress(*message->fraction);
  } else if (result) {
    result_.output = std::move(message->result);
    {
      MutexLock lock(stateLock_);
      resultSeen_ = true;
    }
    process_->terminateAt(std::chrono::steady_clock::now() + kEndAfterResultPeriod, options_.terminationGrace);
  } else if (message->trace) {
    if (options_.onTrace) options_.onTrace(*message->trace);
  } else if (message->type == kResumeMessageType && message->resume) {
    if (options_.onResume) options_.onResume(*message->resume);
  }
  // A line of another type is left for later versions of the protocol.
}

void UploadJob::finish() {
  if (process_) result_.workerEnd = process_->end();
  bool cancelled = false;
  {
    MutexLock lock(stateLock_);
    cancelled = cancelRequested_;
  }
  // The order decides which cause is reported when several hold: a result wins over a cancel or a
  // deadline, and a cancel over a deadline that passed as well.
  if (!process_) {
    result_.status = UploadStatus::notStarted;
  } else if (result_.output) {
    result_.status = UploadStatus::finished;
  } else if (cancelled) {
    result_.status = UploadStatus::cancelled;
    result_.failure = "the upload was cancelled";
  } else if (process_->deadlinePassed()) {
    result_.status = UploadStatus::timedOut;
    // timeout is set here: a deadline comes from armTimeLimit(), or from handleLine() after a
    // result, which the branch above has taken.
    result_.failure = "the worker did not finish within " + std::to_string(options_.timeout->count()) + " ms";
  } else if (badLine_) {
    result_.status = UploadStatus::workerFailed;
    result_.failure = "the worker wrote a line that is not a worker message: " + jsonQuoted(*badLine_);
  } else if (lineTooLong_) {
    result_.status = UploadStatus::workerFailed;
    result_.failure = "the worker wrote a line longer than " + std::to_string(kMaximumLineBytes >> 20) +
                      " MiB, the longest a host reads (kMaximumLineBytes)";
  } else {
    result_.status = UploadStatus::workerFailed;
    result_.failure = "the worker ended without a result: it " + result_.workerEnd->description();
    // A last line without its line feed is never handled, even if it is a whole result.
    if (!pending_.empty()) {
      result_.failure += ", in the middle of a line: " + jsonQuoted(pending_.substr(0, kLastOutputBytes));
    }
  }
  if (options_.onFinished) options_.onFinished(result_);
  // Set last, when result_ is complete and onFinished has returned, since poll() and the
  // destructor go by it.
  finished_ = true;
}

// The result is copied out before the temporary job is destroyed at the end of the statement.
UploadResult runUpload(const WorkerInput& input, UploadOptions options) {
  return UploadJob::startPolled(input, std::move(options))->wait();
}

}  // namespace tessary
