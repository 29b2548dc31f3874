#pragma once

// nativeUploadFile(url, method, headers, path, options, callback): one file upload, raw or
// multipart/form-data; progress goes to the progress handler, the reply to the callback.

#include "platform/js_engine.h"
#include "protocol/worker_records.h"
#include "run/run_state.h"

namespace tessary {

// Installs nativeUploadFile as a global of the context, bound to a copy of the input, the run
// state and the progress handler.
void installUploadFileBridge(JsContext& context, const RunState& state, const WorkerInput& input,
                             const ProgressHandler& progress);

}  // namespace tessary
