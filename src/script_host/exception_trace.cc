/*
 * Builds the trace event for an exception from its text and from what the error object carries,
 * then hands it to the run state. The place and the stack are read independently, so either can be
 * absent without losing the other or the text.
 */
#include "script_host/exception_trace.h"

#include <cstdint>
#include <string_view>
#include <utility>

namespace tessary {

namespace {

std::optional<std::int64_t> placeNumber(const JsValue& exception, std::string_view name) {
  const JsValue value = exception.property(name);
  const double number = value.numberValue();
  // Written as a negated range so that NaN fails it as well. The upper bound keeps the cast within
  // int64, and a fraction is cut off: 12.7 becomes 12.
  if (!value.isNumber() || !(number >= 0 && number < 1e15)) {
    return std::nullopt;
  }
  return static_cast<std::int64_t>(number);
}

}  // namespace

bool hasEnginePlace(const JsValue& value) { return value.isObject() && placeNumber(value, "line").has_value(); }

void traceException(const RunState& state, const std::optional<JsValue>& exception, std::string text) {
  TraceEvent event{.event = kTraceException, .text = std::move(text)};
  if (exception && exception->isObject()) {
    if (exception->property("sourceURL").isUndefined()) {
      event.line = placeNumber(*exception, "line");
      event.column = placeNumber(*exception, "column");
    }
    if (const JsValue stack = exception->property("stack"); stack.isString()) {
      if (std::optional<std::string> stackText = stack.toString(); stackText && !stackText->empty()) {
        event.stack = std::move(*stackText);
      }
    }
  }
  state.trace(std::move(event));
}

}  // namespace tessary
