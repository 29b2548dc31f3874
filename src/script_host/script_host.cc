#include "script_host/script_host.h"

#include <map>
#include <memory>
#include <string_view>

#include "bridges/http_request_bridge.h"
#include "bridges/sftp_bridge.h"
#include "bridges/upload_file_bridge.h"
#include "platform/js_engine.h"
#include "platform/url_loading.h"
#include "script_host/entry_dispatch.h"
#include "script_host/exception_slot.h"
#include "script_host/exception_trace.h"
#include "script_host/upload_details.h"

namespace tessary {

namespace {

constexpr std::string_view kConsoleShim =
    "var console = { log: function() { __nativeConsoleLog.apply(null, arguments); } };";

// One line of the console: the arguments' texts joined by single spaces; "undefined" for an
// argument without a text form. Traced as it is logged.
// What a run's first entries into the engine use (functions, objects, arrays, strings, JSON and
// promises), entered once while the engine waits for its input: the engine makes much of it on
// first use. Inside a function, so that it leaves nothing behind.
constexpr std::string_view kWarmUp = R"((function () {
  var console = { log: function () { return Array.prototype.join.call(arguments, ' '); } };
  console.log.apply(null, ['a', 1, {}]);
  var record = Object.freeze({ url: 'https://example.test/' + String(42), fields: [1, 2, 3] });
  JSON.parse(JSON.stringify(record));
  Object.keys(record).forEach(function (key) { return typeof record[key]; });
  return new Promise(function (resolve) { resolve(record); });
})())";

NativeFunction consoleLogNative(const RunState& state) {
  return [logs = state.logs, tracer = state.tracer](const JsArguments& arguments) {
    std::string line;
    for (std::size_t i = 0; i < arguments.size(); ++i) {
      if (i > 0) {
        line.push_back(' ');
      }
      line += arguments[i].toString().value_or("undefined");
    }
    if (tracer) {
      TraceEvent event{.event = kTraceConsole, .text = line};
      tracer->emit(std::move(event));
    }
    logs->appendLog(std::move(line));
  };
}

// The host's settings as the global `settings`: a frozen object of strings. It is a plain property
// of the global object, so that a top-level `settings` of the script's own replaces it.
void installSettings(JsContext& context, const std::map<std::string, std::string>& settings) {
  const JsValue object = context.makeValue(HostDictionary(settings.begin(), settings.end()));
  context.global("Object").invokeMethod("freeze", {object});
  context.setGlobal("settings", object);
}

}  // namespace

PreparedEngine prepareEngine(bool aheadOfInput) {
  PreparedEngine prepared;
  prepared.context = JsContext::create();
  if (!aheadOfInput) return prepared;
  if (prepared.context) {
    prepared.context->evaluate(kWarmUp);
    // The first native the engine makes sets up their class; this one is dropped at once.
    prepared.context->makeValue(NativeFunction([](const JsArguments&) {}));
  }
  prepareUrlLoading();
  return prepared;
}

void startScript(const RunState& state, WorkerInput& input,
                 const std::optional<std::map<std::string, std::string>>& settings, const ProgressHandler& progress,
                 const ResumeSink& resume, PreparedEngine prepared) {
  // Released on every return, after the script's last entry into the engine (promise reactions
  // included): from then on only a reply of a native can still settle the run.
  PendingReply scriptCode = PendingReply::forScriptCode(state);
  std::optional<JsContext> context = prepared.context ? std::move(prepared.context) : JsContext::create();
  if (!context) {
    finishRun(state, WorkerOutput::failure(ErrorKind::runtimeError, "Could not create a JavaScript engine."));
    return;
  }
  // The slot outlives startScript through the handler; after startScript has returned nothing reads it.
  auto exceptionMessage = std::make_shared<ExceptionSlot>();
  // Runs on whichever thread entered the engine. Bound to the run state's boxes only, never to the
  // context.
  context->setExceptionHandler([exceptionMessage, state](const std::optional<JsValue>& exception) {
    std::string text = ExceptionSlot::textOf(exception);
    exceptionMessage->recordText(text);
    // Only the worker's own stuck-run sentence quotes it, which finishRun masks.
    state.uncaughtException->record(text, exceptionMessage->onOwningThread());
    if (state.tracer) {
      traceException(state, exception, std::move(text));
    }
  });

  context->setGlobal("__nativeConsoleLog", consoleLogNative(state));
  context->evaluate(kConsoleShim);
  installHttpRequestBridge(*context, state);
  installUploadFileBridge(*context, state, input, progress);
  installSftpBridge(*context, state, progress);
  installUploadDetailsFunction(*context, state);
  installResumeBridge(*context, state, resume);
  if (settings) {
    installSettings(*context, *settings);
  }

  exceptionMessage->clear();
  context->evaluate(input.script);
  if (exceptionMessage->message()) {
    finishRun(state, WorkerOutput::failure(ErrorKind::syntaxError, *exceptionMessage->message()));
    return;
  }
  dispatchEntryFunction(*context, state, *exceptionMessage, input);
}

}  // namespace tessary
