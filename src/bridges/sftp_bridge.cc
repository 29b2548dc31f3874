/*
 * Gives scripts the nativeSFTP global and carries each call from its arguments to its reply. A
 * call is checked step by step into an SshRequest, and the first bad option answers the callback
 * at once. An upload also starts a writer that feeds the file through a pipe to the transfer.
 * Progress and completion come back through two closures, which both look at the run's finish box
 * first, so a settled run hears nothing more. Calls from one installation share one combined
 * progress.
 */
#include "bridges/sftp_bridge.h"

#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include <tessary/base/mutex.h>
#include "bridges/bridge_conventions.h"
#include "bridges/request_trace.h"
#include "bridges/upload_options.h"
#include "platform/ssh_file_transfer.h"
#include "upload/body_stream.h"
#include "upload/cancellable_upload.h"
#include "upload/combined_progress.h"

namespace tessary {

namespace {

namespace fs = std::filesystem;

// Argument positions of nativeSFTP(operation, url, options, callback).
enum Argument : std::size_t { kOperation, kUrl, kOptions, kCallback };

struct OperationName {
  std::string_view name;
  SshOperation operation;
};
// Names match exactly, including case. The matched name also stands as the method in the request's
// trace event.
constexpr OperationName kOperations[] = {
    {"upload", SshOperation::upload},
    {"size", SshOperation::size},
    {"rename", SshOperation::rename},
    {"remove", SshOperation::remove},
    {"makeDirectory", SshOperation::makeDirectory},
    {"hostKey", SshOperation::hostKey},
};

// A path of the person's: "~/" at its start is their home directory.
std::string expandHome(std::string path) {
  // With HOME set to /home/me, "~/keys/id" becomes "/home/me/keys/id": substr(1) drops the tilde
  // and keeps the slash. A lone "~", "~other/x", or any path while HOME is unset or empty stays as
  // it is.
  const char* home = std::getenv("HOME");
  if (path.starts_with("~/") && home != nullptr && *home != '\0') return std::string(home) + path.substr(1);
  return path;
}

// An operation under way, for the run to cancel when it settles.
class RunningOperation final : public CancellableUpload {
 public:
  void cancelUpload() override {
    std::shared_ptr<SshTransfer> transfer;
    {
      // The pointer is copied under the lock and cancelled after it is released, so the transfer's
      // own code never runs while this lock is held.
      MutexLock guard(lock_);
      cancelled_ = true;
      transfer = transfer_;
    }
    if (transfer) transfer->cancel();
  }
  // Keeps the transfer for a cancel to come, or cancels it at once when one came before.
  void started(std::shared_ptr<SshTransfer> transfer) {
    {
      MutexLock guard(lock_);
      transfer_ = transfer;
      // Whichever of cancelUpload and started takes the lock second sees what the first one left,
      // so a cancel is not lost when it comes before the transfer exists.
      if (!cancelled_) return;
    }
    if (transfer) transfer->cancel();
  }

 private:
  Mutex lock_;
  std::shared_ptr<SshTransfer> transfer_ TESSARY_GUARDED_BY(lock_);
  // Never goes back to false: an operation cancelled once stays cancelled.
  bool cancelled_ TESSARY_GUARDED_BY(lock_) = false;
};

// callback(error, {}) at once, for a call refused before anything was sent.
void refuse(const JsValue& callback, const std::string& sentence, const SettingsMask& settings) {
  callback.call({HostValue(settings.apply(sentence)), HostDictionary{}});
}

// The result object of an operation that succeeded.
JsValue resultOf(JsContext context, SshOperation operation, const SshOutcome& outcome, std::int64_t bodyBytes) {
  switch (operation) {
    case SshOperation::upload:
      // The length of the range that was to be sent, not a count reported by the transfer.
      return context.makeValue(HostDictionary{{"bytes", bodyBytes}});
    case SshOperation::size:
      return context.makeValue(HostDictionary{{"size", outcome.size.value_or(0)}});
    case SshOperation::hostKey: {
      const SshHostKey key = outcome.hostKey.value_or(SshHostKey{});
      JsValue result = context.makeValue(HostDictionary{{"type", key.type}, {"sha256", key.sha256}});
      // The boolean is made by evaluating a literal in the context; if that yields nothing, the
      // result has no `known` property.
      if (auto known = context.evaluate(key.known ? "true" : "false")) result.setProperty("known", *known);
      return result;
    }
    // Rename, remove and makeDirectory have nothing to tell beyond their success, so the script
    // gets an empty object.
    default:
      return context.makeValue(HostDictionary{});
  }
}

void runOperation(const JsArguments& arguments, const RunState& state, const ProgressHandler& progress,
                  const std::shared_ptr<CombinedProgress>& combined) {
  const std::optional<JsValue> callback = argumentAt(arguments, kCallback);
  // Without a callback there is nobody to tell of a result or a refusal, so nothing is sent
  // either.
  if (isAbsent(callback)) {
    return;
  }
  const SettingsMask& settings = *state.settingsMask;
  const std::string operationText = textArgument(arguments, kOperation);
  const OperationName* named = nullptr;
  for (const OperationName& entry : kOperations) {
    if (entry.name == operationText) named = &entry;
  }
  if (named == nullptr) {
    return refuse(
        *callback,
        "Unknown SFTP operation \"" + operationText + "\": upload, size, rename, remove, makeDirectory or hostKey.",
        settings);
  }
  const OptionsDictionary options = dictionaryOf(argumentAt(arguments, kOptions));
  SshRequest request;
  request.operation = named->operation;
  request.url = textArgument(arguments, kUrl);
  request.hostKey.sha256Pin = textOption(options, "hostKeySha256").value_or("");
  request.hostKey.knownHostsFile = expandHome(textOption(options, "knownHostsFile").value_or(""));
  // An empty text counts as not given. The rule holds for every operation, hostKey included, and
  // comes before any file is opened or transfer started.
  if (request.hostKey.sha256Pin.empty() && request.hostKey.knownHostsFile.empty()) {
    return refuse(*callback,
                  "nativeSFTP checks every server's host key: give knownHostsFile or hostKeySha256 in its options.",
                  settings);
  }
  request.login.username = textOption(options, "username").value_or("");
  request.login.privateKeyFile = expandHome(textOption(options, "privateKeyFile").value_or(""));
  request.login.privateKeyPassphrase = textOption(options, "privateKeyPassphrase").value_or("");
  request.login.password = textOption(options, "password").value_or("");
  request.renameTo = textOption(options, "to").value_or("");
  request.append = booleanOption(options, "append").value_or(false);
  request.createDirectories = booleanOption(options, "createDirectories").value_or(false);
  // Absent and undefined both leave the request's permissions as they were.
  if (const JsValue* mode = lookup(options, "permissions"); mode != nullptr && !mode->isUndefined()) {
    // A value that is not a number becomes -1, which the range check below refuses.
    const double bits = mode->isNumber() ? mode->numberValue() : -1;
    // Written as a negation so that NaN, for which both comparisons are false, is refused too.
    // 0o644 is 420 and passes; 420.5 fails the trunc test, and 4096 is one above the limit 07777
    // (4095).
    if (!(bits >= 0 && bits <= 07777) || std::trunc(bits) != bits) {
      return refuse(*callback, "Invalid SFTP option: permissions must be file mode bits, such as 0o644.", settings);
    }
    request.permissions = static_cast<int>(bits);
  }

  // These keep their empty values for every operation but upload; the completion tells the cases
  // apart by whether `report` is null.
  std::optional<UniqueFd> body;
  std::shared_ptr<FileReadReport> report;
  TraceEvent details;
  UploadExtent extent;
  fs::path filePath;
  if (request.operation == SshOperation::upload) {
    const std::string path = textOption(options, "path").value_or("");
    const std::variant<std::int64_t, UrlError> fileSize = uploadableFileSize(path);
    if (const auto* refusal = std::get_if<UrlError>(&fileSize)) {
      return refuse(*callback, refusal->description, settings);
    }
    std::variant<UploadExtent, std::string> measured = extentFor(options, std::get<std::int64_t>(fileSize));
    if (const auto* refusal = std::get_if<std::string>(&measured)) {
      return refuse(*callback, *refusal, settings);
    }
    extent = std::get<UploadExtent>(measured);
    std::error_code failed;
    filePath = fs::absolute(path, failed);
    // The range's length, not the file's size: 300 bytes from offset 200 of a 1000-byte file give
    // 300. Progress and the result's `bytes` both build on it.
    request.bodyBytes = extent.range.length;
    // The file is read by a writer thread of its own into a pipe, as an HTTP upload's body is.
    std::optional<BodyPipe> pipe = makeBodyPipe();
    // Shared by the writer, which notes its trouble here, and the completion, which reads it once
    // the transfer has ended.
    report = std::make_shared<FileReadReport>();
    if (!pipe || !startBodyWriter("", filePath, extent.range, "", std::move(pipe->writeEnd), report)) {
      return refuse(*callback, "The upload to " + request.url + " could not be started.", settings);
    }
    body = std::move(pipe->readEnd);
    details = TraceEvent{.path = filePath.string(), .upload = "sftp"};
    if (extent.rangeGiven) {
      details.offset = extent.range.offset;
      details.length = extent.range.length;
    }
    details.progressTotal = extent.progressTotal;
  }

  // Made after the last refusal, so a refused call takes no request number and leaves no events.
  // The request event goes out before the transfer starts, and so before its response event.
  const RequestTrace trace(state);
  trace.traceOperation(named->name, request.url, request.bodyBytes, std::move(details));

  std::optional<CombinedProgress::Part> part;
  if (extent.progressTotal) {
    part = combined->addPart(filePath, extent.range, *extent.progressTotal);
    // Counts the part as soon as it is known, before a byte is sent, so the run's fraction already
    // allows for it.
    combined->partSent(*part, 0);
  }
  // Copied out, as `operation` is below, because the request is moved into the transfer while the
  // closures still need these values.
  const std::int64_t bodyBytes = request.bodyBytes;
  auto onProgress = [finishOnce = state.finishOnce, progress, combined, part, bodyBytes](std::int64_t sent) {
    if (finishOnce->isFinished()) {
      return;
    }
    if (part) {
      // A part reports bytes and leaves the fraction to the combined progress. Otherwise 150 of
      // 300 bytes give 0.5, unless some part is already registered; the test for a positive size
      // keeps an empty file from dividing by zero.
      combined->partSent(*part, sent);
    } else if (!combined->active() && bodyBytes > 0) {
      progress(static_cast<double>(sent) / static_cast<double>(bodyBytes));
    }
  };
  const SshOperation operation = request.operation;
  auto completion = [finishOnce = state.finishOnce, settingsMask = state.settingsMask, callback = *callback,
                     pendingReply = PendingReply::take(state), trace, report, operation,
                     bodyBytes](const SshOutcome& outcome) mutable {
    std::optional<UrlError> error = outcome.error;
    // A body that ended early because the file changed says why, in the upload layer's words.
    if (error && report) {
      // The report only replaces an error that the transfer gave; it does not turn a success into
      // a failure.
      if (std::optional<UrlError> problem = report->problem()) error = problem;
    }
    if (!finishOnce->isFinished()) {
      trace.traceResponse(std::nullopt, "", error);
      if (error) {
        callback.call({HostValue(settingsMask->apply(error->description)), HostDictionary{}});
      } else {
        callback.call({HostValue(JsNull{}), resultOf(callback.context(), operation, outcome, bodyBytes)});
      }
    }
    // Runs on every path, also when the run has settled, and only after the callback has returned,
    // so the reply counts as pending while the script handles it.
    pendingReply.release();
  };
  // The run may have settled during the steps above; then no transfer is started.
  if (state.finishOnce->isFinished()) {
    return;
  }
  auto running = std::make_shared<RunningOperation>();
  // Registered before the transfer exists, so that a run settling during the start can already
  // cancel it; started() then passes that cancel on.
  state.activeTasks->addUpload(running);
  running->started(
      SshTransfer::start(std::move(request), std::move(body), std::move(onProgress), std::move(completion)));
  // Covers a run that settled after the check above but cancelled its tasks before this one was
  // added. The transfer may therefore be cancelled twice.
  if (state.finishOnce->isFinished()) {
    running->cancelUpload();
  }
}

}  // namespace

void installSftpBridge(JsContext& context, const RunState& state, const ProgressHandler& progress) {
  // Bound to the run state and the progress handler, never to the context.
  auto combined = std::make_shared<CombinedProgress>([finishOnce = state.finishOnce, progress](double fraction) {
    // Checked here as well as in the operation's own progress closure, since the run can settle
    // between the two.
    if (!finishOnce->isFinished()) {
      progress(fraction);
    }
  });
  context.setGlobal("nativeSFTP", NativeFunction([state, progress, combined](const JsArguments& arguments) {
                      runOperation(arguments, state, progress, combined);
                    }));
}

}  // namespace tessary
