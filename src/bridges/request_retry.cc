/*
 * Decides whether a finished request is sent again and how long to wait before that. The option
 * readers turn a script's options into a checked number or a refusal sentence. After an attempt,
 * RetryBudget::nextDelay puts the outcome to mayPassOnRetry, then gets the wait from
 * retryDelaySeconds, and counts a retry as used only if there is a wait. Nothing here sleeps or
 * sends: the caller applies the seconds. Clock and jitter are parameters of retryDelaySeconds, so
 * equal inputs give equal waits.
 */
#include "bridges/request_retry.h"

#include <time.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <random>

#include "base/ascii_case.h"

namespace tessary {

namespace {

// The seconds a Retry-After value asks for from `now`: "120", or an HTTP date; none when it is
// neither. A date in the past asks for none.
std::optional<double> retryAfterSeconds(std::string_view value, std::chrono::system_clock::time_point now) {
  while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.remove_prefix(1);
  while (!value.empty() && (value.back() == ' ' || value.back() == '\t')) value.remove_suffix(1);
  // all_of is true for an empty range, so without this line an empty value would count as digits,
  // fail in from_chars and come out as 1e18 instead of none.
  if (value.empty()) return std::nullopt;
  if (std::all_of(value.begin(), value.end(), [](char c) { return c >= '0' && c <= '9'; })) {
    // With digits only, overflow is the one way from_chars can fail. The 1e18 is far above
    // kLongestRetryAfterSeconds, so the caller treats it as too long and not as unreadable.
    long long seconds = 0;
    auto [end, failed] = std::from_chars(value.data(), value.data() + value.size(), seconds);
    return failed == std::errc() ? static_cast<double>(seconds) : 1e18;  // too many digits: too long
  }
  // strptime needs a terminated string, which a string_view does not promise.
  const std::string text(value);
  tm parsed{};
  const char* end = strptime(text.c_str(), "%a, %d %b %Y %H:%M:%S GMT", &parsed);
  // strptime stops at the first character it did not use, so text left over after "GMT" makes the
  // value unreadable.
  if (end == nullptr || *end != '\0') return std::nullopt;
  // timegm reads the fields as UTC; mktime would shift them by the machine's time zone.
  const auto at = std::chrono::system_clock::from_time_t(timegm(&parsed));
  return std::max(0.0, std::chrono::duration<double>(at - now).count());
}

// The option `key`: a whole number from 0 to kMostRetries, 0 when absent or undefined; the
// refusal's sentence otherwise.
std::variant<int, std::string> countOption(const std::optional<JsValue>& options, std::string_view key,
                                           std::string_view refusalStart) {
  if (!options || !options->isObject()) return 0;
  const auto properties = options->toDictionary();
  if (!properties) return 0;
  for (const auto& [name, value] : *properties) {
    if (name != key || value.isUndefined()) continue;
    // A value of another type becomes -1 and fails the range check below, so the text "3" is
    // refused and not converted.
    const double number = value.isNumber() ? value.numberValue() : -1;
    // The range is tested in the negated form because comparisons with NaN are false, which
    // refuses NaN too. It also keeps the cast to int within range; trunc then refuses values such
    // as 2.5.
    if (!(number >= 0 && number <= kMostRetries) || std::trunc(number) != number) {
      return std::string(refusalStart) + ": " + std::string(key) + " must be a whole number from 0 to " +
             std::to_string(kMostRetries) + ".";
    }
    return static_cast<int>(number);
  }
  return 0;
}

}  // namespace

std::variant<int, std::string> retriesOption(const std::optional<JsValue>& options, std::string_view refusalStart) {
  return countOption(options, "retries", refusalStart);
}

std::variant<Backoff, std::string> backoffOption(const std::optional<JsValue>& options, std::string_view refusalStart) {
  std::variant<int, std::string> retry = countOption(options, "backoff", refusalStart);
  if (auto* refusal = std::get_if<std::string>(&retry)) return std::move(*refusal);
  const int number = std::get<int>(retry);
  if (number == 0) return Backoff{};
  // Without a response retryDelaySeconds has no path to none, so the result can be dereferenced.
  // For `backoff: 3` the ceiling is 0.5 * 4 = 2 seconds and the wait lies between 1 and 2.
  return Backoff{number, *retryDelaySeconds(number, std::nullopt, std::chrono::system_clock::now(), randomJitter())};
}

double randomJitter() {
  // One generator for each thread, so completions on different threads share no state and need no
  // lock.
  thread_local std::mt19937 random{std::random_device{}()};
  return std::uniform_real_distribution<double>(0.0, 1.0)(random);
}

bool mayPassOnRetry(const std::optional<UrlError>& error, const std::optional<HttpResponse>& response) {
  // An error decides alone: a cancelled request is not repeated even if a response with status 503
  // came with it.
  if (error) {
    switch (error->code) {
      case UrlErrorCode::cannotConnect:
      case UrlErrorCode::timedOut:
      case UrlErrorCode::connectionLost:
      case UrlErrorCode::badServerResponse:
        return true;
      default:
        return false;
    }
  }
  if (!response) return false;
  const std::int64_t status = response->statusCode;
  return status == 408 || status == 429 || status == 500 || status == 502 || status == 503 || status == 504;
}

std::optional<double> retryDelaySeconds(int retry, const std::optional<HttpResponse>& response,
                                        std::chrono::system_clock::time_point now, double jitter) {
  if (response) {
    // The first Retry-After field settles it; a later one of the same name is not read.
    for (const auto& [name, value] : response->headerFields) {
      if (!equalsIgnoringCase(name, "Retry-After")) continue;
      const std::optional<double> asked = retryAfterSeconds(value, now);
      if (!asked) break;  // unreadable: as if it were not there
      if (*asked > kLongestRetryAfterSeconds) return std::nullopt;
      return *asked;
    }
  }
  // Retry 4 gives 0.5 * 8 = 4 seconds, retry 5 reaches 8, and retry 6 would give 16 but is cut to
  // 8. A jitter of 0.5 then takes three quarters, so retry 4 waits 3 seconds.
  const double ceiling =
      std::min(kLongestBackoffSeconds, kFirstBackoffSeconds * std::pow(2.0, std::clamp(retry, 1, 30) - 1));
  return ceiling * (0.5 + 0.5 * std::clamp(jitter, 0.0, 1.0));
}

std::optional<double> RetryBudget::nextDelay(const FinishOnceBox& finishOnce, const std::optional<UrlError>& error,
                                             const std::optional<HttpResponse>& response) {
  if (used_ >= retries_ || finishOnce.isFinished() || !mayPassOnRetry(error, response)) return std::nullopt;
  const std::optional<double> delay =
      retryDelaySeconds(used_ + 1, response, std::chrono::system_clock::now(), randomJitter());
  // A Retry-After that is too long gives no delay and uses up no retry. After a granted one,
  // attempt() already names the attempt to come.
  if (delay) ++used_;
  return delay;
}

}  // namespace tessary
