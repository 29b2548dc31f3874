#include "script_host/settlement.h"

#include <utility>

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

// The next code point of well-formed UTF-8 (the engine's text always is); a malformed byte is
// taken as a non-blank code point of its own.
char32_t nextCodePoint(std::string_view text, std::size_t& position) {
  const auto lead = static_cast<unsigned char>(text[position]);
  const int length = lead < 0x80 ? 1 : (lead & 0xE0) == 0xC0 ? 2 : (lead & 0xF0) == 0xE0 ? 3 : (lead & 0xF8) == 0xF0 ? 4 : 0;
  if (length == 0 || position + length > text.size()) {
    ++position;
    return 0xFFFD;
  }
  char32_t codePoint = length == 1 ? lead : lead & (0x3F >> (length - 1));
  for (int i = 1; i < length; ++i) {
    codePoint = (codePoint << 6) | (static_cast<unsigned char>(text[position + i]) & 0x3F);
  }
  position += length;
  return codePoint;
}

}  // namespace

bool isBlankText(std::string_view text) {
  std::size_t position = 0;
  while (position < text.size()) {
    if (!isBlankCodePoint(nextCodePoint(text, position))) {
      return false;
    }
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
