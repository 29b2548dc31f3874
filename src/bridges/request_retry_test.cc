/*
 * Checks the retry decisions as plain calls, without a network or a real wait. The waits are
 * compared exactly because the tests pass in the time and the jitter. RetryBudget reads the clock
 * and draws its own jitter, so its test looks only at whether a delay is granted.
 */
#include "bridges/request_retry.h"

#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

namespace tessary {
namespace {

// Builds a response with only the status and the fields set, the two parts the retry rules read.
HttpResponse answer(std::int64_t status, HeaderFields fields = {}) {
  HttpResponse response;
  response.statusCode = status;
  response.headerFields = std::move(fields);
  return response;
}

TEST(RequestRetry, OnlyFailuresThatMayPassAreTriedAgain) {
  for (UrlErrorCode code : {UrlErrorCode::cannotConnect, UrlErrorCode::timedOut, UrlErrorCode::connectionLost,
                            UrlErrorCode::badServerResponse}) {
    EXPECT_TRUE(mayPassOnRetry(UrlError{code, "x"}, std::nullopt)) << static_cast<int>(code);
  }
  for (UrlErrorCode code : {UrlErrorCode::cancelled, UrlErrorCode::badUrl, UrlErrorCode::secureConnectionFailed,
                            UrlErrorCode::fileChanged, UrlErrorCode::responseTooLarge, UrlErrorCode::invalidRequest}) {
    EXPECT_FALSE(mayPassOnRetry(UrlError{code, "x"}, std::nullopt)) << static_cast<int>(code);
  }
  // The lists include near neighbours such as 501 and 507, so a rule that took in the whole 5xx
  // range would fail.
  for (std::int64_t status : {408, 429, 500, 502, 503, 504}) EXPECT_TRUE(mayPassOnRetry(std::nullopt, answer(status)));
  for (std::int64_t status : {200, 204, 400, 401, 403, 404, 409, 413, 501, 507}) {
    EXPECT_FALSE(mayPassOnRetry(std::nullopt, answer(status))) << status;
  }
}

// Backoff doubles from half a second up to eight, the jitter taking from its second half; a
// Retry-After in seconds or as a date wins, and one longer than a minute is not waited for.
TEST(RequestRetry, WaitsTheBackoffOrWhatRetryAfterAsks) {
  // A fixed time makes the date cases exact: 08:50:07 is 30 seconds later, and 08:00:00 is past
  // and gives 0.
  const auto now = std::chrono::system_clock::from_time_t(784111777);  // Sun, 06 Nov 1994 08:49:37 GMT
  struct Case {
    int retry;
    std::optional<HttpResponse> response;
    double jitter;
    std::optional<double> seconds;
  };
  // Retry 4 with jitter 0.5 waits 4 * 0.75 = 3 seconds. "61" is one second over the limit and
  // gives none, while "soon" cannot be read and falls back to the backoff of 0.5.
  const std::vector<Case> cases = {
      {1, std::nullopt, 1.0, 0.5},
      {1, std::nullopt, 0.0, 0.25},
      {2, answer(503), 1.0, 1.0},
      {4, std::nullopt, 0.5, 3.0},
      {5, std::nullopt, 1.0, 8.0},
      {30, std::nullopt, 1.0, 8.0},
      {1, answer(429, {{"retry-after", "3"}}), 0.0, 3.0},
      {3, answer(503, {{"Retry-After", " 0 "}}), 1.0, 0.0},
      {1, answer(503, {{"Retry-After", "Sun, 06 Nov 1994 08:50:07 GMT"}}), 1.0, 30.0},
      {1, answer(503, {{"Retry-After", "Sun, 06 Nov 1994 08:00:00 GMT"}}), 1.0, 0.0},
      {1, answer(503, {{"Retry-After", "61"}}), 1.0, std::nullopt},
      {1, answer(503, {{"Retry-After", "99999999999999999999999"}}), 1.0, std::nullopt},
      {1, answer(503, {{"Retry-After", "soon"}}), 1.0, 0.5},
  };
  for (const Case& c : cases) {
    const std::optional<double> seconds = retryDelaySeconds(c.retry, c.response, now, c.jitter);
    // Presence is compared first, so an unexpected none fails here and is not skipped by the `if`
    // below.
    ASSERT_EQ(seconds.has_value(), c.seconds.has_value()) << c.retry;
    if (seconds) {
      EXPECT_DOUBLE_EQ(*seconds, *c.seconds) << c.retry;
    }
  }
}

TEST(RequestRetry, ABudgetEndsWithItsRetriesOrWithTheRun) {
  FinishOnceBox finishOnce;
  const UrlError lost{UrlErrorCode::connectionLost, "lost"};
  RetryBudget budget(2);
  // Two retries make three attempts, as the first sending is not a retry.
  EXPECT_EQ(budget.attempts(), 3);
  // The refused 404 must not use up a retry: both retries are still granted below, and only the
  // third request for one fails.
  EXPECT_FALSE(budget.nextDelay(finishOnce, std::nullopt, answer(404)));
  EXPECT_TRUE(budget.nextDelay(finishOnce, lost, std::nullopt));
  EXPECT_EQ(budget.attempt(), 2);
  EXPECT_TRUE(budget.nextDelay(finishOnce, std::nullopt, answer(503)));
  EXPECT_FALSE(budget.nextDelay(finishOnce, lost, std::nullopt)) << "a third retry";

  // This budget has all five retries left and the error is one granted above, so only the finished
  // run can explain the refusal.
  RetryBudget settled(5);
  ASSERT_TRUE(finishOnce.tryFinish());
  EXPECT_FALSE(settled.nextDelay(finishOnce, lost, std::nullopt));
}

}  // namespace
}  // namespace tessary
