#pragma once

// One HTTP upload of one file, or of a range of its bytes, over a URL session of its own: the bytes
// raw as the whole body, or in a multipart/form-data document, streamed from disk by a writer
// thread either way, so that no open or read of the file ever runs on the session's thread (whose
// stall would stop every timeout). Exactly the measured range is sent; a file that no longer holds
// it (see FileRange) fails the upload with a sentence saying so. Progress goes to onProgress; the
// end goes to completion exactly once, as (error or none, response or none, the body's bytes).

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <tessary/base/mutex.h>
#include "base/unique_fd.h"
#include "platform/url_loading.h"
#include "upload/body_stream.h"
#include "upload/cancellable_upload.h"
#include "upload/multipart.h"
#include "upload/progress_handler.h"

namespace tessary {

// Threads: create and startUpload run on the caller's thread (the script's), cancelUpload on any
// thread; the delegate operations, and with them every call of onProgress and completion, run one
// at a time on the session's serial queue (a raw upload of an empty range of a file that has changed
// completes on a thread of its own instead, before anything was sent).
class FileUploadTask final : public UrlSessionDelegate,
                             public CancellableUpload,
                             public std::enable_shared_from_this<FileUploadTask> {
 public:
  // How the file goes into a multipart/form-data body; the values are used as given.
  struct Multipart {
    std::string field;       // form field name of the file part
    std::string fileName;    // file name announced for the file part
    std::string mimeType;    // content type announced for the file part
    MultipartFields fields;  // extra text fields, sent before the file part in list order
  };

  // How far the body being sent has got, from its first byte (a body sent again after a redirect
  // starts again from 0).
  struct SendProgress {
    double fraction;             // of the body; more bytes than announced give more than 1
    std::int64_t fileBytesSent;  // of the range, from 0 to its length
  };
  using SendProgressHandler = std::function<void(const SendProgress& progress)>;

  // A completed exchange has no error, whatever its HTTP status; no response when none came; the
  // body's bytes as received.
  using Completion = std::function<void(const std::optional<UrlError>& error,
                                        const std::optional<HttpResponse>& response, const std::string& body)>;

  static constexpr double kRequestTimeoutSeconds = 60.0;     // longest wait for further data
  static constexpr double kResourceTimeoutSeconds = 1800.0;  // longest time for the whole upload

  // Stores the values and frames a multipart body; starts nothing. Without a Multipart record the
  // range is sent raw.
  static std::shared_ptr<FileUploadTask> create(UrlRequest request, std::filesystem::path filePath, FileRange range,
                                                std::optional<Multipart> multipart, SendProgressHandler onProgress,
                                                Completion completion);

  FileUploadTask(const FileUploadTask&) = delete;
  FileUploadTask& operator=(const FileUploadTask&) = delete;

  // The request as it will be sent (the body's Content-Length and a multipart body's Content-Type
  // included), and the body's size in bytes.
  const UrlRequest& request() const { return request_; }
  std::int64_t totalBytes() const { return totalBytes_; }

  // Creates the session and the task and resumes it; returns without waiting for the network.
  // Call once. Every outcome, a failure to start included, arrives through completion.
  void startUpload();

  // Cancels the task and invalidates the session. A cancel that comes before startUpload has
  // resumed the task is carried out by startUpload right after it resumes, so an upload started
  // after the run settled still ends at once. Safe from any thread, any number of times.
  void cancelUpload() override;

  std::optional<UniqueFd> needNewBodyStream(UrlSessionTask& task) override;
  void didSendBodyData(UrlSessionTask& task, std::int64_t bytesSent, std::int64_t totalBytesSent,
                       std::int64_t totalBytesExpectedToSend) override;
  void didReceiveData(UrlSessionTask& task, std::string_view data) override;
  void didCompleteWithError(UrlSessionTask& task, const std::optional<UrlError>& error) override;

 private:
  FileUploadTask(UrlRequest request, std::filesystem::path filePath, FileRange range,
                 std::optional<Multipart> multipart, SendProgressHandler onProgress, Completion completion);

  void completeOnce(const std::optional<HttpResponse>& response, const std::optional<UrlError>& error);
  // Resumes the task, then carries out a cancel that came before.
  void resumeTask(const std::shared_ptr<UrlSession>& session, const std::shared_ptr<UrlSessionTask>& task);
  // For a raw upload of an empty range, on a thread of its own: resumes the task unless the file
  // has changed as the writer would find it (one measured as empty now yields bytes), in which case the upload
  // completes with that failure (completion then runs on that thread, the task never having started).
  void resumeOnceStillEmpty(const std::shared_ptr<UrlSession>& session, const std::shared_ptr<UrlSessionTask>& task);

  UrlRequest request_;  // with the two multipart header fields; read only once made
  const std::filesystem::path filePath_;
  const FileRange range_;
  const std::optional<Multipart> multipart_;
  const SendProgressHandler onProgress_;
  const Completion completion_;

  // Written by the constructor, only read afterwards.
  std::string head_;
  std::string tail_;
  std::int64_t totalBytes_;

  // Touched only on the session's serial queue.
  std::string responseData_;
  // What the writer of the body being sent found wrong with the file: a fresh one for each writer,
  // since an abandoned writer may still meet a file changed after its send.
  std::shared_ptr<FileReadReport> fileReport_;

  Mutex startLock_;
  std::shared_ptr<UrlSession> session_ TESSARY_GUARDED_BY(startLock_);
  std::shared_ptr<UrlSessionTask> task_ TESSARY_GUARDED_BY(startLock_);
  bool resumed_ TESSARY_GUARDED_BY(startLock_) = false;
  bool cancelRequested_ TESSARY_GUARDED_BY(startLock_) = false;

  Mutex completedLock_;
  bool completed_ TESSARY_GUARDED_BY(completedLock_) = false;
};

}  // namespace tessary
