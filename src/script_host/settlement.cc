#include "script_host/settlement.h"

#include <utility>

#include "base/utf8.h"

namespace tessary {

namespace {

constexpr std::string_view kRejectedWithoutReason = "Upload script rejected without a reason.";

bool isBlankCodePoint(char32_t c) {
  switch (c) {
    case 0x0009: case 0x000A: case 0x000B: case 0x000C: case 0x000D:  // controls counted as space
    case 0x0085:
    case 0x0020: case 0x00A0: case 0x1680: case 0x202F: case 0x205F: case 0x3000:  // Zs
    case 0x2028:  // Zl
    case 0x2029:  // Zp
      return true;
    default:
      return c >= 0x2000 && c <= 0x200A;  // Zs
  }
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
      finishRun(state, Outcome::success(std::move(*text)));
      return;
    }
  }
  finishRun(state, Outcome::failure("invalidReturnValue"));
}

void handleRejected(const RunState& state, const std::optional<JsValue>& reason) {
  std::optional<std::string> message;
  if (reason) {
    message = reason->toString();
  }
  finishRun(state, Outcome::failure("runtimeError", message.value_or(std::string(kRejectedWithoutReason))));
}

void handleReturnValue(const RunState& state, ExceptionSlot& exceptionMessage, const std::optional<JsValue>& value) {
  if (!value) {
    finishRun(state, Outcome::failure("invalidReturnValue"));
    return;
  }
  if (value->isString()) {
    handleFulfilled(state, value);
    return;
  }
  // An exception raised by this read is not consulted; the slot is cleared before `then` runs.
  if (!value->isObject()) {
    finishRun(state, Outcome::failure("invalidReturnValue"));
    return;
  }
  const JsValue then = value->property("then");
  if (then.isUndefined() || then.isNull()) {
    finishRun(state, Outcome::failure("invalidReturnValue"));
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
    finishRun(state, Outcome::failure("runtimeError", *exceptionMessage.message()));
  }
}

}  // namespace tessary
