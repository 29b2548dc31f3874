#pragma once

// The steps of a run of tessary-upload, shared by the upload and the deletion: the script and its
// settings prepared, the worker's input built, the job run to its end, and what a run keeps for
// the next. They return values; the progress and the trace are drawn while the job runs, and what
// is said of the outcome is the Reporter's. Used from one thread.

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <tessary/base/status.h>
#include <tessary/protocol/worker_records.h>
#include "upload_command/progress_display.h"
#include "upload_command/run_options.h"

namespace tessary {

class InterruptSignals;  // upload_command/interrupt_signals.h
class Reporter;          // upload_command/reporter.h

// What a run needs before its input is made: the script, and its settings checked against what it
// declares.
struct PreparedScript {
  std::string script;
  std::optional<std::map<std::string, std::string>> settings;
  // The values of the settings the script declares secret, which the history never holds.
  std::vector<std::string> secretValues;
};

// SCRIPT.js, or the script made from --sxcu CONFIG, with its declaration read and its settings
// (the destination's, --settings FILE over them, --set over both) checked against it. A refused
// script, declaration or setting is an invalidArgument, a file that cannot be read an ioError.
Result<PreparedScript> prepareScript(const UploadCommandOptions& options);

// The script --sxcu CONFIG converts to, for --print-script.
Result<std::string> convertedScript(const UploadCommandOptions& options);

// The file an upload sent (its name as the service got it, its size and SHA-256), as the history
// keeps it.
struct UploadedFile {
  std::string fileName;
  std::int64_t size = 0;
  std::optional<std::string> sha256;
  std::string mediaType;  // its content type as sent: whether --copy-as shows it as an image
};

// How a run ended.
struct RunOutcome {
  // What the worker answered: a URL, or the script's failure. None when the run failed around the
  // worker, was cancelled, or had nothing to upload.
  std::optional<WorkerOutput> output;
  // The script's failure in words (its kind, its message with the exception's place, what it
  // answered), when the output is a failure.
  std::string scriptFailure;
  // Why the run failed before or around the worker; ok otherwise.
  Status failure;
  // The signal that cancelled the run, and whether the worker had started then.
  std::optional<int> signal;
  bool workerStarted = false;
  // --screenshot read nothing: a cancelled capture.
  bool nothingToUpload = false;
  // A record is kept with which the same command resumes the upload.
  bool resumable = false;
  UploadedFile uploaded;
  std::vector<std::string> secretValues;

  bool answered() const { return output && output->url && !output->errorKind; }
};

// Runs the upload `options` describe to the worker's end. A signal cancels the worker; live lines
// (resuming, a resume record that cannot be kept) go to `reporter`.
RunOutcome runUpload(UploadCommandOptions options, InterruptSignals& signals, Reporter& reporter);

// One bar for uploads that go on side by side: the whole of their fractions and sizes.
class BatchProgress {
 public:
  BatchProgress(std::size_t uploads, bool terminal);
  void update(std::size_t upload, double fraction);
  void setTotalBytes(std::size_t upload, std::optional<std::int64_t> bytes);
  ProgressDisplay& display() { return display_; }

 private:
  ProgressDisplay display_;
  std::vector<double> fractions_;
  std::vector<std::optional<std::int64_t>> sizes_;
};

// An upload of a file under way, for runs of several side by side: started by startUpload, polled
// by the caller, ended by finishUpload. Its progress goes to the batch's bar.
class StartedUpload {
 public:
  struct State;
  explicit StartedUpload(std::unique_ptr<State> state);
  ~StartedUpload();
  StartedUpload(const StartedUpload&) = delete;
  StartedUpload& operator=(const StartedUpload&) = delete;

  // Readable whenever poll() has something to do, for poll(2).
  int descriptor() const;
  // Does what is ready; true once the worker has ended.
  bool poll();
  void cancel();

 private:
  friend RunOutcome finishUpload(std::unique_ptr<StartedUpload> started, InterruptSignals& signals, Reporter& reporter);
  std::unique_ptr<State> state_;
};

// Starts the file upload `options` describe, as runUpload does, as upload `index` of `batch`. None,
// with `ended` set, when the run ended before its worker started.
std::unique_ptr<StartedUpload> startUpload(UploadCommandOptions options, InterruptSignals& signals, Reporter& reporter,
                                           BatchProgress& batch, std::size_t index, RunOutcome& ended);
RunOutcome finishUpload(std::unique_ptr<StartedUpload> started, InterruptSignals& signals, Reporter& reporter);

// Runs the script of `options` to delete what `request` describes.
RunOutcome runDeletion(const UploadCommandOptions& options, const WorkerDeleteRequest& request,
                       InterruptSignals& signals);

// An error kind in the words a script author reads; a kind of another version is a failed upload.
std::string_view describeFailure(std::string_view kindName);

}  // namespace tessary
