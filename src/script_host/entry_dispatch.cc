/*
 * Chooses the script's entry function from the kind of input, builds its arguments, calls it and
 * passes the result on. A file input goes to uploadFile alone, while a screenshot prefers
 * uploadImage and falls back to uploadFile with a temporary file. A missing function, a screenshot
 * that cannot be prepared or an exception during the call settles the run here through finishRun,
 * and handleReturnValue takes over otherwise.
 */
#include "script_host/entry_dispatch.h"

#include <utility>
#include <vector>

#include "script_host/screenshot.h"
#include "script_host/settlement.h"

namespace tessary {

std::optional<JsValue> lookupEntryFunction(const JsContext& context, std::string_view name) {
  JsValue value = context.global(name);
  if (value.isUndefined() || value.isNull()) {
    return std::nullopt;
  }
  return value;
}

HostDictionary fileInfoDictionary(const WorkerFileInfo& file) {
  HostDictionary description{
      {"path", file.path}, {"fileName", file.fileName},       {"mimeType", file.mimeType},
      {"size", file.size}, {"captureType", file.captureType},
  };
  if (file.text) {
    description.emplace("text", *file.text);
  }
  return description;
}

void dispatchEntryFunction(const JsContext& context, const RunState& state, ExceptionSlot& exceptionMessage,
                           const WorkerInput& input) {
  std::optional<JsValue> function;
  std::vector<HostValue> arguments;
  if (input.file) {
    function = lookupEntryFunction(context, "uploadFile");
    if (!function) {
      // A script that defines only uploadImage ends here too, since a file input has no fallback.
      finishRun(state, WorkerOutput::failure(ErrorKind::missingFileFunction));
      return;
    }
    arguments.emplace_back(fileInfoDictionary(*input.file));
  } else if ((function = lookupEntryFunction(context, "uploadImage"))) {
    arguments.emplace_back(input.imageBase64);
    arguments.emplace_back(input.fileName);
  } else {
    function = lookupEntryFunction(context, "uploadFile");
    if (!function) {
      finishRun(state, WorkerOutput::failure(ErrorKind::missingFunction));
      return;
    }
    // Reached only when uploadFile exists, so no temporary file is written for a script that
    // cannot take it.
    auto prepared = prepareScreenshotFile(input.imageBase64);
    if (!prepared.ok()) {
      finishRun(state, WorkerOutput::failure(ErrorKind::runtimeError, std::move(prepared).status().message()));
      return;
    }
    ScreenshotFile& screenshot = *prepared;
    // Written before the entry function runs, so before any settlement that removes the file.
    state.tempFile->path = screenshot.path;
    arguments.emplace_back(fileInfoDictionary(WorkerFileInfo{screenshot.path.string(), input.fileName, "image/png",
                                                             screenshot.size, "screenshot", std::nullopt}));
  }

  // Only an input that carries a resume gives the entry function one argument more.
  if (input.resume) {
    // Comes last: the second argument of uploadFile, the third of uploadImage.
    arguments.emplace_back(HostDictionary(input.resume->begin(), input.resume->end()));
  }
  // A text left by an earlier engine call would otherwise be read below as a failure of this one.
  exceptionMessage.clear();
  std::optional<JsValue> returned = function->call(arguments);
  state.uncaughtException->entryReturned();
  // Checked before the returned value, which means nothing once the call has thrown.
  if (exceptionMessage.message()) {
    finishRun(state, WorkerOutput::failure(ErrorKind::runtimeError, *exceptionMessage.message()));
    return;
  }
  handleReturnValue(state, exceptionMessage, returned);
}

}  // namespace tessary
