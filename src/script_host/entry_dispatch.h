#pragma once

// The call of the script's entry function: uploadFile with a file description, or for a screenshot
// uploadImage with the base64 text, or else uploadFile with a temporary PNG file written from it;
// for a deletion run (the input's `delete`), deleteUpload with what the upload's result said; with
// the input's resume, when it has one, as one argument more.

#include <optional>
#include <string_view>

#include <tessary/protocol/worker_records.h>
#include "platform/js_engine.h"
#include "run/run_state.h"
#include "script_host/exception_slot.h"

namespace tessary {

// The global of that name, or none when it is undefined or null. Whether it is callable is not
// checked; a top-level let or const is not a global and counts as missing.
std::optional<JsValue> lookupEntryFunction(const JsContext& context, std::string_view name);

// The file description object: path, fileName, mimeType, captureType (strings), size (a number)
// and text only when the file has one.
HostDictionary fileInfoDictionary(const WorkerFileInfo& file);

// The argument of deleteUpload: {url, thumbnailURL, deletionURL, deleteWith}, each key but url only
// when the request has it, deleteWith an object of strings.
JsValue deleteRequestObject(JsContext context, const WorkerDeleteRequest& request);

// Called on the host's thread after the script evaluated cleanly. Settles the run itself, or hands
// the entry function's result to handleReturnValue.
// For uploadImage the screenshot's text is moved out of the input into the engine's string.
void dispatchEntryFunction(JsContext& context, const RunState& state, ExceptionSlot& exceptionMessage,
                           WorkerInput& input);

}  // namespace tessary
