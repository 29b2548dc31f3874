#pragma once

// performRun: the run coordinator. Creates the run state, starts the script and blocks until the
// run has settled.

#include "protocol/worker_records.h"
#include "run/run_state.h"
#include "run/trace.h"

namespace tessary {

// Called once, on the main thread. Returns the settled outcome. When the input asks for the trace,
// its events go to `trace`, from any thread.
WorkerOutput performRun(const WorkerInput& input, const ProgressHandler& progress, const TraceSink& trace = {});

}  // namespace tessary
