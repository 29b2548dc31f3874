#include "script_host/run_until_settled.h"

#include "script_host/script_host.h"

#include <memory>

namespace tessary {

WorkerOutput runUntilSettled(const WorkerInput& input, const ProgressHandler& progress, const TraceSink& trace) {
  RunState state = RunState::create();
  if (input.settings) {
    state.settingsMask = std::make_shared<const SettingsMask>(*input.settings);
  }
  if (input.trace && trace) {
    state.tracer = std::make_shared<Tracer>(trace, TraceRedaction(state.settingsMask));
  }
  startScript(state, input, progress);
  state.finishSemaphore->acquire();
  return state.pendingResult->output;
}

}  // namespace tessary
