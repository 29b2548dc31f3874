#pragma once

// startScript: starts the input's upload script in a fresh engine context, calls its entry function
// and attaches the settlement callbacks. Every outcome goes through finishRun.

#include <map>
#include <optional>
#include <string>

#include <tessary/protocol/worker_records.h>
#include "bridges/resume_bridge.h"
#include "platform/js_engine.h"
#include "run/run_state.h"

namespace tessary {

// What a run can make before its input is known: the engine's context. A run given none makes
// its own.
struct PreparedEngine {
  std::optional<JsContext> context;
};

// Makes the context, on the thread that will run the script. `aheadOfInput`, for a process that
// would otherwise wait for its input: also enters the context once with what a run's first entries
// use, which the engine makes on first use, and opens the URL layer (prepareUrlLoading), which only
// a run that makes requests needs.
PreparedEngine prepareEngine(bool aheadOfInput);

// Called once, on the main thread. Returns without waiting for the run to settle: as soon as it
// has settled the run itself or called the entry function and attached the callbacks. When it
// returns with the run unsettled and no reply of a native to come, it settles the run with
// noResultOutcome(). `settings` are what the script reads as its global `settings` (the input's
// with the declaration's defaults); none: no such global. What the script remembers for resuming
// goes to `resume`. A screenshot's text is taken from the input by the uploadImage call.
void startScript(const RunState& state, WorkerInput& input,
                 const std::optional<std::map<std::string, std::string>>& settings, const ProgressHandler& progress,
                 const ResumeSink& resume = {}, PreparedEngine prepared = {});

}  // namespace tessary
