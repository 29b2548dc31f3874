#include "bridges/http_request_bridge.h"

#include <memory>
#include <utility>

#include "bridges/bridge_conventions.h"
#include "bridges/request_trace.h"
#include "platform/url_loading.h"

namespace tessary {

namespace {

constexpr double kRequestTimeoutSeconds = 30.0;  // the longest wait for further data
constexpr std::string_view kDefaultMethod = "GET";

enum Argument : std::size_t { kUrl, kMethod, kHeaders, kBody, kCallback };

// One call of nativeHTTPRequest(url, method, headers, body, callback). Runs on the thread that runs
// the script; the reply comes later on a thread of the shared session.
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

  const RequestTrace trace(state);
  trace.observeRedirects(request);
  trace.traceRequest(request, request.httpBody ? static_cast<std::int64_t>(request.httpBody->size()) : 0);

  // The completion holds the callback, and with it the context, until it has run; its pending reply
  // tells the run that a reply is still to come.
  auto task = UrlSession::shared()->dataTask(
      std::move(request), [finishOnce = state.finishOnce, settings = state.settingsMask, callback = *callback,
                           pending = PendingReply::take(state), requestUrl = *url,
                           trace](std::optional<std::string> body, std::optional<HttpResponse> response,
                                  std::optional<UrlError> error) mutable {
        if (!finishOnce->isFinished()) {
          trace.traceResponse(response, body ? std::string_view(*body) : std::string_view(), error);
        }
        deliverReplyUnlessFinished(
            *finishOnce, callback,
            BridgeReply::fromOutcome(error, response, body ? std::string_view(*body) : std::string_view(), requestUrl),
            *settings);
        pending.release();
      });
  state.activeTasks->addTask(task);
  task->resume();
}

}  // namespace

void installHttpRequestBridge(JsContext& context, const RunState& state) {
  // Bound to the run state only: holding no engine value, it keeps no context alive.
  context.setGlobal("nativeHTTPRequest",
                    NativeFunction([state](const JsArguments& arguments) { sendRequest(arguments, state); }));
}

}  // namespace tessary
