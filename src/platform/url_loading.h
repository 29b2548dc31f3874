#pragma once

// The URL loading layer as the bridges and the upload transport use it: requests, a process-wide
// shared session for plain data tasks, and sessions of their own with a delegate for uploads from
// a file or from a streamed body. One adapter implements this header (url_loading_curl.cc, on
// libcurl); nothing else includes libcurl's headers.
//
// Behaviour every session has: redirects followed (up to 20, by the usual method rules), only
// http and https fetched, compressed replies decoded, cookies kept in memory per session, a default
// User-Agent, no Expect: 100-continue unless the request sets it, TLS peers verified, connections
// reused within a session.
//
// Failures are values: a task ends with an optional UrlError through its completion or its
// delegate, never with an exception.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/unique_fd.h"

namespace tessary {

// The version that the default User-Agent names.
inline constexpr std::string_view kWorkerVersion = "0.1.0";

// A URL that parsed; what it names may still be unfetchable (another scheme, a relative reference),
// which the task then reports as its error.
class Url {
 public:
  // None when the text does not parse (the empty text, among others).
  static std::optional<Url> parse(std::string_view text);

  const std::string& text() const { return text_; }

 private:
  explicit Url(std::string text) : text_(std::move(text)) {}
  std::string text_;
};

using HeaderFields = std::vector<std::pair<std::string, std::string>>;

// One request: a plain value, copied freely.
struct UrlRequest {
  UrlRequest(Url requestUrl, double timeout) : url(std::move(requestUrl)), timeoutInterval(timeout) {}

  // Sets one header field, replacing a field whose name differs only in letter case.
  void setHeaderField(std::string_view name, std::string_view value);
  // The value of a field, names compared without regard to case.
  std::optional<std::string> headerField(std::string_view name) const;

  Url url;
  int cachePolicy = 0;  // 0: the protocol's own cache policy
  // Seconds without any byte sent or received before the request fails.
  double timeoutInterval;
  std::string httpMethod = "GET";
  std::optional<std::string> httpBody;
  HeaderFields headerFields;  // in the order first set
};

struct HttpResponse {
  std::int64_t statusCode = 0;
  HeaderFields headerFields;
  std::string url;  // the URL that answered, after redirects
};

struct UrlError {
  enum class Code { cancelled, timedOut, cannotConnect, unsupportedUrl, tooManyRedirects, fileUnreadable, other };
  Code code = Code::other;
  // A complete English sentence saying what failed and where.
  std::string localizedDescription;
};

// A task of a session. Does nothing until resume. Safe to call from any thread.
class UrlSessionTask {
 public:
  virtual ~UrlSessionTask() = default;
  virtual void resume() = 0;
  // Ends a running task, stalled or not, with a cancelled error within 100 ms; ignored by a
  // task that has ended.
  virtual void cancel() = 0;
  // The response, once its head has arrived; none before, or when none came.
  virtual std::optional<HttpResponse> response() const = 0;
};

// Completion of a data task: (body or none, response or none, error or none). Runs exactly once,
// on one of the session's own threads.
using DataTaskCompletion =
    std::function<void(std::optional<std::string> body, std::optional<HttpResponse> response, std::optional<UrlError> error)>;

// Callbacks of a session with a delegate. They run one at a time, on the session's own serial
// queue, never while a lock of the session is held.
class UrlSessionDelegate {
 public:
  virtual ~UrlSessionDelegate() = default;
  // The body of a streamed upload from its start: the reading end of a stream that reaches end of
  // file when the writer closes its end. Asked for again whenever the body must be sent anew
  // (a 307 or 308 redirect). None sends no body and fails the task.
  virtual std::optional<UniqueFd> needNewBodyStream(UrlSessionTask& task) = 0;
  // Counts are cumulative per request sent; the expected total is 0 or less when the length is unknown.
  virtual void didSendBodyData(UrlSessionTask& task, std::int64_t bytesSent, std::int64_t totalBytesSent,
                               std::int64_t totalBytesExpectedToSend) = 0;
  virtual void didReceiveData(UrlSessionTask& task, std::string_view data) = 0;
  // Once per task: no error for a completed exchange, an HTTP error status included.
  virtual void didCompleteWithError(UrlSessionTask& task, const std::optional<UrlError>& error) = 0;
};

struct SessionConfiguration {
  // Nothing stored on disk. Sessions of this layer never write to disk; kept for clarity of intent.
  static SessionConfiguration ephemeral() { return {}; }
  double timeoutIntervalForRequest = 60.0;      // longest wait for further data
  double timeoutIntervalForResource = 604800.0;  // longest time for the whole exchange
};

class UrlSession {
 public:
  virtual ~UrlSession() = default;

  // The process-wide session for data tasks. Its completions run on its own threads.
  static std::shared_ptr<UrlSession> shared();

  // A session with a delegate, kept alive by the session until it has been invalidated and its
  // tasks have ended.
  static std::shared_ptr<UrlSession> create(const SessionConfiguration& configuration,
                                            std::shared_ptr<UrlSessionDelegate> delegate);

  virtual std::shared_ptr<UrlSessionTask> dataTask(const UrlRequest& request, DataTaskCompletion completion) = 0;
  // The file's bytes as the whole body, read by the layer (from its first byte on every send).
  virtual std::shared_ptr<UrlSessionTask> uploadTask(const UrlRequest& request, const std::filesystem::path& file) = 0;
  // The body from the delegate's needNewBodyStream.
  virtual std::shared_ptr<UrlSessionTask> uploadTaskWithStreamedRequest(const UrlRequest& request) = 0;

  // Invalidate once the running tasks have ended; no new task is accepted.
  virtual void finishTasksAndInvalidate() = 0;
  // Invalidate at once, cancelling the running tasks.
  virtual void invalidateAndCancel() = 0;
};

}  // namespace tessary
