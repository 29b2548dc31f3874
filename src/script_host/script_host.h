#pragma once

// startScript: starts the input's upload script in a fresh engine context, calls its entry function
// and attaches the settlement callbacks. Every outcome goes through finishRun.

#include <string>

#include "protocol/worker_records.h"
#include "run/run_state.h"

namespace tessary {

// Called once, on the main thread. Returns without waiting for the run to settle: as soon as it
// has settled the run itself or called the entry function and attached the callbacks. When it
// returns with the run unsettled and no reply of a native to come, it settles the run with
// noResultOutcome().
void startScript(const RunState& state, const WorkerInput& input, const ProgressHandler& progress);

}  // namespace tessary
