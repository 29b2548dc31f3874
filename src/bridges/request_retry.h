#pragma once

// A request tried again, when the script asks for it with the option `retries: N` of
// nativeHTTPRequest or nativeUploadFile: only the script knows which of its steps is safe to send
// twice (a PUT of a part, a HEAD, a DELETE), so nothing is ever repeated without it. What is tried
// again, and after how long, is decided here.

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "platform/js_engine.h"
#include "platform/url_loading.h"
#include "run/run_state.h"

namespace tessary {

inline constexpr int kMostRetries = 10;
// The longest Retry-After that is waited for; a server that asks for more is answered at once.
inline constexpr double kLongestRetryAfterSeconds = 60.0;
// The first retry waits up to this long, each next one twice as long, up to kLongestBackoffSeconds.
inline constexpr double kFirstBackoffSeconds = 0.5;
inline constexpr double kLongestBackoffSeconds = 8.0;

// The `retries` of a native's options object: 0 when the options or the key are absent or
// undefined; the refusal's sentence, starting with `refusalStart` ("Invalid upload option"), when
// its value is not a whole number from 0 to kMostRetries.
std::variant<int, std::string> retriesOption(const std::optional<JsValue>& options, std::string_view refusalStart);

// The `backoff: N` of a native's options: the call is first sent after the wait of retry number N
// when no Retry-After says otherwise (0, the default: at once), for a step that the script itself
// tries again, such as a tus chunk that asks for the server's offset first. The refusal's sentence
// as for retriesOption.
struct Backoff {
  int retry = 0;
  double seconds = 0;
};
std::variant<Backoff, std::string> backoffOption(const std::optional<JsValue>& options, std::string_view refusalStart);

// True for an outcome that may pass if the request is sent again: no connection, or one lost, a
// timeout, a malformed answer; or the status 408, 429, 500, 502, 503 or 504.
bool mayPassOnRetry(const std::optional<UrlError>& error, const std::optional<HttpResponse>& response);

// Seconds to wait before retry number `retry` (1 for the first). The response's Retry-After (a
// number of seconds or an HTTP date, read against `now`) when it has one; none when that is more
// than kLongestRetryAfterSeconds, so that the answer goes to the script instead. Otherwise
// exponential backoff, kFirstBackoffSeconds doubled for each retry after the first and at most
// kLongestBackoffSeconds, of which `jitter` (0 to 1) takes a random share from the second half, so
// that clients that failed together do not come back together.
std::optional<double> retryDelaySeconds(int retry, const std::optional<HttpResponse>& response,
                                        std::chrono::system_clock::time_point now, double jitter);

// A random share for retryDelaySeconds' jitter, from 0 to 1.
double randomJitter();

// The attempts of one native call that asked for retries. Used by one attempt at a time.
class RetryBudget {
 public:
  explicit RetryBudget(int retries) : retries_(retries) {}

  // The seconds to wait before the next attempt, after one that ended so; none when the outcome
  // goes to the script: it is not one that may pass, no retry is left, or the run has finished.
  std::optional<double> nextDelay(const FinishOnceBox& finishOnce, const std::optional<UrlError>& error,
                                  const std::optional<HttpResponse>& response);
  // The attempt that is to come (1 for the first), of attempts() in all.
  int attempt() const { return used_ + 1; }
  int attempts() const { return retries_ + 1; }

 private:
  int retries_;
  int used_ = 0;
};

}  // namespace tessary
