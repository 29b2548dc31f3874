/*
 * Turns the script's asynchronous finish into a plain return value: the output is read only after
 * the semaphore is acquired.
 */
#include "script_host/run_worker.h"

#include "script_host/script_host.h"

namespace tessary {

WorkerOutput runWorker(const WorkerInput& input, const ProgressHandler& progress) {
  const RunState state = RunState::create();
  runScript(state, input, progress, input.script);
  state.finishSemaphore->acquire();
  return state.pendingResult->output;
}

}  // namespace tessary
