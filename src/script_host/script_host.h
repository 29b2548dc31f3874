#pragma once

// startScript: starts the input's upload script in a fresh engine context, calls its entry function
// and attaches the settlement callbacks. Every outcome goes through finishRun.

#include <map>
#include <optional>
#include <string>

#include "bridges/resume_bridge.h"
#include "protocol/worker_records.h"
#include "run/run_state.h"

namespace tessary {

// Called once, on the main thread. Returns without waiting for the run to settle: as soon as it
// has settled the run itself or called the entry function and attached the callbacks. When it
// returns with the run unsettled and no reply of a native to come, it settles the run with
// noResultOutcome(). `settings` are what the script reads as its global `settings` (the input's
// with the declaration's defaults); none: no such global. What the script remembers for resuming
// goes to `resume`.
void startScript(const RunState& state, const WorkerInput& input,
                 const std::optional<std::map<std::string, std::string>>& settings, const ProgressHandler& progress,
                 const ResumeSink& resume = {});

}  // namespace tessary
