#pragma once

// The exception trace event, written for an exception wherever it reaches the host: the engine's
// exception handler, or the rejection of the entry function's promise (an async function's throw).

#include <optional>
#include <string>

#include "platform/js_engine.h"
#include "run/run_state.h"

namespace tessary {

// Traces `text` as an exception, with the place that the error object itself carries (its line
// and column, as the engine set them where the error was made) and its stack. No place when the
// value is not an object, has no line, or names another source than the script (a sourceURL: the
// script is evaluated without one, so such a line counts in another text). Any thread.
void traceException(const RunState& state, const std::optional<JsValue>& exception, std::string text);

// True when the value is an object carrying the engine's line, which an Error has from where it
// was made.
bool hasEnginePlace(const JsValue& value);

}  // namespace tessary
