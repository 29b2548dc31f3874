// The URL loading layer on libcurl: sessions, tasks and their transfers.
//
// Each session runs one curl multi handle on a thread of its own. Work reaches that thread through a
// queue (post) and curl_multi_wakeup; every callback of the session (completions, the delegate's)
// runs there, so they are serial by construction. The thread ends when the session has nothing to
// do and is started again by the next post. Redirects are followed here, one new easy handle per
// hop, so that the method rules and the resending of a body are ours rather than libcurl's.

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <climits>
#include <system_error>
#include <thread>
#include <unordered_set>

#include <tessary/base/mutex.h>
#include "base/ascii_case.h"
#include "base/http_field.h"
#include "base/version.h"
#include "platform/url_loading_curl_internal.h"

namespace tessary {

namespace curl_adapter {
namespace {

using Clock = std::chrono::steady_clock;

constexpr int kMaximumRedirects = 20;
// A reply is held in memory whole (a data task's body, an upload's answer for the script), so its
// decoded size is bounded: an endless body, or a small compressed one that inflates to gigabytes,
// would otherwise exhaust memory and end the worker without a result.
constexpr std::int64_t kMaximumBodyBytes = std::int64_t{64} << 20;
// The response head is held in memory too. libcurl refuses a head over 300 KiB itself, with a
// message of its own that tells nothing apart from a broken connection; this bound comes first.
// (libcurl's limit of 100 KiB on a single field comes first in turn: kCurlMaximumFieldBytes.)
constexpr std::int64_t kMaximumHeadBytes = std::int64_t{256} << 10;
constexpr long kConnectionsPerHost = 6;
constexpr std::string_view kUserAgentPrefix = "tessary-upload-worker/";
constexpr char kSessionThreadName[] = "urlSession";

void removeField(HeaderFields& fields, std::string_view name) {
  std::erase_if(fields, [&](const auto& field) { return equalsIgnoringCase(field.first, name); });
}

bool isRedirectStatus(long status) {
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

// The shorter of two limits in seconds; 0 or less means none.
double shorterLimit(double a, double b) {
  if (a <= 0) return b;
  if (b <= 0) return a;
  return std::min(a, b);
}

Clock::duration secondsToDuration(double seconds) {
  return std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds));
}

enum class BodySource {
  request,  // the request's httpBody, if any
  stream,   // the delegate's needNewBodyStream, asked again on every send
};

enum class TaskState { suspended, running, completed };

class CurlSession;
class CurlTask;

// One easy handle and what it points at: one hop of a task. Removes itself from the multi handle
// and closes its body when dropped.
class Transfer {
 public:
  Transfer(CURLM* multi, FetchTarget hopTarget)
      : target(std::move(hopTarget)), multi_(multi), easy_(curl().easyInit()) {}
  ~Transfer() {
    // Removal reports progress once more; the task may already be on its next hop or gone.
    if (easy_ != nullptr) curl().easySetopt(easy_, CURLOPT_NOPROGRESS, 1L);
    if (inMulti_) curl().multiRemoveHandle(multi_, easy_);
    if (easy_ != nullptr) curl().easyCleanup(easy_);
    if (headers_ != nullptr) curl().slistFreeAll(headers_);
  }
  Transfer(const Transfer&) = delete;
  Transfer& operator=(const Transfer&) = delete;

  CURL* easy() const { return easy_; }
  bool addHeader(const std::string& line) {
    curl_slist* extended = curl().slistAppend(headers_, line.c_str());
    if (extended == nullptr) return false;
    headers_ = extended;
    return true;
  }
  curl_slist* headers() const { return headers_; }
  bool addToMulti() {
    inMulti_ = curl().multiAddHandle(multi_, easy_) == CURLM_OK;
    return inMulti_;
  }

  const FetchTarget target;
  char errorBuffer[CURL_ERROR_SIZE] = {};

  UniqueFd body;                // the stream's reading end
  std::int64_t announced = -1;  // the body's length; -1 when unknown (sent chunked)
  std::int64_t bodyRead = 0;    // bytes handed to libcurl since the body's start
  bool paused = false;          // a stream with nothing to read; resumed when its fd is readable

  HttpResponse head;
  bool headComplete = false;
  long redirectStatus = 0;
  std::optional<std::string> redirectLocation;  // set when this hop is a redirect to follow

  curl_off_t reportedSent = 0;
  curl_off_t lastUploaded = 0;
  curl_off_t lastDownloaded = 0;
  std::int64_t headBytesReceived = 0;  // every header line of this hop, interim responses included
  std::int64_t bodyBytesReceived = 0;  // decoded, a redirect's body included
  std::optional<UrlError> failure;     // why a callback aborted the transfer

 private:
  CURLM* const multi_;
  CURL* const easy_;
  curl_slist* headers_ = nullptr;
  bool inMulti_ = false;
};

class CurlSession final : public UrlSession, public std::enable_shared_from_this<CurlSession> {
 public:
  CurlSession(const SessionConfiguration& configuration, std::shared_ptr<UrlSessionDelegate> delegate, bool isShared);
  ~CurlSession() override;
  CurlSession(const CurlSession&) = delete;
  CurlSession& operator=(const CurlSession&) = delete;

  std::shared_ptr<UrlSessionTask> dataTask(UrlRequest request, DataTaskCompletion completion) override;
  std::shared_ptr<UrlSessionTask> uploadTaskWithStreamedRequest(const UrlRequest& request) override;
  void finishTasksAndInvalidate() override;
  void invalidateAndCancel() override;

  // Runs `work` on the session's thread, after the work posted before it; starts the thread when
  // it is not running. Safe to call from any thread, the session's own included.
  void post(std::function<void()> work);

  // The rest is for the session's thread only.
  const SessionConfiguration configuration;
  UrlSessionDelegate* delegate() const { return delegate_.get(); }
  bool invalidated() const { return invalidatedOnThread_; }
  CURLM* multi() const { return multi_; }
  CURLSH* share() const { return share_; }
  void taskStarted(std::shared_ptr<CurlTask> task) { running_.insert(std::move(task)); }
  void taskEnded(const std::shared_ptr<CurlTask>& task) { running_.erase(task); }

 private:
  void run();
  void driveTransfers();
  void endFinishedTransfers();
  // Fails the tasks past a deadline; the time until the next deadline.
  Clock::duration enforceTimeouts();
  void waitForActivity(Clock::duration limit);
  void releaseDelegateIfDone();

  const bool isShared_;
  std::atomic<bool> invalidated_{false};

  Mutex queueLock_;  // also guards the multi_ pointer's retirement
  std::vector<std::function<void()>> queue_ TESSARY_GUARDED_BY(queueLock_);
  bool threadRunning_ TESSARY_GUARDED_BY(queueLock_) = false;

  // Session thread only (the thread hands them over through queueLock_ when it ends).
  CURLM* multi_ = nullptr;
  CURLSH* share_ = nullptr;
  std::shared_ptr<UrlSessionDelegate> delegate_;
  std::unordered_set<std::shared_ptr<CurlTask>> running_;
  bool invalidatedOnThread_ = false;
};

class CurlTask final : public UrlSessionTask, public std::enable_shared_from_this<CurlTask> {
 public:
  CurlTask(std::shared_ptr<CurlSession> session, UrlRequest request, BodySource source, DataTaskCompletion completion)
      : session_(std::move(session)),
        request_(std::move(request)),
        source_(source),
        completion_(std::move(completion)),
        isDataTask_(static_cast<bool>(completion_)),
        idleLimit_(shorterLimit(request_.timeoutInterval, session_->configuration.timeoutIntervalForRequest)),
        resourceLimit_(session_->configuration.timeoutIntervalForResource) {}
  CurlTask(const CurlTask&) = delete;
  CurlTask& operator=(const CurlTask&) = delete;

  void resume() override {
    auto expected = TaskState::suspended;
    if (state_.compare_exchange_strong(expected, TaskState::running)) {
      session_->post([self = shared_from_this()] { self->start(); });
    }
  }

  void cancel() override {
    if (state_.load() == TaskState::completed) return;
    session_->post([self = shared_from_this()] { self->cancelOnThread(); });
  }

  std::optional<HttpResponse> response() const override {
    MutexLock guard(responseLock_);
    return response_;
  }

  // The rest runs on the session's thread.

  void start();
  // Sends the request: its first hop, after the request's startDelay.
  void send();
  void cancelOnThread() { complete(cancelledError(currentUrl())); }
  // Ends the task once: drops the transfer, then calls the completion or the delegate.
  void complete(std::optional<UrlError> error);
  // The current hop's transfer has ended with `result`.
  void transferEnded(CURLcode result);
  // The deadline of the running hop; none without one.
  std::optional<Clock::time_point> deadline() const;
  void failOnDeadline(Clock::time_point now);
  Transfer* transfer() const { return transfer_.get(); }
  void resumeReading() {
    transfer_->paused = false;
    curl().easyPause(transfer_->easy(), CURLPAUSE_CONT);
  }

  static size_t onHeader(char* data, size_t size, size_t count, void* user);
  static size_t onWrite(char* data, size_t size, size_t count, void* user);
  static size_t onRead(char* buffer, size_t size, size_t count, void* user);
  static int onSeek(void* user, curl_off_t offset, int origin);
  static int onProgress(void* user, curl_off_t downloadTotal, curl_off_t downloaded, curl_off_t uploadTotal,
                        curl_off_t uploaded);

 private:
  std::string currentUrl() const { return transfer_ ? transfer_->target.url : request_.url.text(); }
  void startHop(FetchTarget target);
  std::optional<UrlError> configure(Transfer& transfer);
  std::optional<UrlError> configureBody(Transfer& transfer, bool& postsBody);
  std::optional<UniqueFd> newBodyStream();
  // Sizes libcurl's reads to the stream's pipe.
  void setStreamReadSize(Transfer& transfer);
  void followRedirect(const Transfer& finished);
  void reportSent(curl_off_t uploaded);
  // Aborts the transfer with `error` from inside a libcurl callback, dropping what came of the
  // response: a reply that was not read whole is no reply.
  size_t abortReceiving(UrlError error);
  void touch() { lastActivity_ = Clock::now(); }

  const std::shared_ptr<CurlSession> session_;
  std::atomic<TaskState> state_{TaskState::suspended};

  mutable Mutex responseLock_;
  std::optional<HttpResponse> response_ TESSARY_GUARDED_BY(responseLock_);

  // Session thread only. request_ changes on redirects (method, body, fields).
  UrlRequest request_;
  BodySource source_;
  DataTaskCompletion completion_;
  const bool isDataTask_;  // a completion and no delegate callbacks
  const double idleLimit_;
  const double resourceLimit_;
  std::unique_ptr<Transfer> transfer_;
  std::string body_;  // a data task's response body
  int redirects_ = 0;
  Clock::time_point startedAt_;
  Clock::time_point lastActivity_;
  std::optional<Clock::time_point> waitUntil_;  // while the request's startDelay runs
};

// ---- CurlSession ------------------------------------------------------------------------------

CurlSession::CurlSession(const SessionConfiguration& sessionConfiguration, std::shared_ptr<UrlSessionDelegate> delegate,
                         bool isShared)
    : configuration(sessionConfiguration), isShared_(isShared), delegate_(std::move(delegate)) {
  // Without libcurl the session has no handles, and each task ends with the reason when it starts.
  if (loadCurl()) return;
  multi_ = curl().multiInit();
  if (multi_ != nullptr) {
    // At most kConnectionsPerHost connections to one host, as the platform's sessions allow: more
    // requests wait for one of them and reuse it. The request timeout counts while they wait.
    curl().multiSetopt(multi_, CURLMOPT_MAX_HOST_CONNECTIONS, kConnectionsPerHost);
  }
  share_ = curl().shareInit();
  if (share_ != nullptr) {
    // Cookies in memory for this session only; DNS answers and TLS sessions to save round trips.
    curl().shareSetopt(share_, CURLSHOPT_SHARE, CURL_LOCK_DATA_COOKIE);
    curl().shareSetopt(share_, CURLSHOPT_SHARE, CURL_LOCK_DATA_DNS);
    curl().shareSetopt(share_, CURLSHOPT_SHARE, CURL_LOCK_DATA_SSL_SESSION);
  }
}

CurlSession::~CurlSession() {
  if (multi_ != nullptr) curl().multiCleanup(multi_);
  if (share_ != nullptr) curl().shareCleanup(share_);
}

std::shared_ptr<UrlSessionTask> CurlSession::dataTask(UrlRequest request, DataTaskCompletion completion) {
  if (!completion) completion = [](auto&&...) {};
  return std::make_shared<CurlTask>(shared_from_this(), std::move(request), BodySource::request, std::move(completion));
}

std::shared_ptr<UrlSessionTask> CurlSession::uploadTaskWithStreamedRequest(const UrlRequest& request) {
  return std::make_shared<CurlTask>(shared_from_this(), request, BodySource::stream, nullptr);
}

void CurlSession::finishTasksAndInvalidate() {
  if (isShared_ || invalidated_.exchange(true)) return;
  post([this] { invalidatedOnThread_ = true; });
}

void CurlSession::invalidateAndCancel() {
  if (isShared_) return;
  invalidated_.store(true);
  post([this] {
    invalidatedOnThread_ = true;
    std::vector<std::shared_ptr<CurlTask>> tasks(running_.begin(), running_.end());
    for (const auto& task : tasks) task->cancelOnThread();
  });
}

void CurlSession::post(std::function<void()> work) {
  bool startThread = false;
  {
    MutexLock guard(queueLock_);
    queue_.push_back(std::move(work));
    if (!threadRunning_) {
      threadRunning_ = startThread = true;
    } else if (multi_ != nullptr) {
      curl().multiWakeup(multi_);
    }
  }
  if (!startThread) return;
  try {
    std::thread([self = shared_from_this()] {
      pthread_setname_np(pthread_self(), kSessionThreadName);
      self->run();
    }).detach();
  } catch (const std::system_error&) {
    // No thread could be made: the work stays queued for the next post to try again.
    MutexLock guard(queueLock_);
    threadRunning_ = false;
  }
}

void CurlSession::run() {
  for (;;) {
    std::vector<std::function<void()>> work;
    CURLM* retiredMulti = nullptr;
    CURLSH* retiredShare = nullptr;
    bool ending = false;
    {
      MutexLock guard(queueLock_);
      work.swap(queue_);
      if (work.empty() && running_.empty()) {
        threadRunning_ = false;
        ending = true;
        if (invalidatedOnThread_) {
          // Nothing can run on an invalidated session any more: close its connections now.
          retiredMulti = std::exchange(multi_, nullptr);
          retiredShare = std::exchange(share_, nullptr);
        }
      }
    }
    if (ending) {
      if (retiredMulti != nullptr) curl().multiCleanup(retiredMulti);
      if (retiredShare != nullptr) curl().shareCleanup(retiredShare);
      return;
    }
    for (auto& item : work) item();
    work.clear();
    if (!running_.empty()) driveTransfers();
    releaseDelegateIfDone();
  }
}

void CurlSession::driveTransfers() {
  int active = 0;
  curl().multiPerform(multi_, &active);
  endFinishedTransfers();
  Clock::duration untilDeadline = enforceTimeouts();
  if (!running_.empty()) waitForActivity(untilDeadline);
}

void CurlSession::endFinishedTransfers() {
  int left = 0;
  while (CURLMsg* message = curl().multiInfoRead(multi_, &left)) {
    if (message->msg != CURLMSG_DONE) continue;
    CURLcode result = message->data.result;
    char* owner = nullptr;
    curl().easyGetinfo(message->easy_handle, CURLINFO_PRIVATE, &owner);
    // Ending a transfer may remove other handles, which drops their messages; none is read twice.
    reinterpret_cast<CurlTask*>(owner)->transferEnded(result);
  }
}

Clock::duration CurlSession::enforceTimeouts() {
  auto now = Clock::now();
  std::vector<std::shared_ptr<CurlTask>> late;
  std::optional<Clock::time_point> next;
  for (const auto& task : running_) {
    auto deadline = task->deadline();
    if (!deadline) continue;
    if (*deadline <= now) {
      late.push_back(task);
    } else if (!next || *deadline < *next) {
      next = deadline;
    }
  }
  for (const auto& task : late) task->failOnDeadline(now);
  return next ? *next - now : std::chrono::hours(1);
}

void CurlSession::waitForActivity(Clock::duration limit) {
  // Paused streams wait for their writer: poll their fds along with libcurl's sockets.
  std::vector<curl_waitfd> extra;
  std::vector<CurlTask*> pausedTasks;
  for (const auto& task : running_) {
    Transfer* transfer = task->transfer();
    if (transfer != nullptr && transfer->paused && transfer->body.valid()) {
      extra.push_back({transfer->body.get(), CURL_WAIT_POLLIN, 0});
      pausedTasks.push_back(task.get());
    }
  }
  auto milliseconds = std::chrono::ceil<std::chrono::milliseconds>(limit).count();
  int timeout = static_cast<int>(std::clamp<long long>(milliseconds, 0, INT_MAX));
  curl().multiPoll(multi_, extra.data(), static_cast<unsigned>(extra.size()), timeout, nullptr);
  if (extra.empty()) return;
  // libcurl reports POLLIN only; a pipe whose writer has closed shows POLLHUP alone, so ask again.
  std::vector<pollfd> readable;
  for (const auto& waited : extra) readable.push_back({waited.fd, POLLIN, 0});
  if (::poll(readable.data(), readable.size(), 0) <= 0) return;
  for (std::size_t i = 0; i < readable.size(); ++i) {
    if (readable[i].revents != 0) pausedTasks[i]->resumeReading();
  }
}

void CurlSession::releaseDelegateIfDone() {
  if (!invalidatedOnThread_ || !running_.empty() || !delegate_) return;
  // Dropped here, after its last callback; its destructor may let go of this session too.
  auto released = std::move(delegate_);
  released.reset();
}

// ---- CurlTask ---------------------------------------------------------------------------------

void CurlTask::start() {
  if (state_.load() == TaskState::completed) return;  // cancelled before it started
  session_->taskStarted(shared_from_this());
  if (request_.startDelay > 0) {
    // Nothing is sent, and no limit counts, until the wait is over (deadline() and
    // failOnDeadline); a cancel ends it as it ends a transfer.
    waitUntil_ = Clock::now() + secondsToDuration(request_.startDelay);
    return;
  }
  send();
}

void CurlTask::send() {
  startedAt_ = Clock::now();
  if (session_->invalidated()) return complete(invalidatedSessionError(request_.url.text()));
  if (!isHttpToken(request_.httpMethod)) return complete(invalidMethodError(request_.httpMethod));
  for (const auto& [name, value] : request_.headerFields) {
    if (!isValidHeaderField(name, value)) return complete(invalidHeaderFieldError(name));
  }
  auto target = fetchTarget(request_.url.text());
  if (auto* error = std::get_if<UrlError>(&target)) return complete(std::move(*error));
  startHop(std::get<FetchTarget>(std::move(target)));
}

void CurlTask::startHop(FetchTarget target) {
  if (session_->multi() == nullptr) return complete(transferNotStartedError(target.url));
  transfer_ = std::make_unique<Transfer>(session_->multi(), std::move(target));
  if (transfer_->easy() == nullptr) return complete(transferNotStartedError(transfer_->target.url));
  if (auto error = configure(*transfer_)) return complete(std::move(error));
  touch();
  if (!transfer_->addToMulti()) return complete(transferNotStartedError(transfer_->target.url));
}

// Every option a transfer gets, each set here and nowhere else.
std::optional<UrlError> CurlTask::configure(Transfer& transfer) {
  CURL* easy = transfer.easy();
  curl().easySetopt(easy, CURLOPT_URL, transfer.target.url.c_str());
  curl().easySetopt(easy, CURLOPT_PRIVATE, this);
  curl().easySetopt(easy, CURLOPT_ERRORBUFFER, transfer.errorBuffer);
  // Several threads run sessions: no signals (libcurl would use SIGALRM for DNS timeouts).
  curl().easySetopt(easy, CURLOPT_NOSIGNAL, 1L);
  // Only http and https, on every hop; redirects are followed by followRedirect, hop by hop.
  curl().easySetopt(easy, CURLOPT_PROTOCOLS_STR, "http,https");
  curl().easySetopt(easy, CURLOPT_FOLLOWLOCATION, 0L);
  // Cookies in memory, shared by the session's transfers; nothing written to disk.
  curl().easySetopt(easy, CURLOPT_SHARE, session_->share());
  curl().easySetopt(easy, CURLOPT_COOKIEFILE, "");
  // Accept-Encoding lists every encoding this libcurl decodes, and replies arrive decoded.
  curl().easySetopt(easy, CURLOPT_ACCEPT_ENCODING, "");
  // HTTP/2 where a TLS server offers it, HTTP/1.1 otherwise.
  curl().easySetopt(easy, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_2TLS));
  // A proxy's CONNECT reply is not the server's response.
  curl().easySetopt(easy, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
  // TLS peers and host names are verified against the system's store: libcurl's defaults, kept.
  curl().easySetopt(easy, CURLOPT_HEADERFUNCTION, &CurlTask::onHeader);
  curl().easySetopt(easy, CURLOPT_HEADERDATA, this);
  curl().easySetopt(easy, CURLOPT_WRITEFUNCTION, &CurlTask::onWrite);
  curl().easySetopt(easy, CURLOPT_WRITEDATA, this);
  curl().easySetopt(easy, CURLOPT_NOPROGRESS, 0L);
  curl().easySetopt(easy, CURLOPT_XFERINFOFUNCTION, &CurlTask::onProgress);
  curl().easySetopt(easy, CURLOPT_XFERINFODATA, this);

  bool postsBody = false;
  if (auto error = configureBody(transfer, postsBody)) return error;

  bool hasUserAgent = false, hasExpect = false, hasContentType = false;
  for (const auto& [name, value] : request_.headerFields) {
    // libcurl writes the length of the body it sends; a length of the script's could contradict it.
    if (equalsIgnoringCase(name, "Content-Length")) continue;
    hasUserAgent |= equalsIgnoringCase(name, "User-Agent");
    hasExpect |= equalsIgnoringCase(name, "Expect");
    hasContentType |= equalsIgnoringCase(name, "Content-Type");
    // "Name;" is libcurl's form for a field with an empty value ("Name:" would remove the field).
    if (!transfer.addHeader(value.empty() ? name + ";" : name + ": " + value))
      return transferNotStartedError(transfer.target.url);
  }
  // libcurl would add "Expect: 100-continue" to large bodies and then wait a second for a server
  // that ignores it; send it only when the request asks for it.
  bool added = hasExpect || transfer.addHeader("Expect:");
  // A body sent as POST would get libcurl's own form Content-Type; the request's fields are the
  // only ones sent.
  if (postsBody && !hasContentType) added = added && transfer.addHeader("Content-Type:");
  if (!hasUserAgent)
    added = added && transfer.addHeader("User-Agent: " + std::string(kUserAgentPrefix) + std::string(kVersion));
  if (!added) return transferNotStartedError(transfer.target.url);
  curl().easySetopt(easy, CURLOPT_HTTPHEADER, transfer.headers());
  return std::nullopt;
}

std::optional<UrlError> CurlTask::configureBody(Transfer& transfer, bool& postsBody) {
  CURL* easy = transfer.easy();
  const std::string& method = request_.httpMethod;
  if (method == "HEAD") {
    curl().easySetopt(easy, CURLOPT_NOBODY, 1L);
    return std::nullopt;
  }
  bool hasBody = source_ != BodySource::request || request_.httpBody.has_value();
  // These methods carry a body by nature: without one they send an empty one (Content-Length: 0).
  if (!hasBody && method != "POST" && method != "PUT" && method != "PATCH") {
    if (method == "GET") {
      curl().easySetopt(easy, CURLOPT_HTTPGET, 1L);
    } else {
      curl().easySetopt(easy, CURLOPT_CUSTOMREQUEST, method.c_str());
    }
    return std::nullopt;
  }
  postsBody = true;
  curl().easySetopt(easy, CURLOPT_POST, 1L);
  if (method != "POST") curl().easySetopt(easy, CURLOPT_CUSTOMREQUEST, method.c_str());

  switch (source_) {
    case BodySource::request: {
      static const std::string kEmpty;
      const std::string& body = request_.httpBody ? *request_.httpBody : kEmpty;
      curl().easySetopt(easy, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
      curl().easySetopt(easy, CURLOPT_POSTFIELDS, body.data());
      return std::nullopt;
    }
    case BodySource::stream: {
      auto stream = newBodyStream();
      if (!stream) return noBodyStreamError(transfer.target.url);
      transfer.body = std::move(*stream);
      setStreamReadSize(transfer);
      transfer.announced = -1;
      if (auto length = request_.headerField("Content-Length")) {
        std::int64_t value = 0;
        auto [end, failed] = std::from_chars(length->data(), length->data() + length->size(), value);
        if (failed == std::errc() && end == length->data() + length->size() && value >= 0) transfer.announced = value;
      }
      break;
    }
  }
  curl().easySetopt(easy, CURLOPT_READFUNCTION, &CurlTask::onRead);
  curl().easySetopt(easy, CURLOPT_READDATA, this);
  curl().easySetopt(easy, CURLOPT_SEEKFUNCTION, &CurlTask::onSeek);
  curl().easySetopt(easy, CURLOPT_SEEKDATA, this);
  // -1 sends the body chunked.
  curl().easySetopt(easy, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(transfer.announced));
  return std::nullopt;
}

void CurlTask::setStreamReadSize(Transfer& transfer) {
  // libcurl's default of 64 KiB a read makes many small reads, each waking the pipe's writer; a read
  // of the whole pipe leaves it empty and pauses the transfer until the writer catches up. Three
  // quarters of the pipe measured a tenth faster than the default on loopback, half of it no faster
  // (of a 256 KiB pipe; of the 1 MiB pipe, three quarters and the whole were alike within noise).
  // libcurl clamps the size to its limits.
  int capacity = ::fcntl(transfer.body.get(), F_GETPIPE_SZ);
  if (capacity > 0) curl().easySetopt(transfer.easy(), CURLOPT_UPLOAD_BUFFERSIZE, static_cast<long>(capacity) / 4 * 3);
}

std::optional<UniqueFd> CurlTask::newBodyStream() {
  UrlSessionDelegate* delegate = session_->delegate();
  if (delegate == nullptr) return std::nullopt;
  auto stream = delegate->needNewBodyStream(*this);
  if (!stream || !stream->valid()) return std::nullopt;
  // Read without blocking: an empty pipe pauses the transfer instead of the session's thread.
  int flags = ::fcntl(stream->get(), F_GETFL);
  if (flags < 0 || ::fcntl(stream->get(), F_SETFL, flags | O_NONBLOCK) != 0) return std::nullopt;
  return stream;
}

void CurlTask::complete(std::optional<UrlError> error) {
  if (state_.exchange(TaskState::completed) == TaskState::completed) return;
  auto self = shared_from_this();
  transfer_.reset();
  session_->taskEnded(self);
  if (isDataTask_) {
    // Released once it has run, with everything it holds.
    auto completion = std::move(completion_);
    completion_ = nullptr;
    auto response = this->response();
    std::optional<std::string> body;
    if (response || !body_.empty()) body = std::move(body_);
    completion(std::move(body), std::move(response), std::move(error));
  } else if (UrlSessionDelegate* delegate = session_->delegate()) {
    delegate->didCompleteWithError(*this, error);
  }
}

void CurlTask::transferEnded(CURLcode result) {
  Transfer& transfer = *transfer_;
  curl_off_t uploaded = 0;
  if (curl().easyGetinfo(transfer.easy(), CURLINFO_SIZE_UPLOAD_T, &uploaded) == CURLE_OK) reportSent(uploaded);
  if (transfer.failure) return complete(std::move(transfer.failure));
  if (result != CURLE_OK) {
    long osErrno = 0;
    curl().easyGetinfo(transfer.easy(), CURLINFO_OS_ERRNO, &osErrno);
    FailureSite site{transfer.target.url,  transfer.target.hostPort,
                     transfer.target.host, osErrno,
                     transfer.errorBuffer, !transfer.headComplete && transfer.headBytesReceived > 0};
    return complete(describeCurlFailure(result, site));
  }
  if (transfer.redirectLocation) {
    auto finished = std::move(transfer_);
    return followRedirect(*finished);
  }
  complete(std::nullopt);
}

void CurlTask::followRedirect(const Transfer& finished) {
  if (++redirects_ > kMaximumRedirects) return complete(tooManyRedirectsError(request_.url.text(), kMaximumRedirects));
  auto next = fetchTarget(*finished.redirectLocation, &finished.target);
  if (auto* error = std::get_if<UrlError>(&next)) return complete(std::move(*error));
  auto& target = std::get<FetchTarget>(next);

  long status = finished.redirectStatus;
  std::string& method = request_.httpMethod;
  bool becomesGet = ((status == 301 || status == 302) && method == "POST") || (status == 303 && method != "HEAD");
  if (becomesGet) {
    method = "GET";
    request_.httpBody.reset();
    source_ = BodySource::request;
    for (auto name : {"Content-Type", "Content-Length", "Content-Encoding", "Content-Language", "Content-Location"}) {
      removeField(request_.headerFields, name);
    }
  }
  // Credentials of the script's go to the origin it named, not to one a redirect names (scheme, host
  // or port differing): every field the trace would hide as one (namesCredential: Authorization,
  // Cookie, an API key's field...). Other fields stay, as a browser's fetch keeps them.
  std::vector<std::string> dropped;
  if (target.origin != finished.target.origin) {
    std::erase_if(request_.headerFields, [&dropped](const auto& field) {
      if (!namesCredential(field.first)) return false;
      dropped.push_back(field.first);
      return true;
    });
  }
  if (request_.redirectObserver) request_.redirectObserver(UrlRedirect{status, target.url, method, std::move(dropped)});
  startHop(std::move(target));
}

std::optional<Clock::time_point> CurlTask::deadline() const {
  if (waitUntil_) return waitUntil_;
  if (!transfer_) return std::nullopt;
  std::optional<Clock::time_point> earliest;
  if (idleLimit_ > 0) earliest = lastActivity_ + secondsToDuration(idleLimit_);
  if (resourceLimit_ > 0) {
    auto whole = startedAt_ + secondsToDuration(resourceLimit_);
    if (!earliest || whole < *earliest) earliest = whole;
  }
  return earliest;
}

void CurlTask::failOnDeadline(Clock::time_point now) {
  if (waitUntil_) {
    waitUntil_.reset();
    return send();
  }
  std::string url = currentUrl();
  if (resourceLimit_ > 0 && now >= startedAt_ + secondsToDuration(resourceLimit_)) {
    return complete(resourceTimeoutError(url, resourceLimit_));
  }
  complete(idleTimeoutError(url, idleLimit_));
}

void CurlTask::reportSent(curl_off_t uploaded) {
  Transfer& transfer = *transfer_;
  if (uploaded < transfer.reportedSent) transfer.reportedSent = 0;  // the body is being sent again
  if (isDataTask_ || uploaded <= transfer.reportedSent) return;
  curl_off_t sinceLast = uploaded - transfer.reportedSent;
  transfer.reportedSent = uploaded;
  if (UrlSessionDelegate* delegate = session_->delegate()) {
    delegate->didSendBodyData(*this, sinceLast, uploaded, transfer.announced);
  }
}

size_t CurlTask::onHeader(char* data, size_t size, size_t count, void* user) {
  auto* task = static_cast<CurlTask*>(user);
  Transfer& transfer = *task->transfer_;
  size_t length = size * count;
  task->touch();
  if (transfer.headComplete) return length;  // trailers
  transfer.headBytesReceived += static_cast<std::int64_t>(length);
  if (transfer.headBytesReceived > kMaximumHeadBytes) return task->abortReceiving(headTooLargeError(kMaximumHeadBytes));
  std::string_view line(data, length);
  while (!line.empty() && (line.back() == '\r' || line.back() == '\n')) line.remove_suffix(1);

  if (line.empty()) {
    long status = 0;
    curl().easyGetinfo(transfer.easy(), CURLINFO_RESPONSE_CODE, &status);
    if (status < 200) {  // an interim response; the final one follows
      transfer.head.headerFields.clear();
      return length;
    }
    transfer.headComplete = true;
    transfer.head.statusCode = status;
    transfer.head.url = transfer.target.url;
    if (isRedirectStatus(status)) {
      for (const auto& [name, value] : transfer.head.headerFields) {
        if (equalsIgnoringCase(name, "Location")) {
          transfer.redirectStatus = status;
          transfer.redirectLocation = value;
          return length;
        }
      }
    }
    MutexLock guard(task->responseLock_);
    task->response_ = transfer.head;
    return length;
  }
  if (line.starts_with("HTTP/")) {
    transfer.head.headerFields.clear();
    return length;
  }
  auto colon = line.find(':');
  if (colon == std::string_view::npos) return length;
  std::string_view name = line.substr(0, colon), value = line.substr(colon + 1);
  while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.remove_prefix(1);
  while (!value.empty() && (value.back() == ' ' || value.back() == '\t')) value.remove_suffix(1);
  transfer.head.headerFields.emplace_back(std::string(name), std::string(value));
  return length;
}

size_t CurlTask::onWrite(char* data, size_t size, size_t count, void* user) {
  auto* task = static_cast<CurlTask*>(user);
  size_t length = size * count;
  task->touch();
  Transfer& transfer = *task->transfer_;
  transfer.bodyBytesReceived += static_cast<std::int64_t>(length);
  if (transfer.bodyBytesReceived > kMaximumBodyBytes) return task->abortReceiving(bodyTooLargeError(kMaximumBodyBytes));
  if (transfer.redirectLocation) return length;  // the body of a redirect is not the reply
  if (task->isDataTask_) {
    task->body_.append(data, length);
  } else if (UrlSessionDelegate* delegate = task->session_->delegate()) {
    delegate->didReceiveData(*task, std::string_view(data, length));
  }
  return length;
}

size_t CurlTask::abortReceiving(UrlError error) {
  transfer_->failure = std::move(error);
  body_.clear();
  body_.shrink_to_fit();
  MutexLock guard(responseLock_);
  response_.reset();
  return 0;  // fewer bytes taken than given: libcurl ends the transfer
}

size_t CurlTask::onRead(char* buffer, size_t size, size_t count, void* user) {
  auto* task = static_cast<CurlTask*>(user);
  Transfer& transfer = *task->transfer_;
  size_t capacity = size * count;
  if (transfer.announced >= 0) {
    std::int64_t left = transfer.announced - transfer.bodyRead;
    if (left <= 0) return 0;  // a longer body is cut at its announced length
    capacity = std::min<size_t>(capacity, static_cast<size_t>(left));
  }
  for (;;) {
    ssize_t got = ::read(transfer.body.get(), buffer, capacity);
    if (got > 0) {
      transfer.bodyRead += got;
      task->touch();
      return static_cast<size_t>(got);
    }
    if (got == 0) {
      if (transfer.announced < 0 || transfer.bodyRead >= transfer.announced) return 0;
      transfer.failure = bodyStreamShortError(transfer.target.url, transfer.bodyRead, transfer.announced);
      return CURL_READFUNC_ABORT;
    }
    if (errno == EINTR) continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK) {
      transfer.paused = true;
      return CURL_READFUNC_PAUSE;
    }
    transfer.failure = bodyStreamReadError(transfer.target.url, errno);
    return CURL_READFUNC_ABORT;
  }
}

// libcurl rewinds a body it must send again on the same hop (a reused connection that turned out
// dead, an authentication round): the stream is asked for anew.
int CurlTask::onSeek(void* user, curl_off_t offset, int origin) {
  auto* task = static_cast<CurlTask*>(user);
  Transfer& transfer = *task->transfer_;
  if (origin != SEEK_SET || offset != 0) return CURL_SEEKFUNC_CANTSEEK;
  auto stream = task->newBodyStream();
  if (!stream) {
    transfer.failure = noBodyStreamError(transfer.target.url);
    return CURL_SEEKFUNC_FAIL;
  }
  transfer.body = std::move(*stream);
  transfer.bodyRead = 0;
  transfer.paused = false;
  return CURL_SEEKFUNC_OK;
}

int CurlTask::onProgress(void* user, curl_off_t, curl_off_t downloaded, curl_off_t, curl_off_t uploaded) {
  auto* task = static_cast<CurlTask*>(user);
  Transfer& transfer = *task->transfer_;
  if (uploaded != transfer.lastUploaded || downloaded != transfer.lastDownloaded) {
    transfer.lastUploaded = uploaded;
    transfer.lastDownloaded = downloaded;
    task->touch();
  }
  task->reportSent(uploaded);
  return 0;
}

}  // namespace
}  // namespace curl_adapter

std::shared_ptr<UrlSession> UrlSession::shared() {
  // Never destroyed: its thread may still be running while the process exits.
  static auto* const session = new std::shared_ptr<curl_adapter::CurlSession>(
      std::make_shared<curl_adapter::CurlSession>(SessionConfiguration{}, nullptr, true));
  return *session;
}

void prepareUrlLoading() { UrlSession::shared(); }

std::shared_ptr<UrlSession> UrlSession::create(const SessionConfiguration& configuration,
                                               std::shared_ptr<UrlSessionDelegate> delegate) {
  return std::make_shared<curl_adapter::CurlSession>(configuration, std::move(delegate), false);
}

}  // namespace tessary
