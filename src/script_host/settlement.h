#pragma once

// Settlement of what the script's entry function returned: a string at once, a thenable through
// the fulfilment and rejection callbacks attached with its `then`.

#include <optional>
#include <string_view>

#include "platform/js_engine.h"
#include "run/run_state.h"
#include "script_host/exception_slot.h"

namespace tessary {

// True when the UTF-8 text holds nothing but white space and line breaks: Unicode category Z,
// U+0009 to U+000D and U+0085. The empty text is blank.
bool isBlankText(std::string_view text);

// Called on the host's thread with the entry function's result, or none when the call gave no
// value. Settles the run at once, or attaches the callbacks and returns.
void handleReturnValue(const RunState& state, ExceptionSlot& exceptionMessage, const std::optional<JsValue>& value);

// The promise callbacks; run on whichever thread runs the engine when the promise settles.
void handleFulfilled(const RunState& state, const std::optional<JsValue>& value);
void handleRejected(const RunState& state, const std::optional<JsValue>& reason);

}  // namespace tessary
