#include "upload/file_upload_task.h"

#include <algorithm>
#include <system_error>
#include <thread>
#include <utility>

namespace tessary {

std::shared_ptr<FileUploadTask> FileUploadTask::create(UrlRequest request, std::filesystem::path filePath,
                                                       FileRange range, std::optional<Multipart> multipart,
                                                       SendProgressHandler onProgress, Completion completion) {
  return std::shared_ptr<FileUploadTask>(new FileUploadTask(std::move(request), std::move(filePath), range,
                                                            std::move(multipart), std::move(onProgress),
                                                            std::move(completion)));
}

FileUploadTask::FileUploadTask(UrlRequest request, std::filesystem::path filePath, FileRange range,
                               std::optional<Multipart> multipart, SendProgressHandler onProgress,
                               Completion completion)
    : request_(std::move(request)),
      filePath_(std::move(filePath)),
      range_(range),
      multipart_(std::move(multipart)),
      onProgress_(std::move(onProgress)),
      completion_(std::move(completion)),
      totalBytes_(range.length) {
  if (multipart_) {
    const std::string boundary = makeBoundary();
    head_ = multipartHead(boundary, multipart_->fields, multipart_->field, multipart_->fileName, multipart_->mimeType);
    tail_ = multipartTail(boundary);
    totalBytes_ = static_cast<std::int64_t>(head_.size()) + range_.length + static_cast<std::int64_t>(tail_.size());
    request_.setHeaderField("Content-Type", "multipart/form-data; boundary=" + boundary);
  }
  // A raw body is the range alone, with the bridge's header fields and its length.
  request_.setHeaderField("Content-Length", std::to_string(totalBytes_));
}

void FileUploadTask::startUpload() {
  SessionConfiguration configuration = SessionConfiguration{};
  configuration.timeoutIntervalForRequest = kRequestTimeoutSeconds;
  configuration.timeoutIntervalForResource = kResourceTimeoutSeconds;
  const std::shared_ptr<UrlSession> session = UrlSession::create(configuration, shared_from_this());
  {
    MutexLock guard(startLock_);
    session_ = session;
  }

  const std::shared_ptr<UrlSessionTask> task = session->uploadTaskWithStreamedRequest(request_);
  if (!task) {
    completeOnce(std::nullopt, UrlError{UrlErrorCode::notStarted, "The upload could not be started."});
    return;
  }
  {
    MutexLock guard(startLock_);
    task_ = task;
  }
  if (!multipart_ && range_.length == 0) {
    // An empty raw body goes out at once, before any writer could see the file change; a thread of
    // its own first makes the writer's check, so that nothing opens the file on this thread.
    try {
      std::thread([self = shared_from_this(), session, task] { self->resumeOnceStillEmpty(session, task); }).detach();
      return;
    } catch (const std::system_error&) {
      // No thread: sent as measured.
    }
  }
  resumeTask(session, task);
}

void FileUploadTask::resumeOnceStillEmpty(const std::shared_ptr<UrlSession>& session,
                                          const std::shared_ptr<UrlSessionTask>& task) {
  // The body writer's own check of an empty range: a byte found after one that ends with the file
  // is reported.
  FileReadReport report;
  if (std::optional<BodyPipe> pipe = makeBodyPipe()) {
    writeBody("", filePath_, range_, "", std::move(pipe->writeEnd), report);
  }
  if (std::optional<UrlError> problem = report.problem()) {
    completeOnce(std::nullopt, problem);
    return;
  }
  resumeTask(session, task);
}

void FileUploadTask::resumeTask(const std::shared_ptr<UrlSession>& session,
                                const std::shared_ptr<UrlSessionTask>& task) {
  task->resume();
  bool cancelled;
  {
    MutexLock guard(startLock_);
    resumed_ = true;
    cancelled = cancelRequested_;
  }
  if (cancelled) {
    task->cancel();
    session->invalidateAndCancel();
  }
}

void FileUploadTask::cancelUpload() {
  std::shared_ptr<UrlSession> session;
  std::shared_ptr<UrlSessionTask> task;
  {
    MutexLock guard(startLock_);
    cancelRequested_ = true;
    if (!resumed_) {
      return;  // startUpload cancels once it has resumed the task
    }
    session = session_;
    task = task_;
  }
  task->cancel();
  session->invalidateAndCancel();
}

std::optional<UniqueFd> FileUploadTask::needNewBodyStream(UrlSessionTask&) {
  std::optional<BodyPipe> pipe = makeBodyPipe();
  if (!pipe) {
    return std::nullopt;
  }
  // A fresh pipe and a fresh writer every time: a body asked for again starts from its first byte,
  // with the same boundary. An earlier writer ends at its next write once its pipe is closed.
  fileReport_ = std::make_shared<FileReadReport>();
  if (!startBodyWriter(head_, filePath_, range_, tail_, std::move(pipe->writeEnd), fileReport_)) {
    return std::nullopt;
  }
  return std::move(pipe->readEnd);
}

void FileUploadTask::didSendBodyData(UrlSessionTask&, std::int64_t, std::int64_t totalBytesSent,
                                     std::int64_t totalBytesExpectedToSend) {
  const std::int64_t denominator = totalBytesExpectedToSend > 0 ? totalBytesExpectedToSend : totalBytes_;
  if (denominator <= 0) {
    return;
  }
  // Not clamped: more bytes than announced give more than 1, which the progress lines clamp.
  if (onProgress_) {
    const std::int64_t fileBytesSent =
        std::clamp<std::int64_t>(totalBytesSent - static_cast<std::int64_t>(head_.size()), 0, range_.length);
    onProgress_({static_cast<double>(totalBytesSent) / static_cast<double>(denominator), fileBytesSent});
  }
}

void FileUploadTask::didReceiveData(UrlSessionTask&, std::string_view data) { responseData_.append(data); }

void FileUploadTask::didCompleteWithError(UrlSessionTask& task, const std::optional<UrlError>& error) {
  // A body cut short by its writer fails in the layer as a short body; the writer knows why.
  if (std::optional<UrlError> fileProblem = error && fileReport_ ? fileReport_->problem() : std::nullopt) {
    completeOnce(std::nullopt, fileProblem);
    return;
  }
  completeOnce(task.response(), error);
}

void FileUploadTask::completeOnce(const std::optional<HttpResponse>& response, const std::optional<UrlError>& error) {
  {
    MutexLock guard(completedLock_);
    if (std::exchange(completed_, true)) {
      return;
    }
  }
  // Without a response (none came, or the layer dropped one that was not read whole) there is no body.
  const std::string body = response ? std::move(responseData_) : std::string();
  std::shared_ptr<UrlSession> session;
  {
    MutexLock guard(startLock_);
    session = session_;
  }
  if (session) {
    session->finishTasksAndInvalidate();
  }
  if (completion_) {
    completion_(error, response, body);
  }
}

}  // namespace tessary
