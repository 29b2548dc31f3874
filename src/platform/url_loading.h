#pragma once

// The URL loading layer as the bridges and the upload transport use it: requests, a process-wide
// shared session for plain data tasks, and sessions of their own with a delegate for uploads of a
// streamed body. One adapter implements this header (url_loading_curl.cc, on libcurl); nothing
// else includes libcurl's headers.
//
// Behaviour every session has: redirects followed (up to 20; 301 and 302 turn POST into GET, 303
// turns every method but HEAD into GET, both dropping the body; 307 and 308 send the body again from
// its start; the Authorization, Cookie and Proxy-Authorization fields are not carried to another
// origin), only http and https fetched
// (on redirects too), compressed replies decoded, cookies kept in memory per session, a default
// User-Agent, no Expect: 100-continue unless the request sets it, no Content-Type but the request's,
// TLS peers verified, HTTP/2 where offered, connections reused within a session (at most six to
// one host; more requests wait for one), the proxy variables (http_proxy, https_proxy, all_proxy,
// no_proxy) honoured.
//
// A request whose method is not an HTTP token, or with a field whose name is not one or whose
// value holds a control character other than horizontal tab, sends nothing and ends with an error.
//
// Failures are values: a task ends with an optional UrlError through its completion or its
// delegate, never with an exception.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/unique_fd.h"

namespace tessary {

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

// Field validity is base's rule (base/http_field.h). A task whose request holds a field that
// isValidHeaderField refuses ends with the layer's error and sends nothing: callers refuse first.

// One redirect that the layer follows: the status that asked for it, the URL it leads to, the
// method of the request sent there, and the names of the request's fields that were not sent there
// because they carry credentials and it is another origin (none for the same origin).
struct UrlRedirect {
  std::int64_t statusCode = 0;
  std::string url;
  std::string httpMethod;
  std::vector<std::string> droppedFields;
};
using RedirectObserver = std::function<void(const UrlRedirect& redirect)>;

// One request: a plain value, copied freely.
struct UrlRequest {
  UrlRequest(Url requestUrl, double timeout) : url(std::move(requestUrl)), timeoutInterval(timeout) {}

  // Sets one header field, replacing a field whose name differs only in letter case.
  void setHeaderField(std::string_view name, std::string_view value);
  // The value of a field, names compared without regard to case.
  std::optional<std::string> headerField(std::string_view name) const;

  Url url;
  // Seconds without any byte sent or received before the request fails; the session's
  // timeoutIntervalForRequest applies when it is shorter.
  double timeoutInterval;
  std::string httpMethod = "GET";
  // The body of a data task. A POST, PUT or PATCH without one sends an empty body.
  std::optional<std::string> httpBody;
  // In the order first set. A Content-Length field is not sent as given: the layer writes the
  // length of the body it sends (for a streamed body, the field announces that length).
  HeaderFields headerFields;
  // Seconds to wait before anything is sent (0: at once), such as before a request is tried
  // again; the timeouts count from the end of the wait, and a cancel ends it at once.
  double startDelay = 0;
  // Told of each redirect before the request to its URL goes out, on one of the session's threads;
  // it must not call into the session. Empty: nobody is told.
  RedirectObserver redirectObserver;
};

struct HttpResponse {
  std::int64_t statusCode = 0;
  HeaderFields headerFields;
  std::string url;  // the URL that answered, after redirects
};

// The kinds of failure the layer tells apart, for callers and tests to branch on; the sentence
// says the rest.
enum class UrlErrorCode {
  invalidRequest,          // a method or a header field that HTTP does not allow: nothing was sent
  badUrl,                  // not a valid URL, a relative reference, or a scheme but http and https
  cannotFindHost,          // the server's or the proxy's name did not resolve
  cannotConnect,           // no connection to the server
  secureConnectionFailed,  // the TLS handshake failed or the server's identity was not verified
  timedOut,                // nothing sent or received for too long, or the whole took too long
  connectionLost,          // the connection failed or closed before the response was complete
  badServerResponse,       // a reply that is not valid HTTP, cannot be decoded, or a failed HTTP/2 exchange
  tooManyRedirects,
  responseTooLarge,  // the reply's body, head or one of its fields passed what is held in memory
  bodyStreamFailed,  // the streamed body was missing, unreadable, short, or could not be sent again
  fileUnreadable,    // the file to upload could not be read (set by the upload layer)
  fileChanged,       // the file to upload changed while it was sent (set by the upload layer)
  cancelled,
  // SSH file transfer (platform/ssh_file_transfer.h):
  hostKeyUnknown,    // the known_hosts file has no key for the server: nothing was sent
  hostKeyMismatch,   // the server's key is not the one known or pinned: nothing was sent
  loginRefused,      // the server took none of the keys, or not the password
  remoteNotFound,    // no such file or directory on the server
  permissionDenied,  // the server refused the operation on that file or directory
  diskFull,          // the server has no room left
  notStarted,        // an invalidated session, libcurl unusable, or no transfer could be made
  other,             // memory ran out, or a rarer failure of libcurl's
};

// Why a task failed: its kind, and a complete English sentence saying what failed and where, the
// text the script receives.
struct UrlError {
  UrlErrorCode code;
  std::string description;

  friend bool operator==(const UrlError&, const UrlError&) = default;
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
using DataTaskCompletion = std::function<void(std::optional<std::string> body, std::optional<HttpResponse> response,
                                              std::optional<UrlError> error)>;

// Callbacks of a session with a delegate. They run one at a time, on the session's own serial
// queue, never while a lock of the session is held.
class UrlSessionDelegate {
 public:
  virtual ~UrlSessionDelegate() = default;
  // The body of a streamed upload from its start: the reading end of a stream (a pipe) that reaches
  // end of file when the writer closes its end. Asked for again whenever the body must be sent anew
  // (a 307 or 308 redirect, a retry on a fresh connection). None sends no body and fails the task.
  // The layer makes the descriptor non-blocking, never blocks its thread on it, and closes it when
  // that send ends (completed, cancelled, redirected or asked for anew), so a writer then fails
  // with EPIPE. With a Content-Length field on the request the body is cut at that length and a
  // shorter one fails the task; without one it is sent chunked.
  virtual std::optional<UniqueFd> needNewBodyStream(UrlSessionTask& task) = 0;
  // Counts are cumulative per request sent, taken from the transfer's own upload counts; the
  // expected total is the announced Content-Length, -1 when unknown.
  virtual void didSendBodyData(UrlSessionTask& task, std::int64_t bytesSent, std::int64_t totalBytesSent,
                               std::int64_t totalBytesExpectedToSend) = 0;
  virtual void didReceiveData(UrlSessionTask& task, std::string_view data) = 0;
  // Once per task: no error for a completed exchange, an HTTP error status included.
  virtual void didCompleteWithError(UrlSessionTask& task, const std::optional<UrlError>& error) = 0;
};

struct SessionConfiguration {
  // Sessions of this layer store nothing on disk: cookies and connections live in memory only.
  double timeoutIntervalForRequest = 60.0;       // longest wait for further data
  double timeoutIntervalForResource = 604800.0;  // longest time for the whole exchange
};

class UrlSession {
 public:
  virtual ~UrlSession() = default;

  // The process-wide session for data tasks. Its completions run on its own threads. It is never
  // invalidated: both invalidation calls are ignored.
  static std::shared_ptr<UrlSession> shared();

  // A session with a delegate, kept alive by the session until it has been invalidated and its
  // tasks have ended; then the session lets go of it after its last callback.
  static std::shared_ptr<UrlSession> create(const SessionConfiguration& configuration,
                                            std::shared_ptr<UrlSessionDelegate> delegate);

  // All of the following are safe to call from any thread, a callback of the session included.
  // A task made after the session was invalidated ends with an error when resumed.

  // The completion alone hears of the task: no delegate callback is made for it. The request is
  // taken by value, so that a caller done with it moves its body in instead of copying it.
  virtual std::shared_ptr<UrlSessionTask> dataTask(UrlRequest request, DataTaskCompletion completion) = 0;
  // The body from the delegate's needNewBodyStream. The request's httpBody is not used.
  virtual std::shared_ptr<UrlSessionTask> uploadTaskWithStreamedRequest(const UrlRequest& request) = 0;

  // Invalidate once the running tasks have ended.
  virtual void finishTasksAndInvalidate() = 0;
  // Invalidate at once, cancelling the running tasks (each ends with a cancelled error).
  virtual void invalidateAndCancel() = 0;
};

// Opens what the first request would otherwise open (the HTTP library and the shared session), so
// that a process that will make requests can do it while it waits for something else. Any thread;
// once is enough, later calls cost nothing.
void prepareUrlLoading();

}  // namespace tessary
