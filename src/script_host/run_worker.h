#pragma once

// runWorker: the run coordinator. Creates the run state, starts the script and blocks until the
// run has settled.

#include "run/run_state.h"
#include "run/worker_records.h"

namespace tessary {

// Called once, on the main thread. Returns the settled outcome.
WorkerOutput runWorker(const WorkerInput& input, const ProgressHandler& progress);

}  // namespace tessary
