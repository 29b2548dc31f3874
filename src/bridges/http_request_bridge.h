#pragma once

// nativeHTTPRequest(url, method, headers, body, callback): one plain HTTP request through the
// shared session; the reply reaches the callback as (error or null, status, body).

#include "platform/js_engine.h"
#include "run/run_state.h"

namespace tessary {

// Installs nativeHTTPRequest as a global of the context, bound to the run state.
void installHttpRequestBridge(JsContext& context, const RunState& state);

}  // namespace tessary
