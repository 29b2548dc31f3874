#include "upload_command/run_steps.h"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <functional>
#include <utility>

#include <tessary/client/upload_job.h>
#include <tessary/protocol/messages.h>
#include <tessary/protocol/script_declaration.h>
#include "base/file_text.h"
#include "base/terminal_text.h"
#include "base/unique_fd.h"
#include "base/utf8.h"
#include "files/user_directories.h"
#include "history/file_digest.h"
#include "history/resume_store.h"
#include "sxcu/sxcu_conversion.h"
#include "upload_command/interrupt_signals.h"
#include "upload_command/media_types.h"
#include "upload_command/progress_display.h"
#include "upload_command/reporter.h"
#include "upload_command/screenshot_input.h"
#include "upload_command/script_sniffing.h"
#include "upload_command/temporary_text_file.h"
#include "upload_command/trace_display.h"
#include "upload_command/upload_shaping.h"

namespace tessary {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kDefaultCaptureType = "file";
// How often the bar's elapsed time is redrawn while no line arrives.
constexpr int kTickMilliseconds = 200;
// The name a text run's file reaches the service with, unless --name gives one: the temporary
// file's own name stays on this machine.
constexpr std::string_view kTextFileName = "text.txt";

Result<std::string> loadScript(const UploadCommandOptions& options) {
  if (options.sxcuPath) return convertedScript(options);
  auto script = readWholeFile(options.scriptPath);
  if (!script.ok()) {
    return Status::ioError("cannot read " +
                           (options.destination ? runSubject(options) : "the script " + options.scriptPath) + ": " +
                           script.status().message());
  }
  if (auto what = notAScript(*script, std::nullopt)) {
    return Status::invalidArgument(runSubject(options) + " is " + *what + ", not an upload script: the order is " +
                                   (options.screenshotPath ? "--screenshot PNG SCRIPT.js" : "SCRIPT.js FILE") +
                                   " (see tessary-upload --help)");
  }
  return std::move(script).value();
}

// The script's declaration, refused with its line when malformed. A converted .sxcu declares none.
Result<ScriptDeclaration> readDeclaration(const std::string& script, const UploadCommandOptions& options) {
  auto declaration = readScriptDeclaration(script);
  if (!declaration.ok()) {
    return Status::invalidArgument("the settings declaration of " + runSubject(options) +
                                   " is malformed: " + declaration.status().message());
  }
  return std::move(declaration).value();
}

// The file of a file or text run as the worker is told of it: checked to be a readable regular
// file, its path resolved, its name and type from the options or the path.
Result<WorkerFileInfo> describeFile(const UploadCommandOptions& options, bool textRun) {
  const std::string& path = *options.filePath;
  std::error_code error;
  auto status = fs::status(path, error);
  if (error || !fs::is_regular_file(status)) {
    return Status::ioError("cannot upload " + path + ": " +
                           (error ? error.message() : std::string("it is not a regular file")));
  }
  auto size = fs::file_size(path, error);
  if (error || access(path.c_str(), R_OK) != 0) {
    return Status::ioError("cannot read " + path + ": " +
                           (error ? error.message() : std::string(std::strerror(errno))));
  }
  // The file the kernel opens for the path as given: `link/../x` is x beside the link's target,
  // which no rewriting of the text can know.
  fs::path opened = fs::canonical(path, error);
  if (error) return Status::ioError("cannot upload " + path + ": " + error.message());
  WorkerFileInfo file;
  file.path = opened.string();
  file.fileName = options.name.value_or(textRun ? std::string(kTextFileName) : fs::path(path).filename().string());
  file.mimeType = options.mimeType.value_or(mediaTypeForFileName(file.fileName));
  file.size = static_cast<std::int64_t>(size);
  file.captureType = options.captureType.value_or(std::string(kDefaultCaptureType));
  file.text = options.text;
  return file;
}

// A file whose path is not UTF-8, which the input's JSON cannot carry, opened for the worker to
// inherit: `file.path` becomes the name of the descriptor, which the worker opens as the same file.
Result<UniqueFd> openForWorker(WorkerFileInfo& file) {
  UniqueFd opened(::open(file.path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK));
  // Above the standard streams, which the worker receives as its own.
  if (opened.valid() && opened.get() < 3) opened = UniqueFd(::fcntl(opened.get(), F_DUPFD_CLOEXEC, 3));
  if (!opened.valid()) return Status::ioError(std::strerror(errno));
  file.path = "/proc/self/fd/" + std::to_string(opened.get());
  return opened;
}

// `failure` of shaping what `subject` names, in a sentence that names it, of the same code.
Status shapingFailure(const Status& failure, const std::string& subject) {
  std::string message = "cannot upload " + subject + ": " + failure.message();
  return failure.code() == StatusCode::invalidArgument ? Status::invalidArgument(std::move(message))
                                                       : Status::ioError(std::move(message));
}

// Why an image's metadata was left as it is, under -v; a file that is no image needs no word.
void sayShapingNote(const std::string& note, const std::string& subject, std::string_view mediaType,
                    const UploadCommandOptions& options, Reporter& reporter) {
  if (!note.empty() && options.verbose && mediaType.starts_with("image/")) reporter.note(subject + ": " + note);
}

// The file of a file run shaped before it goes: when a copy is made, the input names the copy, its
// size, and the name and content type a conversion gives it. Whether a copy goes.
Result<bool> shapeFileRun(WorkerFileInfo& file, const UploadCommandOptions& options,
                          PrivateTemporaryDirectory& directory, Reporter& reporter) {
  auto shaped = shapeFile(file.path, options.shaping(), directory);
  if (!shaped.ok()) return shapingFailure(shaped.status(), *options.filePath);
  sayShapingNote(shaped->note, *options.filePath, file.mimeType, options, reporter);
  if (!shaped->sent) return false;
  std::error_code error;
  const auto size = fs::file_size(*shaped->sent, error);
  if (error) return Status::ioError("cannot upload " + *options.filePath + ": its copy: " + error.message());
  file.path = shaped->sent->string();
  file.size = static_cast<std::int64_t>(size);
  if (shaped->convertedTo) {
    file.fileName = withExtensionOf(file.fileName, *shaped->convertedTo);
    if (!options.mimeType) file.mimeType = std::string(mediaTypeOf(*shaped->convertedTo));
  }
  return true;
}

// A destination's settings, those of --settings FILE.json over them and every --set NAME=VALUE
// over both; none without any.
Result<std::optional<std::map<std::string, std::string>>> readSettings(const UploadCommandOptions& options) {
  using Settings = std::optional<std::map<std::string, std::string>>;
  if (!options.settingsPath && options.settings.empty() && options.destinationSettings.empty()) return Settings();
  std::map<std::string, std::string> settings;
  for (const auto& [name, value] : options.destinationSettings) settings[name] = value;
  if (options.settingsPath) {
    auto document = readWholeFile(*options.settingsPath);
    if (!document.ok()) {
      return Status::ioError("cannot read the settings " + *options.settingsPath + ": " + document.status().message());
    }
    auto read = decodeSettings(*document);
    if (!read.ok()) {
      return Status::invalidArgument("the settings " + *options.settingsPath + " are " + read.status().message());
    }
    for (auto& [name, value] : *read) {
      if (!scriptCanReadSetting(name)) {
        return Status::invalidArgument("the settings " + *options.settingsPath +
                                       " are refused: " + std::string(kUnreadableSettingPhrase));
      }
      settings[name] = std::move(value);
    }
  }
  for (const auto& [name, value] : options.settings) settings[name] = value;
  return Settings(std::move(settings));
}

// Where a file run keeps what its script asks to resume the upload with, and the upload it is kept
// under.
struct ResumeKeeping {
  ResumeStore store;
  ResumableUpload upload;
  // What an interrupted run of the same upload kept, given back to the script.
  std::optional<std::map<std::string, std::string>> given;
  // Whether a record is kept for the next run: the one given, or one this run wrote.
  bool kept = false;
};

// None for a text run, whose file is made for the run, and when the state directory is unknown.
// Every run that finds the state directory removes the records that can no longer be resumed.
std::optional<ResumeKeeping> resumeKeepingFor(const UploadCommandOptions& options, const WorkerFileInfo* file,
                                              Reporter& reporter) {
  auto directory = stateDirectory();
  if (!directory.ok()) return std::nullopt;
  ResumeStore store(*directory);
  store.removeStale();
  if (file == nullptr) return std::nullopt;
  std::string destination;
  if (options.destination) {
    destination = "destination " + *options.destination;
  } else {
    const bool sxcu = options.sxcuPath.has_value();
    std::error_code error;
    const fs::path script = fs::canonical(sxcu ? *options.sxcuPath : options.scriptPath, error);
    if (error) return std::nullopt;
    destination = (sxcu ? "sxcu " : "script ") + script.string();
  }
  auto upload = resumableUpload(std::move(destination), file->path);
  if (!upload.ok()) return std::nullopt;
  auto given = store.load(*upload);
  if (!given.ok()) {
    reporter.failure("warning: the upload is neither resumed nor kept for resuming: " + given.status().message());
    return std::nullopt;
  }
  const bool kept = given->has_value();
  return ResumeKeeping{std::move(store), std::move(upload).value(), std::move(given).value(), kept};
}

// Says, once, where a resumed upload goes on: the first byte of its first upload of the file.
std::function<void(const TraceEvent&)> sayingWhereItResumes(std::function<void(const TraceEvent&)> next,
                                                            ProgressDisplay& display, std::int64_t fileSize,
                                                            Reporter& reporter) {
  return [next = std::move(next), &display, &reporter, fileSize, said = false](const TraceEvent& event) mutable {
    if (!said && event.event == kTraceRequest && event.upload) {
      said = true;
      if (event.offset.value_or(0) > 0) {
        display.interrupt();
        reporter.note("resuming at " + ProgressDisplay::sizeText(static_cast<double>(*event.offset)) + " of " +
                      ProgressDisplay::sizeText(static_cast<double>(fileSize)));
      }
    }
    if (next) next(event);
  };
}

// What a run draws while it goes: the bar and the trace on standard error, or with --json every
// line as it comes on standard output.
struct RunDisplay {
  // With `batch`, the bar is the batch's, and this run's is never drawn.
  RunDisplay(const UploadCommandOptions& options, bool drawBar, BatchProgress* batch = nullptr, std::size_t index = 0)
      : errorsToTerminal(isatty(STDERR_FILENO) == 1),
        progress(stderr, drawBar && !options.json && errorsToTerminal, std::chrono::steady_clock::now()),
        trace(stderr, errorsToTerminal, options.verbose, runSubjectForPlaces(options), [this] { bar().interrupt(); }),
        batch(batch),
        batchIndex(index) {}

  ProgressDisplay& bar() { return batch ? batch->display() : progress; }

  // The job's callbacks for `json` (the lines passed through) or the display.
  UploadOptions uploadOptions(const UploadCommandOptions& options, bool json) {
    UploadOptions upload;
    upload.workerPath = options.workerPath.value_or("");
    if (json) {
      upload.onLine = [](std::string_view chosen) {
        // JSON already escapes the C0 controls; a terminal is kept from the rest too.
        const std::string line = terminalSafeTextOn(STDOUT_FILENO, chosen) + "\n";
        std::fwrite(line.data(), 1, line.size(), stdout);
        std::fflush(stdout);
      };
    } else {
      upload.onProgress = [this](double fraction) {
        if (batch) {
          batch->update(batchIndex, fraction);
        } else {
          progress.update(fraction);
        }
      };
      upload.onTrace = [this](const TraceEvent& event) {
        trace.show(event);
        if (batch) {
          batch->setTotalBytes(batchIndex, trace.uploadBytes());
        } else {
          progress.setTotalBytes(trace.uploadBytes());
        }
      };
    }
    return upload;
  }

  // The script's console lines that the trace has not shown already (a worker without the trace
  // shows none).
  void showConsoleLinesLeft(const WorkerOutput& output) const {
    for (std::size_t i = trace.consoleLinesShown(); i < output.logs.size(); ++i) {
      const std::string text = "console: " + forStandardError(output.logs[i]) + "\n";
      std::fwrite(text.data(), 1, text.size(), stderr);
    }
  }

  // The script's file as the places of its errors name it.
  static std::string runSubjectForPlaces(const UploadCommandOptions& options) {
    return options.sxcuPath ? *options.sxcuPath : options.scriptPath;
  }

  bool errorsToTerminal;
  ProgressDisplay progress;
  TraceDisplay trace;
  BatchProgress* batch;
  std::size_t batchIndex;
};

// Polls the job to its end, so that the bar's elapsed time is redrawn while no line arrives and a
// signal cancels the job.
void pollUntilFinished(UploadJob& job, ProgressDisplay& display, InterruptSignals& signals) {
  pollfd ready[] = {{job.descriptor(), POLLIN, 0}, {signals.descriptor(), POLLIN, 0}};
  while (!job.poll()) {
    if (::poll(ready, 2, kTickMilliseconds) == 0) display.tick();
    if (signals.take()) job.cancel();
  }
  display.finish();
}

// The script's failure in words: its kind, its message with the place of its exception, and what
// it answered when that was no URL.
std::string scriptFailureOf(const WorkerOutput& output, const TraceDisplay& trace, bool deletion) {
  const std::string kind = output.errorKind.value_or("unknown");
  std::string message;
  if (deletion) {
    message = "the deletion failed (" + kind + ")";
    if (kind == errorKindName(ErrorKind::syntaxError)) message += ": " + std::string(describeFailure(kind));
  } else {
    message = "error (" + kind + "): " + std::string(describeFailure(kind));
  }
  if (output.errorMessage) message += ": " + forStandardError(trace.withExceptionPlace(*output.errorMessage));
  if (!deletion && errorKindNamed(kind) == ErrorKind::invalidReturnValue && trace.returned()) {
    message += "; it answered " + forStandardError(*trace.returned());
  }
  return message;
}

// The end of a job as an outcome: a signal's, the worker's failure, or its answer.
void finishOutcome(RunOutcome& outcome, const UploadResult& run, InterruptSignals& signals, const RunDisplay& display,
                   bool deletion) {
  // Also a signal that ended the worker first, as Ctrl-C reaches the worker too. A result that came
  // before the signal could stop the worker is reported all the same.
  signals.take();
  if (signals.received() && run.status != UploadStatus::finished) {
    outcome.signal = signals.received();
    return;
  }
  if (run.status != UploadStatus::finished) {
    outcome.failure = Status::ioError(forStandardError(run.failure));
    return;
  }
  outcome.output = *run.output;
  if (outcome.output->errorKind) outcome.scriptFailure = scriptFailureOf(*outcome.output, display.trace, deletion);
}

}  // namespace

std::string runSubject(const UploadCommandOptions& options) {
  if (options.destination) return "destination " + *options.destination;
  return options.sxcuPath ? *options.sxcuPath : options.scriptPath;
}

Status addSetting(std::string_view assignment, std::vector<std::pair<std::string, std::string>>& settings) {
  const std::size_t equals = assignment.find('=');
  if (equals == 0 || equals == std::string_view::npos) return Status::invalidArgument("--set takes NAME=VALUE");
  if (!scriptCanReadSetting(assignment.substr(0, equals))) {
    return Status::invalidArgument("--set: " + std::string(kUnreadableSettingPhrase));
  }
  settings.emplace_back(assignment.substr(0, equals), assignment.substr(equals + 1));
  return {};
}

Result<std::string> convertedScript(const UploadCommandOptions& options) {
  auto config = readWholeFile(*options.sxcuPath);
  if (!config.ok()) {
    return Status::ioError("cannot read " +
                           (options.destination ? runSubject(options) : "the config " + *options.sxcuPath) + ": " +
                           config.status().message());
  }
  auto converted = scriptFromSxcu(*config);
  if (!converted.ok()) {
    return Status::invalidArgument("cannot convert " + runSubject(options) + ": " + converted.status().message());
  }
  return std::move(converted).value();
}

Result<PreparedScript> prepareScript(const UploadCommandOptions& options) {
  auto script = loadScript(options);
  if (!script.ok()) return std::move(script).status();
  auto declaration = readDeclaration(*script, options);
  if (!declaration.ok()) return std::move(declaration).status();
  auto settings = readSettings(options);
  if (!settings.ok()) return std::move(settings).status();
  const std::vector<std::string> missing = missingRequiredSettings(*declaration, *settings);
  if (!missing.empty()) {
    std::string names;
    for (const std::string& name : missing) names += (names.empty() ? "" : ", ") + name;
    return Status::invalidArgument(
        runSubject(options) + " needs settings that were not given: " + names +
        (options.destination ? " (give them with --set NAME=VALUE or --settings FILE, or add the destination again)"
                             : " (give them with --set NAME=VALUE or --settings FILE)"));
  }
  PreparedScript prepared{std::move(script).value(), std::move(settings).value(), {}};
  for (const DeclaredSetting& setting : declaration->settings) {
    if (!setting.secret || !prepared.settings) continue;
    if (auto value = prepared.settings->find(setting.name); value != prepared.settings->end()) {
      prepared.secretValues.push_back(value->second);
    }
  }
  return prepared;
}

// What an upload holds from its start to its end.
struct StartedUpload::State {
  UploadCommandOptions options;
  RunOutcome outcome;
  std::optional<TemporaryTextFile> textFile;
  // Where a copy of the file, or of the screenshot, is made to be sent; before the digest, which
  // reads the copy, and removed after it.
  PrivateTemporaryDirectory shapingDirectory;
  std::optional<ResumeKeeping> resumeKeeping;
  std::unique_ptr<RunDisplay> display;
  // Open until the worker has ended.
  UniqueFd fileForWorker;
  std::unique_ptr<UploadJob> job;
  std::optional<FileDigest> fileDigest;
};

namespace {

// Everything of an upload up to its worker's start; false, with the outcome set, when it ended
// before that.
bool beginUpload(StartedUpload::State& state, InterruptSignals& signals, Reporter& reporter, BatchProgress* batch,
                 std::size_t index) {
  UploadCommandOptions& options = state.options;
  RunOutcome& outcome = state.outcome;
  auto prepared = prepareScript(options);
  if (!prepared.ok()) {
    outcome.failure = std::move(prepared).status();
    return false;
  }
  PreparedScript& script = *prepared;
  outcome.secretValues = script.secretValues;

  const bool textRun = !options.filePath && !options.screenshotPath;
  // From before the text's file exists: no signal may leave it behind.
  if (textRun) signals.watch();
  std::optional<TemporaryTextFile>& textFile = state.textFile;
  if (textRun) {
    auto created = TemporaryTextFile::create(*options.text);
    if (!created.ok()) {
      outcome.failure = Status::ioError("cannot write the text to a temporary file: " + created.status().message());
      return false;
    }
    textFile.emplace(std::move(created).value());
    options.filePath = textFile->path().string();
    options.captureType = options.captureType.value_or("text");
  }

  // Where a copy of the file, or of the screenshot, is made to be sent; declared before the digest,
  // which reads the copy, and removed after it.
  PrivateTemporaryDirectory& shapingDirectory = state.shapingDirectory;
  bool sendsCopy = false;

  WorkerInput input;
  input.script = std::move(script.script);
  // What the history keeps of the uploaded bytes: a file is hashed on a thread of its own while the
  // worker uploads it.
  std::optional<FileDigest>& fileDigest = state.fileDigest;
  if (options.screenshotPath) {
    // The screenshot itself is read once the worker has started (below).
    input.fileName = options.name.value_or(screenshotFileName(*options.screenshotPath));
    outcome.uploaded.fileName = input.fileName;
  } else {
    auto file = describeFile(options, textRun);
    if (!file.ok()) {
      outcome.failure = std::move(file).status();
      return false;
    }
    input.file = std::move(file).value();
    if (!textRun) {
      // From before a copy exists: no signal may leave it behind.
      signals.watch();
      auto shaped = shapeFileRun(*input.file, options, shapingDirectory, reporter);
      if (!shaped.ok()) {
        outcome.failure = std::move(shaped).status();
        return false;
      }
      sendsCopy = *shaped;
    }
    outcome.uploaded.fileName = input.file->fileName;
    outcome.uploaded.size = input.file->size;
    outcome.uploaded.mediaType = input.file->mimeType;
  }

  input.settings = std::move(script.settings);

  std::optional<ResumeKeeping>& resumeKeeping = state.resumeKeeping;
  resumeKeeping = resumeKeepingFor(options, input.file && !textRun && !sendsCopy ? &*input.file : nullptr, reporter);
  if (resumeKeeping) input.resume = resumeKeeping->given;

  // The trace is always asked for: console lines live, the places of errors, -v.
  input.trace = true;

  state.display = std::make_unique<RunDisplay>(options, true, batch, index);
  RunDisplay& display = *state.display;
  UploadOptions upload = display.uploadOptions(options, options.json);
  if (resumeKeeping) {
    // Written at once, so that a run ended by a signal or a crash leaves it.
    upload.onResume = [&resumeKeeping, &display, &reporter,
                       complained = false](const std::map<std::string, std::string>& resume) mutable {
      Status saved = resumeKeeping->store.save(resumeKeeping->upload, resume);
      if (saved.ok()) resumeKeeping->kept = true;
      if (!saved.ok() && !complained) {
        complained = true;
        display.bar().interrupt();
        reporter.failure("warning: a later run cannot resume this upload: " + saved.message());
      }
    };
    if (resumeKeeping->given) {
      upload.onTrace = sayingWhereItResumes(std::move(upload.onTrace), display.bar(), input.file->size, reporter);
    }
  }

  // Declared before the job, so that it stays open until the worker has ended.
  UniqueFd& fileForWorker = state.fileForWorker;
  if (input.file && !isValidUtf8(input.file->path)) {
    auto opened = openForWorker(*input.file);
    if (!opened.ok()) {
      outcome.failure = Status::ioError("cannot read " + *options.filePath + ": " + opened.status().message());
      return false;
    }
    fileForWorker = std::move(opened).value();
    upload.inheritedDescriptors.push_back(fileForWorker.get());
  }

  // From before the worker starts: no signal may leave it running.
  signals.watch();
  if (signals.take()) {
    outcome.signal = signals.received();
    return false;
  }
  std::unique_ptr<UploadJob>& job = state.job;
  if (options.screenshotPath) {
    // Started ahead of the screenshot, which a capture tool may still be writing, so that the
    // worker makes its engine ready while the image is read and encoded.
    job = UploadJob::prepare(std::move(upload));
    auto image = readScreenshot(*options.screenshotPath);
    if (!image.ok()) {
      outcome.failure = Status::ioError(image.status().message());
      return false;
    }
    // A capture tool gives nothing when the person cancelled it (Esc): no failure.
    if (image->pieces.empty()) {
      outcome.nothingToUpload = true;
      outcome.failure = Status::invalidArgument(image->nothingReadSentence);
      return false;
    }
    if (signals.take()) {
      outcome.signal = signals.received();
      return false;
    }
    std::vector<std::string> imagePieces = std::move(image->pieces);
    auto shaped = shapeScreenshot(imagePieces, options.shaping(), shapingDirectory);
    if (!shaped.ok()) {
      outcome.failure = shapingFailure(shaped.status(), "the screenshot " + input.fileName);
      return false;
    }
    sayShapingNote(shaped->note, "the screenshot " + input.fileName, "image/png", options, reporter);
    outcome.uploaded.mediaType = "image/png";
    if (shaped->convertedTo) {
      input.fileName = withExtensionOf(input.fileName, *shaped->convertedTo);
      outcome.uploaded.fileName = input.fileName;
      outcome.uploaded.mediaType = std::string(mediaTypeOf(*shaped->convertedTo));
    }
    if (shaped->convertedTo.value_or(ImageFormat::png) != ImageFormat::png) {
      // The worker takes a screenshot's image as a PNG: another format goes as a file, to uploadFile.
      std::error_code error;
      const auto size = fs::file_size(*shaped->sent, error);
      if (error) {
        outcome.failure = Status::ioError("cannot upload the screenshot: its copy: " + error.message());
        return false;
      }
      input.file = WorkerFileInfo{shaped->sent->string(),          input.fileName, outcome.uploaded.mediaType,
                                  static_cast<std::int64_t>(size), "screenshot",   std::nullopt};
      outcome.uploaded.size = input.file->size;
      job->supplyInput(input);
    } else {
      for (const std::string& piece : imagePieces) outcome.uploaded.size += static_cast<std::int64_t>(piece.size());
      if (!options.noHistory) outcome.uploaded.sha256 = sha256Hex(imagePieces);
      job->supplyInputDocument(encodeWorkerInputWithImage(input, std::move(imagePieces)));
    }
  } else {
    job = UploadJob::startPolled(input, std::move(upload));
  }
  outcome.workerStarted = true;
  // Once the worker is on its way, so that the hash takes nothing from its start.
  if (!options.noHistory && input.file) fileDigest.emplace(input.file->path);
  return true;
}

// The outcome of an upload whose worker has ended.
RunOutcome endUpload(StartedUpload::State& state, InterruptSignals& signals, Reporter& reporter) {
  RunOutcome& outcome = state.outcome;

  const UploadResult& run = state.job->result();
  finishOutcome(outcome, run, signals, *state.display, false);
  outcome.resumable = state.resumeKeeping && state.resumeKeeping->kept && !run.succeeded();
  if (state.resumeKeeping && run.succeeded()) {
    if (Status forgotten = state.resumeKeeping->store.forget(state.resumeKeeping->upload); !forgotten.ok()) {
      reporter.failure("warning: " + forgotten.message());
    }
  }
  if (outcome.output && !state.options.json) state.display->showConsoleLinesLeft(*outcome.output);
  if (outcome.answered() && state.fileDigest) outcome.uploaded.sha256 = state.fileDigest->wait();
  return std::move(outcome);
}

}  // namespace

RunOutcome runUpload(UploadCommandOptions options, InterruptSignals& signals, Reporter& reporter) {
  StartedUpload::State state;
  state.options = std::move(options);
  if (!beginUpload(state, signals, reporter, nullptr, 0)) return std::move(state.outcome);
  pollUntilFinished(*state.job, state.display->progress, signals);
  return endUpload(state, signals, reporter);
}

BatchProgress::BatchProgress(std::size_t uploads, bool terminal)
    : display_(stderr, terminal, std::chrono::steady_clock::now()), fractions_(uploads, 0), sizes_(uploads) {}

void BatchProgress::update(std::size_t upload, double fraction) {
  fractions_[upload] = fraction;
  double sum = 0;
  for (double each : fractions_) sum += each;
  display_.update(sum / static_cast<double>(fractions_.size()));
}

void BatchProgress::setTotalBytes(std::size_t upload, std::optional<std::int64_t> bytes) {
  sizes_[upload] = bytes;
  // The bar counts bytes only when it knows every upload's size.
  std::int64_t total = 0;
  for (const auto& size : sizes_) {
    if (!size) return display_.setTotalBytes(std::nullopt);
    total += *size;
  }
  display_.setTotalBytes(total);
}

StartedUpload::StartedUpload(std::unique_ptr<State> state) : state_(std::move(state)) {}
StartedUpload::~StartedUpload() = default;
int StartedUpload::descriptor() const { return state_->job->descriptor(); }
bool StartedUpload::poll() { return state_->job->poll(); }
void StartedUpload::cancel() { state_->job->cancel(); }

std::unique_ptr<StartedUpload> startUpload(UploadCommandOptions options, InterruptSignals& signals, Reporter& reporter,
                                           BatchProgress& batch, std::size_t index, RunOutcome& ended) {
  auto state = std::make_unique<StartedUpload::State>();
  state->options = std::move(options);
  if (!beginUpload(*state, signals, reporter, &batch, index)) {
    ended = std::move(state->outcome);
    return nullptr;
  }
  return std::make_unique<StartedUpload>(std::move(state));
}

RunOutcome finishUpload(std::unique_ptr<StartedUpload> started, InterruptSignals& signals, Reporter& reporter) {
  return endUpload(*started->state_, signals, reporter);
}

RunOutcome runDeletion(const UploadCommandOptions& options, const WorkerDeleteRequest& request,
                       InterruptSignals& signals) {
  RunOutcome outcome;
  auto prepared = prepareScript(options);
  if (!prepared.ok()) {
    outcome.failure = std::move(prepared).status();
    return outcome;
  }
  WorkerInput input;
  input.script = std::move(prepared->script);
  input.settings = std::move(prepared->settings);
  input.deleteRequest = request;
  input.trace = true;

  RunDisplay display(options, false);
  UploadOptions upload = display.uploadOptions(options, false);
  signals.watch();
  if (signals.take()) {
    outcome.signal = signals.received();
    return outcome;
  }
  auto job = UploadJob::startPolled(input, std::move(upload));
  outcome.workerStarted = true;
  pollUntilFinished(*job, display.progress, signals);
  finishOutcome(outcome, job->result(), signals, display, true);
  if (outcome.output) display.showConsoleLinesLeft(*outcome.output);
  return outcome;
}

std::string_view describeFailure(std::string_view kindName) {
  switch (errorKindNamed(kindName).value_or(ErrorKind::runtimeError)) {
    case ErrorKind::syntaxError:
      return "the script failed while it was evaluated";
    case ErrorKind::runtimeError:
      return "the upload failed";
    case ErrorKind::missingFunction:
      return "the script defines neither uploadImage nor uploadFile, so it cannot upload a screenshot";
    case ErrorKind::missingFileFunction:
      return "the script defines no uploadFile function, so it cannot upload a file";
    case ErrorKind::invalidReturnValue:
      return "the script did not answer with a URL: its entry function must return a non-blank string, or a "
             "promise fulfilled with one";
    case ErrorKind::missingDeleteFunction:
      return "the script defines no deleteUpload function, so it cannot delete an upload";
  }
  return "the upload failed";
}

}  // namespace tessary
