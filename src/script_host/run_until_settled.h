#pragma once

// runUntilSettled: the run coordinator. Creates the run state, starts the script (startScript) and
// blocks until the run has settled.

#include <tessary/protocol/worker_records.h>
#include "bridges/resume_bridge.h"
#include "run/run_state.h"
#include "run/trace.h"
#include "script_host/script_host.h"

namespace tessary {

// Called once, on the main thread; blocks until the run has settled and returns its outcome. When
// the input asks for the trace, its events go to `trace`, from any thread; what the script
// remembers for resuming goes to `resume`. The input is taken by value so that a screenshot's text
// can be handed to the engine instead of copied. The script runs in `prepared`'s context when it has
// one (see prepareEngine), otherwise in a new one.
WorkerOutput runUntilSettled(WorkerInput input, const ProgressHandler& progress, const TraceSink& trace = {},
                             const ResumeSink& resume = {}, PreparedEngine prepared = {});

}  // namespace tessary
