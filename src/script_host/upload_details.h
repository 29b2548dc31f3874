#pragma once

// reportUploadDetails(details): the global through which a script says more of its upload than the
// URL: {thumbnailURL, deletionURL, deleteWith}, each optional. Taken once per run, before the run
// settles; a successful result carries them (finishRun). A call that cannot be taken throws a
// TypeError into the script, which fails the run only when the script lets it.

#include <cstddef>

#include "platform/js_engine.h"
#include "run/run_state.h"

namespace tessary {

// The most bytes that deleteWith takes, as the JSON text of the result line writes it.
inline constexpr std::size_t kMostDeleteWithJsonBytes = 4096;

// Installs reportUploadDetails as a global of the context, bound to the run state. Before the
// script is evaluated: it captures the engine's own Object.getPrototypeOf.
void installUploadDetailsFunction(JsContext& context, const RunState& state);

}  // namespace tessary
