#include "script_host/settlement.h"

#include <utility>

#include "base/utf8.h"
#include "script_host/exception_trace.h"

namespace tessary {

namespace {

constexpr std::string_view kRejectedWithoutReason = "Upload script rejected without a reason.";

bool isBlankCodePoint(char32_t c) {
  switch (c) {
    case 0x0009:
    case 0x000A:
    case 0x000B:
    case 0x000C:
    case 0x000D:  // controls counted as space
    case 0x0085:
    case 0x0020:
    case 0x00A0:
    case 0x1680:
    case 0x202F:
    case 0x205F:
    case 0x3000:  // Zs
    case 0x2028:  // Zl
    case 0x2029:  // Zp
      return true;
    default:
      return c >= 0x2000 && c <= 0x200A;  // Zs
  }
}

// The answer's type and its text: JSON for a string or an object, the plain conversion for the
// rest, the object's class when it has no JSON form. Its own exceptions are caught, so that the
// preview reports none.
constexpr std::string_view kAnswerPreviewFunction = R"((function (value) {
  var type = value === null ? "null" : typeof value;
  var preview = "";
  try {
    if (type === "string" || type === "object") preview = JSON.stringify(value);
    else if (type !== "undefined" && type !== "null") preview = String(value);
  } catch (e) {}
  if (typeof preview !== "string") preview = "";
  if (type === "object" && preview === "") {
    try { preview = Object.prototype.toString.call(value); } catch (e) {}
  }
  return type + "\n" + preview;
}))";

// The returned event for an answer that is not a URL: none stands for undefined.
void traceInvalidAnswer(const RunState& state, const std::optional<JsValue>& value) {
  if (!state.tracer) {
    return;
  }
  TraceEvent event{.event = kTraceReturned, .valueType = "undefined"};
  if (value) {
    JsContext context = value->context();
    std::optional<std::string> described;
    if (std::optional<JsValue> preview = context.evaluate(kAnswerPreviewFunction)) {
      if (std::optional<JsValue> text = preview->call({*value})) {
        described = text->toString();
      }
    }
    const std::size_t newline = described ? described->find('\n') : std::string::npos;
    if (newline != std::string::npos) {
      event.valueType = described->substr(0, newline);
      if (newline + 1 < described->size()) {
        event.preview = described->substr(newline + 1);  // the redaction masks it, then cuts it
      }
    }
  }
  state.trace(std::move(event));
}

void finishWithInvalidAnswer(const RunState& state, const std::optional<JsValue>& value) {
  traceInvalidAnswer(state, value);
  finishRun(state, WorkerOutput::failure(ErrorKind::invalidReturnValue));
}

}  // namespace

bool isBlankText(std::string_view text) {
  // The engine's text is always well-formed; an ill-formed sequence would decode to U+FFFD, which
  // is not blank.
  std::size_t position = 0;
  while (position < text.size()) {
    const Utf8Step step = decodeUtf8Step(text.substr(position));
    if (!isBlankCodePoint(step.codePoint)) {
      return false;
    }
    position += step.length;
  }
  return true;
}

void handleFulfilled(const RunState& state, const std::optional<JsValue>& value) {
  if (value && value->isString()) {
    if (auto text = value->toString(); text && !isBlankText(*text)) {
      finishRun(state, WorkerOutput::success(std::move(*text)));
      return;
    }
  }
  finishWithInvalidAnswer(state, value);
}

void handleRejected(const RunState& state, const std::optional<JsValue>& reason) {
  std::optional<std::string> message;
  if (reason) {
    message = reason->toString();
    // An async function's throw arrives here and never at the exception handler: trace it with
    // the place its error carries, as a throw in a plain function is. Other reasons are not traced.
    if (state.tracer && message && hasEnginePlace(*reason)) {
      traceException(state, reason, *message);
    }
  }
  finishRun(state,
            WorkerOutput::failure(ErrorKind::runtimeError, message.value_or(std::string(kRejectedWithoutReason))));
}

void handleReturnValue(const RunState& state, ExceptionSlot& exceptionMessage, const std::optional<JsValue>& value) {
  if (!value) {
    finishWithInvalidAnswer(state, value);
    return;
  }
  if (value->isString()) {
    handleFulfilled(state, value);
    return;
  }
  // An exception raised by this read is not consulted; the slot is cleared before `then` runs.
  if (!value->isObject()) {
    finishWithInvalidAnswer(state, value);
    return;
  }
  const JsValue then = value->property("then");
  if (then.isUndefined() || then.isNull()) {
    finishWithInvalidAnswer(state, value);
    return;
  }
  // Bound to the run state only: they hold no engine value, so they keep no context alive.
  NativeFunction onFulfilled = [state](const JsArguments& arguments) {
    handleFulfilled(state, arguments.empty() ? std::nullopt : std::optional<JsValue>(arguments.front()));
  };
  NativeFunction onRejected = [state](const JsArguments& arguments) {
    handleRejected(state, arguments.empty() ? std::nullopt : std::optional<JsValue>(arguments.front()));
  };
  exceptionMessage.clear();
  value->invokeMethod("then", {std::move(onFulfilled), std::move(onRejected)});
  if (exceptionMessage.message()) {
    finishRun(state, WorkerOutput::failure(ErrorKind::runtimeError, *exceptionMessage.message()));
  }
}

}  // namespace tessary
