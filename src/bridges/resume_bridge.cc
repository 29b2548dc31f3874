#include "bridges/resume_bridge.h"

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "bridges/bridge_conventions.h"
#include "protocol/json_writer.h"

namespace tessary {

namespace {

// A native cannot throw into the script; it hands its refusal to the shim, which throws it.
constexpr std::string_view kRememberShim = R"(function rememberForResume(values) {
  var refusal = null;
  __nativeRememberForResume(values, function (reason) { refusal = reason; });
  if (refusal !== null) throw new TypeError(refusal);
})";

// The object's strings, or the sentence of the TypeError when it is not an object of strings
// within the bound.
std::variant<std::map<std::string, std::string>, std::string> rememberedValues(const std::optional<JsValue>& values) {
  constexpr std::string_view kTakes = "rememberForResume takes an object of strings";
  std::optional<StringProperties> read = values ? stringProperties(*values) : std::nullopt;
  if (!read) {
    return std::string(kTakes) + ".";
  }
  if (read->notAString) {
    return std::string(kTakes) + ": the value of " + jsonQuoted(*read->notAString) + " is not a string.";
  }
  if (const std::size_t bytes = compactJsonBytes(read->values); bytes > kMostResumeJsonBytes) {
    return std::string(kTakes) + " of at most " + std::to_string(kMostResumeJsonBytes) +
           " bytes as JSON; this one has " + std::to_string(bytes) + ".";
  }
  return std::move(read->values);
}

}  // namespace

void installResumeBridge(JsContext& context, const RunState& state, ResumeSink sink) {
  // Bound to the run's finish box and the sink, never to the context.
  context.setGlobal("__nativeRememberForResume", NativeFunction([finishOnce = state.finishOnce,
                                                                 sink = std::move(sink)](const JsArguments& arguments) {
                      auto read = rememberedValues(argumentAt(arguments, 0));
                      if (const auto* refusal = std::get_if<std::string>(&read)) {
                        if (const std::optional<JsValue> refuse = argumentAt(arguments, 1)) {
                          refuse->call({*refusal});
                        }
                        return;
                      }
                      if (sink && !finishOnce->isFinished()) {
                        sink(std::get<std::map<std::string, std::string>>(read));
                      }
                    }));
  context.evaluate(kRememberShim);
}

}  // namespace tessary
