/*
 * Prepares the settings, the mask and the tracer for a run, starts the script or refuses it, then
 * blocks until the run is settled. Refusals go through finishRun like any other outcome, so the
 * wait at the end returns for them too.
 */
#include "script_host/run_until_settled.h"

#include <tessary/protocol/script_declaration.h>
#include "script_host/script_host.h"

#include <algorithm>
#include <memory>

namespace tessary {

WorkerOutput runUntilSettled(WorkerInput input, const ProgressHandler& progress, const TraceSink& trace,
                             const ResumeSink& resume, PreparedEngine prepared) {
  RunState state = RunState::create();
  Result<ScriptDeclaration> declaration = readScriptDeclaration(input.script);
  // A declaration that cannot be read hides every value, as one that declares nothing does.
  const ScriptDeclaration& declared = declaration.ok() ? *declaration : ScriptDeclaration{};
  const std::optional<std::map<std::string, std::string>> settings = settingsForScript(declared, input.settings);
  if (settings) {
    std::map<std::string, std::string> hidden;
    for (const auto& [name, value] : *settings) {
      // Only values the declaration does not show enter the mask; the script itself still receives
      // all of the settings chosen above.
      if (!declared.showsValueOf(name)) hidden.emplace(name, value);
    }
    state.settingsMask = std::make_shared<const SettingsMask>(hidden);
  }
  // Built after the mask, because the redaction takes the mask as it stands at this moment.
  if (input.trace && trace) {
    state.tracer = std::make_shared<Tracer>(trace, TraceRedaction(state.settingsMask));
  }
  // Looks at the names given in the input, not at the filtered settings, so one unreadable name
  // refuses the run.
  const bool unreadable =
      input.settings && std::any_of(input.settings->begin(), input.settings->end(),
                                    [](const auto& given) { return !scriptCanReadSetting(given.first); });
  if (!declaration.ok()) {
    finishRun(state, WorkerOutput::failure(ErrorKind::syntaxError,
                                           "The settings declaration is malformed: " + declaration.status().message()));
  } else if (unreadable) {
    finishRun(state, WorkerOutput::failure(ErrorKind::runtimeError,
                                           "The settings are refused: " + std::string(kUnreadableSettingPhrase) + "."));
  } else {
    startScript(state, input, settings, progress, resume, std::move(prepared));
  }
  // The result may be read only after this returns, since finishRun stores it before it signals.
  state.finishSemaphore->acquire();
  return state.pendingResult->output;
}

}  // namespace tessary
