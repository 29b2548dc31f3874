#include "script_host/upload_details.h"

#include <cstddef>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "bridges/bridge_conventions.h"
#include "script_host/settlement.h"

namespace tessary {

namespace {

// The function the script sees. The native `record` checks the details and, when it cannot take
// them, hands the sentence to `refuse`, so that the TypeError is thrown by script code: a native
// cannot throw. `isPlainObject` is bound before the script runs, so that a script's own
// Object.getPrototypeOf changes nothing.
constexpr std::string_view kReportFunctionMaker = R"((function (record) {
  var getPrototypeOf = Object.getPrototypeOf, objectPrototype = Object.prototype;
  function isPlainObject(value) {
    if (typeof value !== "object" || value === null) return false;
    var prototype = getPrototypeOf(value);
    return prototype === objectPrototype || prototype === null;
  }
  return function reportUploadDetails(details) {
    var refusal;
    record(details, isPlainObject, function (sentence) { refusal = sentence; });
    if (refusal !== undefined) throw new TypeError(refusal);
  };
}))";

enum Argument : std::size_t { kDetails, kIsPlainObject, kRefuse };

bool isPlainObject(const JsValue& isPlainObjectFunction, const JsValue& value) {
  const std::optional<JsValue> answer = isPlainObjectFunction.call({value});
  return answer && answer->booleanValue();
}

// A URL as the answer's is checked: a string that is not blank. Undefined and null leave it out.
std::optional<std::string> urlDetail(std::string_view key, const JsValue& value, std::string& refusal) {
  if (value.isUndefined() || value.isNull()) return std::nullopt;
  std::optional<std::string> text = value.isString() ? value.toString() : std::nullopt;
  if (!text || isBlankText(*text)) {
    refusal = "reportUploadDetails: " + std::string(key) + " must be a non-blank string, as the answer's URL is.";
    return std::nullopt;
  }
  return text;
}

std::optional<std::map<std::string, std::string>> deleteWithDetail(const JsValue& isPlainObjectFunction,
                                                                   const JsValue& value, std::string& refusal) {
  if (value.isUndefined() || value.isNull()) return std::nullopt;
  std::optional<StringProperties> read;
  if (isPlainObject(isPlainObjectFunction, value)) read = stringProperties(value);
  if (!read) {
    refusal = "reportUploadDetails: deleteWith must be a plain object whose values are strings.";
    return std::nullopt;
  }
  if (read->notAString) {
    refusal = "reportUploadDetails: deleteWith." + *read->notAString + " must be a string.";
    return std::nullopt;
  }
  if (const std::size_t bytes = compactJsonBytes(read->values); bytes > kMostDeleteWithJsonBytes) {
    refusal = "reportUploadDetails: deleteWith takes at most " + std::to_string(kMostDeleteWithJsonBytes) +
              " bytes as JSON, and this one has " + std::to_string(bytes) + ".";
    return std::nullopt;
  }
  return std::move(read->values);
}

// The details read from the script's object; none, with the sentence in `refusal`, when they
// cannot be taken.
std::optional<UploadDetails> readDetails(const JsArguments& arguments, std::string& refusal) {
  const JsValue& isPlainObjectFunction = arguments[kIsPlainObject];
  const JsValue& object = arguments[kDetails];
  std::optional<std::vector<std::pair<std::string, JsValue>>> entries;
  if (isPlainObject(isPlainObjectFunction, object)) entries = object.toDictionary();
  if (!entries) {
    refusal = "reportUploadDetails takes one plain object, such as {deletionURL: \"https://...\"}.";
    return std::nullopt;
  }
  UploadDetails details;
  for (const auto& [name, value] : *entries) {
    if (name == "thumbnailURL") {
      details.thumbnailURL = urlDetail(name, value, refusal);
    } else if (name == "deletionURL") {
      details.deletionURL = urlDetail(name, value, refusal);
    } else if (name == "deleteWith") {
      details.deleteWith = deleteWithDetail(isPlainObjectFunction, value, refusal);
    } else {
      // A misspelt key would otherwise lose its link without a word.
      refusal = "reportUploadDetails does not know the key \"" + name +
                "\": it takes thumbnailURL, deletionURL and deleteWith.";
    }
    if (!refusal.empty()) return std::nullopt;
  }
  return details;
}

void recordDetails(const JsArguments& arguments, const RunState& state) {
  if (arguments.size() <= kRefuse) return;  // only the function of kReportFunctionMaker calls it
  std::string refusal;
  if (std::optional<UploadDetails> details = readDetails(arguments, refusal)) {
    switch (state.uploadDetails->report(std::move(*details))) {
      case UploadDetailsBox::Report::taken:
        return;
      case UploadDetailsBox::Report::alreadyReported:
        refusal = "reportUploadDetails was called already: it takes the details once per run.";
        break;
      case UploadDetailsBox::Report::settled:
        refusal = "reportUploadDetails came after the run had settled: report the details before the answer.";
        break;
    }
  }
  arguments[kRefuse].call({refusal});
}

}  // namespace

void installUploadDetailsFunction(JsContext& context, const RunState& state) {
  // Bound to the run state only: holding no engine value, it keeps no context alive.
  NativeFunction record = [state](const JsArguments& arguments) { recordDetails(arguments, state); };
  if (std::optional<JsValue> maker = context.evaluate(kReportFunctionMaker)) {
    if (std::optional<JsValue> report = maker->call({std::move(record)})) {
      context.setGlobal("reportUploadDetails", *report);
    }
  }
}

}  // namespace tessary
