// SSH file transfer on libcurl's SFTP (libssh2): one easy handle in a multi handle of its own, on a
// thread of its own, so that cancelling wakes the poll at once and the timeouts are ours.

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdlib>
#include <system_error>
#include <thread>
#include <utility>

#include <tessary/base/mutex.h>
#include "platform/ssh_file_transfer_internal.h"
#include "platform/url_loading_curl_internal.h"

namespace tessary {

namespace curl_adapter {
namespace {

using Clock = std::chrono::steady_clock;

constexpr char kTransferThreadName[] = "sshTransfer";
// libcurl hands SFTP writes of up to this many bytes to libssh2, which pipelines them in packets
// of its own; its default of 64 KiB leaves the link idle between reads of the pipe (a third slower
// over loopback), and the body's pipe gives at most 256 KiB a read (see bench/README.md).
constexpr long kUploadBufferBytes = 512 * 1024;
// How long one poll may sleep before the deadlines are looked at again.
constexpr auto kLongestPoll = std::chrono::seconds(1);

Clock::duration secondsToDuration(double seconds) {
  return std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds));
}

bool sftpSupported() {
  const curl_version_info_data* version = curl().versionInfo(CURLVERSION_NOW);
  if (version == nullptr || version->protocols == nullptr) return false;
  for (const char* const* protocol = version->protocols; *protocol != nullptr; ++protocol) {
    if (std::string_view(*protocol) == "sftp") return true;
  }
  return false;
}

class CurlSshTransfer final : public SshTransfer, public std::enable_shared_from_this<CurlSshTransfer> {
 public:
  CurlSshTransfer(SshRequest request, SshTarget target, std::optional<UniqueFd> body, Progress progress,
                  Completion completion)
      : request_(std::move(request)),
        target_(std::move(target)),
        body_(body ? std::move(*body) : UniqueFd()),
        progress_(std::move(progress)),
        completion_(std::move(completion)) {}
  ~CurlSshTransfer() override {
    if (easy_ != nullptr) curl().easyCleanup(easy_);
    for (curl_slist* list : {quote_, postQuote_}) {
      if (list != nullptr) curl().slistFreeAll(list);
    }
  }
  CurlSshTransfer(const CurlSshTransfer&) = delete;
  CurlSshTransfer& operator=(const CurlSshTransfer&) = delete;

  // Makes the handles; the error that ends the operation at once, when one does.
  std::optional<UrlError> prepare();
  void run();

  void cancel() override {
    cancelled_.store(true);
    MutexLock guard(multiLock_);
    if (multi_ != nullptr) curl().multiWakeup(multi_);
  }

  void completeNow(SshOutcome outcome) { completion_(outcome); }

 private:
  bool appendCommand(curl_slist*& list, const std::string& command) {
    curl_slist* extended = curl().slistAppend(list, command.c_str());
    if (extended == nullptr) return false;
    list = extended;
    return true;
  }
  std::optional<UrlError> configureOperation();
  SshOutcome outcomeOf(CURLcode result);
  void waitForActivity(Clock::duration limit);
  void touch() { lastActivity_ = Clock::now(); }

  static int onHostKey(CURL*, const curl_khkey* known, const curl_khkey* found, curl_khmatch match, void* user);
  static size_t onRead(char* buffer, size_t size, size_t count, void* user);
  static size_t onWrite(char*, size_t size, size_t count, void*) { return size * count; }
  static int onProgress(void* user, curl_off_t, curl_off_t downloaded, curl_off_t, curl_off_t uploaded);

  const SshRequest request_;
  const SshTarget target_;
  UniqueFd body_;
  const Progress progress_;
  const Completion completion_;
  std::atomic<bool> cancelled_{false};

  Mutex multiLock_;  // guards the multi_ pointer for cancel's wake-up, against its cleanup
  CURLM* multi_ TESSARY_GUARDED_BY(multiLock_) = nullptr;

  // The transfer's thread only, once prepared.
  CURL* easy_ = nullptr;
  curl_slist* quote_ = nullptr;
  curl_slist* postQuote_ = nullptr;
  char errorBuffer_[CURL_ERROR_SIZE] = {};
  std::optional<SeenHostKey> seenKey_;
  std::optional<UrlError> bodyFailure_;
  std::int64_t bodyRead_ = 0;
  bool paused_ = false;
  curl_off_t lastUploaded_ = 0;
  curl_off_t lastDownloaded_ = 0;
  std::int64_t reportedSent_ = 0;
  Clock::time_point startedAt_;
  Clock::time_point lastActivity_;
};

std::optional<UrlError> CurlSshTransfer::prepare() {
  const SshLogin& login = request_.login;
  // Reading the host key ends before logging in: it needs no agent.
  if (login.privateKeyFile.empty() && login.password.empty() && request_.operation != SshOperation::hostKey) {
    const char* agent = std::getenv("SSH_AUTH_SOCK");
    if (agent == nullptr || *agent == '\0') return noAgentError(target_.hostPort);
  }
  if (request_.operation == SshOperation::upload && !body_.valid()) return sshBodyReadError(target_.url, EBADF);
  if (body_.valid()) {
    // Read without blocking: an empty pipe pauses the transfer, never the thread.
    int flags = ::fcntl(body_.get(), F_GETFL);
    if (flags < 0 || ::fcntl(body_.get(), F_SETFL, flags | O_NONBLOCK) != 0)
      return sshBodyReadError(target_.url, errno);
  }
  easy_ = curl().easyInit();
  CURLM* multi = curl().multiInit();
  {
    MutexLock guard(multiLock_);
    multi_ = multi;
  }
  if (easy_ == nullptr || multi == nullptr) return transferNotStartedError(target_.url);
  return configureOperation();
}

// Every option an operation gets, each set here and nowhere else.
std::optional<UrlError> CurlSshTransfer::configureOperation() {
  CURL* easy = easy_;
  const auto& api = curl();
  const bool sendsCommandsAlone = request_.operation == SshOperation::rename ||
                                  request_.operation == SshOperation::remove ||
                                  request_.operation == SshOperation::makeDirectory;
  api.easySetopt(easy, CURLOPT_URL, (sendsCommandsAlone ? target_.serverUrl : target_.url).c_str());
  api.easySetopt(easy, CURLOPT_ERRORBUFFER, errorBuffer_);
  api.easySetopt(easy, CURLOPT_NOSIGNAL, 1L);
  api.easySetopt(easy, CURLOPT_PROTOCOLS_STR, "sftp");
  api.easySetopt(easy, CURLOPT_WRITEFUNCTION, &CurlSshTransfer::onWrite);
  api.easySetopt(easy, CURLOPT_NOPROGRESS, 0L);
  api.easySetopt(easy, CURLOPT_XFERINFOFUNCTION, &CurlSshTransfer::onProgress);
  api.easySetopt(easy, CURLOPT_XFERINFODATA, this);

  // The host key: the pin, or the known_hosts file through our callback, which accepts a key the
  // file holds and nothing else, and never asks libcurl to write the file. Without either libcurl
  // would take any key, so one of them is always set.
  if (!request_.hostKey.sha256Pin.empty()) {
    std::string_view pin = request_.hostKey.sha256Pin;
    if (pin.starts_with("SHA256:")) pin.remove_prefix(7);
    api.easySetopt(easy, CURLOPT_SSH_HOST_PUBLIC_KEY_SHA256, std::string(pin).c_str());
  } else {
    api.easySetopt(easy, CURLOPT_SSH_KNOWNHOSTS, request_.hostKey.knownHostsFile.c_str());
    api.easySetopt(easy, CURLOPT_SSH_KEYFUNCTION, &CurlSshTransfer::onHostKey);
    api.easySetopt(easy, CURLOPT_SSH_KEYDATA, this);
  }

  const SshLogin& login = request_.login;
  // Without a name of its own, the URL's (sftp://name@host/) is used.
  if (!login.username.empty()) api.easySetopt(easy, CURLOPT_USERNAME, login.username.c_str());
  long authTypes = 0;
  if (!login.privateKeyFile.empty()) {
    authTypes |= CURLSSH_AUTH_PUBLICKEY;
    api.easySetopt(easy, CURLOPT_SSH_PRIVATE_KEYFILE, login.privateKeyFile.c_str());
    // libssh2 derives the public key from the private one when no file of it is named.
    api.easySetopt(easy, CURLOPT_SSH_PUBLIC_KEYFILE, "");
    if (!login.privateKeyPassphrase.empty())
      api.easySetopt(easy, CURLOPT_KEYPASSWD, login.privateKeyPassphrase.c_str());
  }
  if (!login.password.empty()) {
    authTypes |= CURLSSH_AUTH_PASSWORD | CURLSSH_AUTH_KEYBOARD;
    api.easySetopt(easy, CURLOPT_PASSWORD, login.password.c_str());
  }
  if (authTypes == 0) authTypes = CURLSSH_AUTH_AGENT;
  api.easySetopt(easy, CURLOPT_SSH_AUTH_TYPES, authTypes);

  bool listed = true;
  switch (request_.operation) {
    case SshOperation::upload:
      api.easySetopt(easy, CURLOPT_UPLOAD, 1L);
      api.easySetopt(easy, CURLOPT_INFILESIZE_LARGE, static_cast<curl_off_t>(request_.bodyBytes));
      api.easySetopt(easy, CURLOPT_READFUNCTION, &CurlSshTransfer::onRead);
      api.easySetopt(easy, CURLOPT_READDATA, this);
      api.easySetopt(easy, CURLOPT_UPLOAD_BUFFERSIZE, kUploadBufferBytes);
      if (request_.append) api.easySetopt(easy, CURLOPT_APPEND, 1L);
      if (request_.createDirectories) {
        api.easySetopt(easy, CURLOPT_FTP_CREATE_MISSING_DIRS, static_cast<long>(CURLFTP_CREATE_DIR));
      }
      if (request_.permissions) {
        api.easySetopt(easy, CURLOPT_NEW_FILE_PERMS, static_cast<long>(*request_.permissions));
        // The server's umask applies to a new file, and an appended one keeps its mode: set it.
        char mode[16];
        std::snprintf(mode, sizeof mode, "%o", *request_.permissions & 07777);
        listed = appendCommand(postQuote_, "chmod " + std::string(mode) + " " + target_.commandPath);
        api.easySetopt(easy, CURLOPT_POSTQUOTE, postQuote_);
      }
      break;
    case SshOperation::size:
    case SshOperation::hostKey:
      api.easySetopt(easy, CURLOPT_NOBODY, 1L);
      break;
    case SshOperation::rename: {
      auto to = sshTarget(request_.renameTo);
      if (auto* error = std::get_if<UrlError>(&to)) return *error;
      if (std::get<SshTarget>(to).hostPort != target_.hostPort) return sshBadUrlError(request_.renameTo);
      listed = appendCommand(quote_, "rename " + target_.commandPath + " " + std::get<SshTarget>(to).commandPath);
      break;
    }
    case SshOperation::remove:
      listed = appendCommand(quote_, "rm " + target_.commandPath);
      break;
    case SshOperation::makeDirectory:
      listed = appendCommand(quote_, "mkdir " + target_.commandPath);
      break;
  }
  if (!listed) return transferNotStartedError(target_.url);
  if (sendsCommandsAlone) {
    api.easySetopt(easy, CURLOPT_NOBODY, 1L);
    api.easySetopt(easy, CURLOPT_QUOTE, quote_);
  }
  return std::nullopt;
}

void CurlSshTransfer::run() {
  CURLM* multi = nullptr;
  {
    MutexLock guard(multiLock_);
    multi = multi_;
  }
  startedAt_ = Clock::now();
  touch();
  std::optional<SshOutcome> outcome;
  if (curl().multiAddHandle(multi, easy_) != CURLM_OK)
    outcome = SshOutcome::failure(transferNotStartedError(target_.url));
  while (!outcome) {
    int active = 0;
    curl().multiPerform(multi, &active);
    int left = 0;
    while (CURLMsg* message = curl().multiInfoRead(multi, &left)) {
      if (message->msg == CURLMSG_DONE) outcome = outcomeOf(message->data.result);
    }
    if (outcome) break;
    const Clock::time_point now = Clock::now();
    if (cancelled_.load()) {
      outcome = SshOutcome::failure(sshCancelledError(target_.url));
      break;
    }
    const auto resourceDeadline = startedAt_ + secondsToDuration(request_.resourceTimeoutSeconds);
    const auto idleDeadline = lastActivity_ + secondsToDuration(request_.idleTimeoutSeconds);
    if (now >= resourceDeadline) {
      outcome = SshOutcome::failure(sshResourceTimeoutError(target_.url, request_.resourceTimeoutSeconds));
    } else if (now >= idleDeadline) {
      outcome = SshOutcome::failure(sshIdleTimeoutError(target_.url, request_.idleTimeoutSeconds));
    } else {
      waitForActivity(std::min({resourceDeadline - now, idleDeadline - now, Clock::duration(kLongestPoll)}));
    }
  }
  // Removal reports progress once more: none of it is ours any longer.
  curl().easySetopt(easy_, CURLOPT_NOPROGRESS, 1L);
  curl().multiRemoveHandle(multi, easy_);
  curl().easyCleanup(std::exchange(easy_, nullptr));
  body_.reset();
  {
    MutexLock guard(multiLock_);
    multi_ = nullptr;
  }
  curl().multiCleanup(multi);
  // A failure that a cancel caused (an aborted callback, a closed body) is the cancel.
  if (cancelled_.load() && outcome->error) outcome = SshOutcome::failure(sshCancelledError(target_.url));
  completion_(*outcome);
}

void CurlSshTransfer::waitForActivity(Clock::duration limit) {
  CURLM* multi = nullptr;
  {
    MutexLock guard(multiLock_);
    multi = multi_;
  }
  curl_waitfd extra{body_.get(), CURL_WAIT_POLLIN, 0};
  const bool waitsForBody = paused_ && body_.valid();
  auto milliseconds = std::chrono::ceil<std::chrono::milliseconds>(limit).count();
  int timeout = static_cast<int>(std::clamp<long long>(milliseconds, 0, INT_MAX));
  curl().multiPoll(multi, waitsForBody ? &extra : nullptr, waitsForBody ? 1 : 0, timeout, nullptr);
  if (!waitsForBody) return;
  // libcurl reports POLLIN only; a pipe whose writer has closed shows POLLHUP alone, so ask again.
  pollfd readable{body_.get(), POLLIN, 0};
  if (::poll(&readable, 1, 0) > 0 && readable.revents != 0) {
    paused_ = false;
    curl().easyPause(easy_, CURLPAUSE_CONT);
  }
}

SshOutcome CurlSshTransfer::outcomeOf(CURLcode result) {
  SshOutcome outcome;
  if (request_.operation == SshOperation::hostKey && seenKey_) {
    // The check rejected the key on purpose, to end before logging in.
    outcome.hostKey = seenKey_->key;
    return outcome;
  }
  if (bodyFailure_) {
    outcome.error = bodyFailure_;
    return outcome;
  }
  if (result != CURLE_OK) {
    long osErrno = 0;
    curl().easyGetinfo(easy_, CURLINFO_OS_ERRNO, &osErrno);
    SshFailureSite site{&request_, &target_, seenKey_, osErrno, errorBuffer_, lastUploaded_};
    outcome.error = describeSshFailure(result, site);
    if (seenKey_) outcome.hostKey = seenKey_->key;
    return outcome;
  }
  if (request_.operation == SshOperation::size) {
    curl_off_t size = -1;
    curl().easyGetinfo(easy_, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &size);
    if (size >= 0) outcome.size = size;
  }
  if (request_.operation == SshOperation::upload && bodyRead_ < request_.bodyBytes) {
    outcome.error = sshBodyShortError(target_.url, bodyRead_, request_.bodyBytes);
  }
  return outcome;
}

int CurlSshTransfer::onHostKey(CURL*, const curl_khkey*, const curl_khkey* found, curl_khmatch match, void* user) {
  auto* self = static_cast<CurlSshTransfer*>(user);
  SeenHostKey seen;
  if (found != nullptr && found->key != nullptr) {
    // libcurl hands the server's key raw, with its length.
    std::string_view blob(found->key, found->len);
    seen.key.type = keyBlobType(blob);
    seen.key.sha256 = keyBlobFingerprint(blob);
  }
  seen.key.known = match == CURLKHMATCH_OK;
  seen.mismatch = match == CURLKHMATCH_MISMATCH;
  self->seenKey_ = seen;
  if (self->request_.operation == SshOperation::hostKey) return CURLKHSTAT_REJECT;
  return seen.key.known ? CURLKHSTAT_FINE : CURLKHSTAT_REJECT;
}

size_t CurlSshTransfer::onRead(char* buffer, size_t size, size_t count, void* user) {
  auto* self = static_cast<CurlSshTransfer*>(user);
  std::int64_t left = self->request_.bodyBytes - self->bodyRead_;
  if (left <= 0) return 0;
  size_t capacity = std::min<size_t>(size * count, static_cast<size_t>(left));
  for (;;) {
    ssize_t got = ::read(self->body_.get(), buffer, capacity);
    if (got > 0) {
      self->bodyRead_ += got;
      self->touch();
      return static_cast<size_t>(got);
    }
    if (got == 0) {
      self->bodyFailure_ = sshBodyShortError(self->target_.url, self->bodyRead_, self->request_.bodyBytes);
      return CURL_READFUNC_ABORT;
    }
    if (errno == EINTR) continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK) {
      self->paused_ = true;
      return CURL_READFUNC_PAUSE;
    }
    self->bodyFailure_ = sshBodyReadError(self->target_.url, errno);
    return CURL_READFUNC_ABORT;
  }
}

int CurlSshTransfer::onProgress(void* user, curl_off_t, curl_off_t downloaded, curl_off_t, curl_off_t uploaded) {
  auto* self = static_cast<CurlSshTransfer*>(user);
  if (uploaded != self->lastUploaded_ || downloaded != self->lastDownloaded_) {
    self->lastUploaded_ = uploaded;
    self->lastDownloaded_ = downloaded;
    self->touch();
  }
  if (uploaded > self->reportedSent_ && self->progress_) {
    self->reportedSent_ = uploaded;
    self->progress_(uploaded);
  }
  return self->cancelled_.load() ? 1 : 0;
}

}  // namespace
}  // namespace curl_adapter

std::shared_ptr<SshTransfer> SshTransfer::start(SshRequest request, std::optional<UniqueFd> body, Progress progress,
                                                Completion completion) {
  using namespace curl_adapter;
  auto refuse = [&](UrlError error) -> std::shared_ptr<SshTransfer> {
    completion(SshOutcome::failure(std::move(error)));
    return nullptr;
  };
  if (const auto& failure = loadCurl()) return refuse(*failure);
  if (!sftpSupported()) return refuse(sshUnavailableError());
  auto target = sshTarget(request.url);
  if (auto* error = std::get_if<UrlError>(&target)) return refuse(std::move(*error));
  auto transfer = std::make_shared<CurlSshTransfer>(std::move(request), std::get<SshTarget>(std::move(target)),
                                                    std::move(body), std::move(progress), completion);
  if (auto error = transfer->prepare()) {
    transfer->completeNow(SshOutcome::failure(std::move(*error)));
    return nullptr;
  }
  try {
    std::thread([transfer] {
      pthread_setname_np(pthread_self(), kTransferThreadName);
      transfer->run();
    }).detach();
  } catch (const std::system_error&) {
    transfer->completeNow(SshOutcome::failure(transferNotStartedError(std::string_view("sftp"))));
    return nullptr;
  }
  return transfer;
}

}  // namespace tessary
