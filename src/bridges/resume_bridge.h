#pragma once

// rememberForResume(values): what a script asks the host to keep so that a later run of the same
// upload can resume it (an upload's address on a resumable service, say), handed to the resume
// sink at once; in the worker, a "resume" line. The host gives it back in a later run's input, and
// the entry function receives it as its last argument.

#include <cstddef>
#include <functional>
#include <map>
#include <string>

#include "platform/js_engine.h"
#include "run/run_state.h"

namespace tessary {

// Receives each object of strings a script remembers, in order; may be called from any thread
// that runs script code.
using ResumeSink = std::function<void(const std::map<std::string, std::string>& resume)>;

// The most bytes of the object's JSON, as the line writes it: a resume is a handful of short texts.
inline constexpr std::size_t kMostResumeJsonBytes = 4096;

// Installs rememberForResume as a global of the context. It takes one object whose enumerable
// properties are all strings and whose JSON has at most kMostResumeJsonBytes; anything else throws
// a TypeError into the script and is not handed on. Once the run has settled nothing is handed on.
void installResumeBridge(JsContext& context, const RunState& state, ResumeSink sink);

}  // namespace tessary
