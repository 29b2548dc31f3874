#include "bridges/http_request_bridge.h"

#include <memory>
#include <string>
#include <utility>
#include <variant>

#include "bridges/bridge_conventions.h"
#include "bridges/request_retry.h"
#include "bridges/request_trace.h"
#include "platform/url_loading.h"

namespace tessary {

namespace {

constexpr double kRequestTimeoutSeconds = 30.0;  // the longest wait for further data
constexpr std::string_view kDefaultMethod = "GET";

enum Argument : std::size_t { kUrl, kMethod, kHeaders, kBody, kCallback, kOptions };

// One call's request and what its reply goes to, kept while its attempts run.
struct Exchange {
  UrlRequest request;
  RunState state;
  JsValue callback;
  PendingReply pending;  // released once the reply was handed over
  RetryBudget retries;
};

// One attempt of the exchange, after `delay` seconds; an outcome that may pass is sent again while
// retries are left, and any other is the script's reply. The completion holds the exchange, and
// with it the callback and the context, until the reply has run.
void sendAttempt(const std::shared_ptr<Exchange>& exchange, Backoff wait) {
  UrlRequest request = exchange->request;
  request.startDelay = wait.seconds;
  const RequestTrace trace(exchange->state);
  trace.observeRedirects(request);
  // A step the script sends again itself, with backoff: its wait is a retry's, before its request.
  if (wait.retry > 0) trace.traceRetry(wait.retry + 1, wait.seconds);
  trace.traceRequest(request, request.httpBody ? static_cast<std::int64_t>(request.httpBody->size()) : 0);
  auto task = UrlSession::shared()->dataTask(
      std::move(request), [exchange, trace](std::optional<std::string> body, std::optional<HttpResponse> response,
                                            std::optional<UrlError> error) {
        const FinishOnceBox& finishOnce = *exchange->state.finishOnce;
        if (!finishOnce.isFinished()) {
          trace.traceResponse(response, body ? std::string_view(*body) : std::string_view(), error);
        }
        if (std::optional<double> wait = exchange->retries.nextDelay(finishOnce, error, response)) {
          trace.traceRetry(exchange->retries.attempt(), *wait);
          return sendAttempt(exchange, Backoff{0, *wait});
        }
        deliverReplyUnlessFinished(
            finishOnce, exchange->callback,
            BridgeReply::fromOutcome(error, response, body ? std::string_view(*body) : std::string_view(),
                                     exchange->request.url),
            *exchange->state.settingsMask);
        exchange->pending.release();
      });
  exchange->state.activeTasks->addTask(task);
  task->resume();
}

// One call of nativeHTTPRequest(url, method, headers, body, callback[, options]). Runs on the
// thread that runs the script; the reply comes later on a thread of the shared session.
void sendRequest(const JsArguments& arguments, const RunState& state) {
  std::optional<JsValue> callback = argumentAt(arguments, kCallback);
  if (isAbsent(callback)) return;  // no request, and never a reply

  const std::string urlText = textArgument(arguments, kUrl);
  auto url = Url::parse(urlText);
  if (!url) return deliverReply(*callback, BridgeReply::invalidUrl(urlText), *state.settingsMask);

  UrlRequest request(*url, kRequestTimeoutSeconds);
  request.httpMethod = requestMethod(textArgument(arguments, kMethod), kDefaultMethod, callback->context());
  if (auto refused = applyHeaderFields(argumentAt(arguments, kHeaders), request)) {
    return deliverReply(*callback, *refused, *state.settingsMask);
  }
  if (auto body = argumentAt(arguments, kBody); body && body->isString()) {
    request.httpBody = body->toString().value_or(std::string());
  }
  const std::variant<int, std::string> retries =
      retriesOption(argumentAt(arguments, kOptions), "Invalid request option");
  if (const auto* refusal = std::get_if<std::string>(&retries)) {
    return deliverReply(*callback, BridgeReply::early(*refusal), *state.settingsMask);
  }

  const std::variant<Backoff, std::string> backoff =
      backoffOption(argumentAt(arguments, kOptions), "Invalid request option");
  if (const auto* refusal = std::get_if<std::string>(&backoff)) {
    return deliverReply(*callback, BridgeReply::early(*refusal), *state.settingsMask);
  }

  sendAttempt(std::make_shared<Exchange>(Exchange{std::move(request), state, *callback, PendingReply::take(state),
                                                  RetryBudget(std::get<int>(retries))}),
              std::get<Backoff>(backoff));
}

}  // namespace

void installHttpRequestBridge(JsContext& context, const RunState& state) {
  // Bound to the run state only: holding no engine value, it keeps no context alive.
  context.setGlobal("nativeHTTPRequest",
                    NativeFunction([state](const JsArguments& arguments) { sendRequest(arguments, state); }));
}

}  // namespace tessary
