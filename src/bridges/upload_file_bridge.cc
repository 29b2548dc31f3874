#include "bridges/upload_file_bridge.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "bridges/bridge_conventions.h"
#include "bridges/request_retry.h"
#include "bridges/request_trace.h"
#include "bridges/upload_options.h"
#include "upload/combined_progress.h"
#include "upload/file_upload_task.h"

namespace tessary {

namespace {

namespace fs = std::filesystem;

constexpr double kUploadTimeoutSeconds = 60.0;
constexpr std::string_view kDefaultMethod = "POST";
constexpr std::string_view kDefaultField = "file";
constexpr std::string_view kDefaultMimeType = "application/octet-stream";

// Argument positions of nativeUploadFile(url, method, headers, path, options, callback).
enum Argument : std::size_t { kUrl, kMethod, kHeaders, kPath, kOptions, kCallback };

using Dictionary = OptionsDictionary;

// A relative path is taken relative to the current directory.
fs::path absolutePathOf(const std::string& path) {
  std::error_code failed;
  fs::path absolute = fs::absolute(path, failed);
  return failed ? fs::path(path) : absolute;
}

std::string lastPathComponent(const fs::path& file) {
  return file.has_filename() ? file.filename().string() : file.parent_path().filename().string();
}

bool isAscii(std::string_view text) {
  return std::all_of(text.begin(), text.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; });
}

// Ascending order of the names by Unicode scalar values after canonical composition. For UTF-8,
// byte order is scalar-value order; ASCII names are composed already, others go through the
// engine's String.prototype.normalize.
MultipartFields sortedFields(const std::optional<JsValue>& fieldsValue, JsContext context) {
  struct Entry {
    std::string sortKey;
    std::string name;
    std::string value;
  };
  std::vector<Entry> entries;
  for (const auto& [name, value] : dictionaryOf(fieldsValue)) {
    std::string sortKey = name;
    if (!isAscii(name)) {
      if (auto composed = context.makeValue(name).invokeMethod("normalize", {std::string("NFC")})) {
        sortKey = composed->toString().value_or(name);
      }
    }
    entries.push_back({std::move(sortKey), name, value.toString().value_or("")});
  }
  std::stable_sort(entries.begin(), entries.end(),
                   [](const Entry& a, const Entry& b) { return a.sortKey < b.sortKey; });
  MultipartFields fields;
  fields.reserve(entries.size());
  for (auto& entry : entries) {
    fields.emplace_back(std::move(entry.name), std::move(entry.value));
  }
  return fields;
}

// None when the options turn multipart off (`multipart` the boolean false); the form's keys are
// then not read.
std::optional<FileUploadTask::Multipart> multipartFor(const Dictionary& options,
                                                      const std::optional<WorkerFileInfo>& inputFile,
                                                      const fs::path& filePath, JsContext context) {
  if (const JsValue* multipart = lookup(options, "multipart");
      multipart && multipart->isBoolean() && !multipart->booleanValue()) {
    return std::nullopt;
  }
  FileUploadTask::Multipart form;
  const JsValue* fieldsValue = lookup(options, "fields");
  form.fields = sortedFields(fieldsValue ? std::optional<JsValue>(*fieldsValue) : std::nullopt, context);
  form.field = textOption(options, "field").value_or(std::string(kDefaultField));
  form.fileName =
      textOption(options, "fileName").value_or(inputFile ? inputFile->fileName : lastPathComponent(filePath));
  form.mimeType =
      textOption(options, "mimeType").value_or(inputFile ? inputFile->mimeType : std::string(kDefaultMimeType));
  return form;
}

// One call's upload and what its reply goes to, kept while its attempts run.
struct Upload {
  UrlRequest request;
  fs::path filePath;
  FileRange range;
  std::optional<FileUploadTask::Multipart> multipart;
  FileUploadTask::SendProgressHandler onProgress;
  RunState state;
  JsValue callback;
  PendingReply pending;  // released once the reply was handed over
  RetryBudget retries;
  TraceEvent details;  // the request event's upload fields
};

// One attempt of the upload, after `delay` seconds; an outcome that may pass is sent again while
// retries are left, and any other is the script's reply. The completion holds the upload, and with
// it the callback and the context, until the reply has run.
void sendAttempt(const std::shared_ptr<Upload>& upload, Backoff wait) {
  UrlRequest request = upload->request;
  request.startDelay = wait.seconds;
  const RequestTrace trace(upload->state);
  trace.observeRedirects(request);
  // A step the script sends again itself, with backoff: its wait is a retry's, before its request.
  if (wait.retry > 0) trace.traceRetry(wait.retry + 1, wait.seconds);
  auto completion = [upload, trace](const std::optional<UrlError>& error, const std::optional<HttpResponse>& response,
                                    const std::string& body) {
    const FinishOnceBox& finishOnce = *upload->state.finishOnce;
    if (!finishOnce.isFinished()) {
      trace.traceResponse(response, body, error);
    }
    if (std::optional<double> wait = upload->retries.nextDelay(finishOnce, error, response)) {
      trace.traceRetry(upload->retries.attempt(), *wait);
      return sendAttempt(upload, Backoff{0, *wait});
    }
    deliverReplyUnlessFinished(finishOnce, upload->callback,
                               BridgeReply::fromOutcome(error, response, body, upload->request.url),
                               *upload->state.settingsMask);
    upload->pending.release();
  };
  auto task = FileUploadTask::create(std::move(request), upload->filePath, upload->range, upload->multipart,
                                     upload->onProgress, std::move(completion));
  trace.traceRequest(task->request(), task->totalBytes(), upload->details);
  upload->state.activeTasks->addUpload(task);
  task->startUpload();
}

void uploadFile(const JsArguments& arguments, const RunState& state, const std::optional<WorkerFileInfo>& inputFile,
                const ProgressHandler& progress, const std::shared_ptr<CombinedProgress>& combined) {
  const std::optional<JsValue> callback = argumentAt(arguments, kCallback);
  if (isAbsent(callback)) {
    return;
  }
  const std::string urlText = textArgument(arguments, kUrl);
  const std::string methodText = textArgument(arguments, kMethod);
  const std::string path = textArgument(arguments, kPath);

  const std::optional<Url> url = Url::parse(urlText);
  if (!url) {
    deliverReply(*callback, BridgeReply::invalidUrl(urlText), *state.settingsMask);
    return;
  }
  const fs::path filePath = absolutePathOf(path);
  const std::variant<std::int64_t, UrlError> fileSize = uploadableFileSize(path);
  if (const auto* refusal = std::get_if<UrlError>(&fileSize)) {
    deliverReply(*callback, BridgeReply::early(refusal->description), *state.settingsMask);
    return;
  }

  const JsContext context = callback->context();
  UrlRequest request(*url, kUploadTimeoutSeconds);
  request.httpMethod = requestMethod(methodText, kDefaultMethod, context);
  if (std::optional<BridgeReply> refused = applyHeaderFields(argumentAt(arguments, kHeaders), request)) {
    deliverReply(*callback, *refused, *state.settingsMask);
    return;
  }
  const Dictionary options = dictionaryOf(argumentAt(arguments, kOptions));
  std::variant<UploadExtent, std::string> measured = extentFor(options, std::get<std::int64_t>(fileSize));
  if (const auto* refusal = std::get_if<std::string>(&measured)) {
    deliverReply(*callback, BridgeReply::early(*refusal), *state.settingsMask);
    return;
  }
  const UploadExtent& extent = std::get<UploadExtent>(measured);
  const std::variant<int, std::string> retries =
      retriesOption(argumentAt(arguments, kOptions), "Invalid upload option");
  if (const auto* refusal = std::get_if<std::string>(&retries)) {
    deliverReply(*callback, BridgeReply::early(*refusal), *state.settingsMask);
    return;
  }
  const std::variant<Backoff, std::string> backoff =
      backoffOption(argumentAt(arguments, kOptions), "Invalid upload option");
  if (const auto* refusal = std::get_if<std::string>(&backoff)) {
    deliverReply(*callback, BridgeReply::early(*refusal), *state.settingsMask);
    return;
  }
  std::optional<FileUploadTask::Multipart> multipart = multipartFor(options, inputFile, filePath, context);

  TraceEvent uploadDetails{.path = filePath.string(), .upload = multipart ? "multipart" : "raw"};
  if (multipart) {
    uploadDetails.field = multipart->field;
    uploadDetails.fields.emplace();
    for (const auto& [name, value] : multipart->fields) {
      uploadDetails.fields->push_back(name);
    }
  }
  if (extent.rangeGiven) {
    uploadDetails.offset = extent.range.offset;
    uploadDetails.length = extent.range.length;
  }
  uploadDetails.progressTotal = extent.progressTotal;

  // An upload with a progress total is a part of the run's combined progress; once there is one,
  // the uploads without a total write no fractions of their own. An attempt sent again starts from
  // its first byte: the fraction shown only rises.
  std::optional<CombinedProgress::Part> part;
  if (extent.progressTotal) {
    part = combined->addPart(filePath, extent.range, *extent.progressTotal);
  }
  auto highest = std::make_shared<std::atomic<double>>(0.0);
  auto onProgress = [finishOnce = state.finishOnce, progress, combined, part,
                     highest](const FileUploadTask::SendProgress& sent) {
    if (finishOnce->isFinished()) {
      return;
    }
    if (part) {
      combined->partSent(*part, sent.fileBytesSent);
    } else if (!combined->active() && sent.fraction > highest->load()) {
      highest->store(sent.fraction);
      progress(sent.fraction);
    }
  };
  auto upload = std::make_shared<Upload>(Upload{std::move(request), filePath, extent.range, std::move(multipart),
                                                std::move(onProgress), state, *callback, PendingReply::take(state),
                                                RetryBudget(std::get<int>(retries)), std::move(uploadDetails)});
  sendAttempt(upload, std::get<Backoff>(backoff));
  if (part) {
    // The run's fraction with this part counted, also when it has no bytes to send.
    combined->partSent(*part, 0);
  }
}

}  // namespace

void installUploadFileBridge(JsContext& context, const RunState& state, const WorkerInput& input,
                             const ProgressHandler& progress) {
  // Bound to the run state, the input's file description and the progress handlers, never to the
  // context: a native that held its own context would keep it alive for good.
  auto combined = std::make_shared<CombinedProgress>([finishOnce = state.finishOnce, progress](double fraction) {
    if (!finishOnce->isFinished()) {
      progress(fraction);
    }
  });
  context.setGlobal("nativeUploadFile",
                    NativeFunction([state, inputFile = input.file, progress, combined](const JsArguments& arguments) {
                      uploadFile(arguments, state, inputFile, progress, combined);
                    }));
}

}  // namespace tessary
