#pragma once

// nativeUploadFile(url, method, headers, path, options, callback): one upload of a file or of a
// range of it (options offset and length), raw or multipart/form-data; progress goes to the
// progress handler, the reply to the callback. The uploads of a run that give a progressTotal have
// their progress combined into one fraction (upload/combined_progress.h).

#include <tessary/protocol/worker_records.h>
#include "platform/js_engine.h"
#include "run/run_state.h"

namespace tessary {

// Installs nativeUploadFile as a global of the context, bound to a copy of the input, the run
// state, the progress handler and a combined progress of its own: call once per run.
void installUploadFileBridge(JsContext& context, const RunState& state, const WorkerInput& input,
                             const ProgressHandler& progress);

}  // namespace tessary
