/*
 * Converts the JSON text of an uploader config into one JavaScript text: a `sxcuConfig` object
 * followed by the runner. The text is parsed into a DOM, and only when that fails is it walked
 * again with the on-demand parser to find the place to report. Templates become JSON trees with
 * their calls checked and completed here. The order of reading matters: the version decides the
 * template syntax, and the regex list must be filled before a template is parsed. A step that
 * fails stores its reason and returns false, and that false travels up to `convert`, which turns
 * it into a status.
 */
#include "sxcu/sxcu_conversion.h"

#include <simdjson.h>

#include <algorithm>
#include <array>
#include <optional>
#include <utility>
#include <vector>

#include "base/ascii_case.h"
#include "base/form_data_names.h"
#include "base/utf8.h"
#include "protocol/json_writer.h"
#include "sxcu/sxcu_template.h"

namespace tessary {
namespace {

namespace dom = simdjson::dom;
namespace ondemand = simdjson::ondemand;

using Pairs = std::vector<std::pair<std::string, std::string>>;

// Names are matched without regard to case, and the script carries the spelling given here.
constexpr std::array<std::string_view, 5> kMethods = {"GET", "POST", "PUT", "PATCH", "DELETE"};
constexpr std::array<std::string_view, 6> kBodies = {"None",  "MultipartFormData", "FormURLEncoded", "JSON", "XML",
                                                     "Binary"};
// Looked up before the table of functions, so that these names get a refusal of their own and not
// the one for unknown functions.
constexpr std::array<std::string_view, 4> kInteractiveFunctions = {"select", "inputbox", "prompt", "outputbox"};
// Versions of the format: above the first, the current template syntax; up to the second, a
// missing Body means a multipart form for POST.
constexpr std::array<long, 3> kLastLegacySyntaxVersion = {13, 7, 1};
constexpr std::array<long, 3> kLastImplicitFormVersion = {12, 3, 1};

// The one home of each function's arity and of its use of the response. A call of a function
// with argumentsWithText given fewer arguments than that reads the response in place of its first
// argument: the converter writes {response} in there, so that the runner evaluates every call with
// all of its arguments.
struct FunctionRule {
  std::string_view name;
  std::size_t fewestArguments;
  std::size_t mostArguments;
  bool readsResponse;  // whatever its arguments
  // Zero where the response is never implied. For regex it is 3: {regex:d|1} has two arguments and
  // gets {response} in front, while a call with three stays as written.
  std::size_t argumentsWithText;
};

// An upper bound no ordinary call reaches; the refusal message shows it as "at least".
constexpr std::size_t kAny = 1000;
constexpr std::array<FunctionRule, 10> kFunctions = {{
    {"response", 0, 0, true, 0},
    {"responseurl", 0, 0, true, 0},
    {"header", 1, 1, true, 0},
    {"json", 1, 2, false, 2},
    {"xml", 1, 2, false, 2},
    {"regex", 1, 3, false, 3},
    {"input", 0, 0, false, 0},
    {"filename", 0, 0, false, 0},
    {"random", 1, kAny, false, 0},
    {"base64", 1, 1, false, 0},
}};

// Walks every value so that the iterator stops where the text stops being JSON, or where it nests
// deeper than the DOM parser reads (which is why it failed, then).
simdjson::error_code walkValue(ondemand::value value, std::size_t depth = 1) {
  // The root counts as depth 1, so the walk stops at the 1025th level when the limit is 1024. The
  // check also bounds this function's own recursion.
  if (depth > simdjson::DEFAULT_MAX_DEPTH) return simdjson::DEPTH_ERROR;
  ondemand::json_type type;
  // On-demand parsing looks only at the start of the value here; errors further in show up when
  // the value is read, which is why even scalars are fetched below and thrown away.
  if (auto error = value.type().get(type)) return error;
  switch (type) {
    case ondemand::json_type::object: {
      ondemand::object object;
      if (auto error = value.get_object().get(object)) return error;
      // The iterator only moves forward, so each inner value is read to its end before the next
      // field is asked for. Returning on the first error leaves the parser standing at the place
      // to report.
      for (auto field : object) {
        ondemand::value inner;
        if (auto error = field.value().get(inner)) return error;
        if (auto error = walkValue(inner, depth + 1)) return error;
      }
      return simdjson::SUCCESS;
    }
    case ondemand::json_type::array: {
      ondemand::array array;
      if (auto error = value.get_array().get(array)) return error;
      for (auto element : array) {
        ondemand::value inner;
        if (auto error = element.get(inner)) return error;
        if (auto error = walkValue(inner, depth + 1)) return error;
      }
      return simdjson::SUCCESS;
    }
    case ondemand::json_type::string: {
      std::string_view text;
      return value.get_string().get(text);
    }
    case ondemand::json_type::number: {
      double number;
      return value.get_double().get(number);
    }
    case ondemand::json_type::boolean: {
      bool flag;
      return value.get_bool().get(flag);
    }
    case ondemand::json_type::null:
      return value.is_null().error();
  }
  return simdjson::SUCCESS;
}

// Why and where the text stops being JSON; the DOM parser has already said that it does somewhere.
std::string whyJsonFails(std::string_view text) {
  // simdjson reads a little past the end of its input, so the text is copied into a buffer with
  // padding. The location found below points into this copy, and its offset is the same in `text`.
  const simdjson::padded_string padded(text);
  ondemand::parser parser;
  ondemand::document document;
  if (parser.iterate(padded).get(document)) return "it is not JSON (" + lineAndColumnOf(text, 0) + ")";
  ondemand::value root;
  simdjson::error_code error = simdjson::SUCCESS;
  // When the root cannot be had as a value, the walk is skipped and `error` stays SUCCESS; the
  // message then gives the place where the parser stands.
  if (!document.get_value().get(root)) error = walkValue(root);
  const char* location = nullptr;
  // With no location to be had, the end of the text is reported. The call has to come first in the
  // condition, because it fills `location`.
  const std::string where = document.current_location().get(location) || location == nullptr
                                ? lineAndColumnOf(text, text.size())
                                : lineAndColumnOf(text, static_cast<std::size_t>(location - padded.data()));
  if (error == simdjson::DEPTH_ERROR) {
    return "its JSON nests more than " + std::to_string(simdjson::DEFAULT_MAX_DEPTH) + " deep (" + where + ")";
  }
  return "it is not JSON (" + where + ")";
}

// Reads the leading numeric pieces and stops at the first that is not a plain number: "14.0.0"
// gives 14, 0, 0, "13.7.x" gives 13, 7, and "v14" gives nothing.
std::vector<long> versionNumbers(std::string_view text) {
  std::vector<long> numbers;
  std::size_t position = 0;
  while (position < text.size()) {
    std::size_t end = text.find('.', position);
    if (end == std::string_view::npos) end = text.size();
    std::string_view piece = text.substr(position, end - position);
    // Nine digits at most keep std::stol from throwing, as 999999999 fits even a 32-bit long.
    if (piece.empty() || piece.size() > 9 ||
        !std::all_of(piece.begin(), piece.end(), [](char c) { return c >= '0' && c <= '9'; })) {
      break;
    }
    numbers.push_back(std::stol(std::string(piece)));
    position = end + 1;
  }
  return numbers;
}

// Missing pieces count as zero, and the comparison is strict: "14" is read as 14.0.0 and lies
// above 13.7.1, while "13.7" and "13.7.1" do not.
bool versionAbove(const std::vector<long>& version, const std::array<long, 3>& limit) {
  std::vector<long> padded = version;
  padded.resize(std::max<std::size_t>(padded.size(), limit.size()), 0);
  return std::lexicographical_compare(limit.begin(), limit.end(), padded.begin(), padded.end());
}

// "Headers (Authorization)": a key of names and the name, escaped as JSON string content so that
// a refusal stays one line of plain text.
std::string pairLabel(std::string_view key, std::string_view name) {
  // The quoting helper supplies the escapes; its outer quotation marks are cut off, since the name
  // stands in parentheses.
  const std::string quoted = quotedForMessage(name);
  return std::string(key) + " (" + quoted.substr(1, quoted.size() - 2) + ")";
}

// Serves a single conversion: the regex list is only appended to and nothing is reset between
// calls. The helpers that read `root_` work only while `convert` runs, because the parser that
// owns the parsed document is local to it.
class Converter {
 public:
  Result<std::string> convert(std::string_view config) {
    // Windows programs, ShareX among them, often start a UTF-8 file with a byte order mark.
    constexpr std::string_view kByteOrderMark = "\xEF\xBB\xBF";
    // Removed before parsing, so the lines and columns in messages are counted from the first
    // character after the mark.
    if (config.starts_with(kByteOrderMark)) config.remove_prefix(kByteOrderMark.size());
    dom::parser parser;
    dom::element root;
    // Given only a pointer and a size, simdjson makes its own padded copy, so the caller's view
    // needs no spare bytes behind it.
    if (parser.parse(config.data(), config.size()).get(root)) return Status::invalidArgument(whyJsonFails(config));
    if (root.get_object().get(root_)) return Status::invalidArgument("it is not a JSON object");
    if (!build()) return Status::invalidArgument(std::move(refusal_));
    return std::move(script_);
  }

  // After a conversion: the config's Name.
  const std::optional<std::string>& name() const { return name_; }

 private:
  // Returns false so that a caller can store the reason and fail in one statement, `return
  // refuse(...)`.
  bool refuse(std::string reason) {
    refusal_ = std::move(reason);
    return false;
  }

  // The value of a key, names compared as the format's own reader does, without regard to case;
  // the last of repeated keys wins. None when absent or null.
  std::optional<dom::element> field(std::string_view key) const {
    std::optional<dom::element> found;
    for (auto [name, value] : root_) {
      // The loop does not stop at a match, which is what makes the last one win.
      if (equalsIgnoringCase(name, key)) found = value;
    }
    // Null is tested after the search, so a later null hides an earlier value: {"Body": "XML",
    // "body": null} counts as having no Body.
    if (found && found->is_null()) return std::nullopt;
    return found;
  }

  // A value given as text: numbers and booleans as their JSON text, null as "".
  bool scalarText(dom::element value, const std::string& label, std::string& text) {
    switch (value.type()) {
      case dom::element_type::STRING:
        text = std::string(value.get_string().value_unsafe());
        return true;
      case dom::element_type::NULL_VALUE:
        text.clear();
        return true;
      case dom::element_type::ARRAY:
      case dom::element_type::OBJECT:
        return refuse(label + " is not text");
      default:
        // What is left are numbers and booleans, so 5 becomes "5" and true becomes "true".
        text = simdjson::minify(value);
        return true;
    }
  }

  // Stricter than `scalarText`: a number is refused here, not turned into text. An absent or null
  // key succeeds and leaves `text` as it was, so the caller sees nullopt if it passed an empty
  // optional.
  bool optionalText(std::string_view key, std::optional<std::string>& text) {
    auto value = field(key);
    if (!value) return true;
    if (!value->is_string()) return refuse(std::string(key) + " is not text");
    text = std::string(value->get_string().value_unsafe());
    return true;
  }

  // An object of names and texts, in file order; a repeated name keeps its first place.
  bool pairs(std::string_view key, Pairs& out) {
    auto value = field(key);
    if (!value) return true;
    dom::object object;
    if (value->get_object().get(object)) return refuse(std::string(key) + " is not an object");
    for (dom::key_value_pair entry : object) {
      // Named copies, not a structured binding: clang cannot capture a binding in the lambda below.
      const std::string_view name = entry.key;
      const dom::element inner = entry.value;
      std::string text;
      if (!scalarText(inner, pairLabel(key, name), text)) return false;
      // Names are compared exactly here, unlike the config's own keys, so "A" and "a" are two
      // entries. {"a": 1, "b": 2, "a": 3} gives a=3, then b=2.
      auto same = std::find_if(out.begin(), out.end(), [&](const auto& pair) { return pair.first == name; });
      if (same != out.end())
        same->second = std::move(text);
      else
        out.emplace_back(std::string(name), std::move(text));
    }
    return true;
  }

  // Refuses a call the runner cannot make, and writes the implicit response argument in.
  bool completeCalls(Template& parsed, const std::string& label, bool beforeResponse) {
    for (TemplatePart& part : parsed) {
      // A part without a function name is literal text and needs no check.
      if (part.function.empty()) continue;
      const std::string& name = part.function;
      if (std::find(kInteractiveFunctions.begin(), kInteractiveFunctions.end(), name) != kInteractiveFunctions.end()) {
        return refuse(label + " asks for input with " + quotedForMessage(name) +
                      ", and nobody can answer during an upload");
      }
      auto rule = std::find_if(kFunctions.begin(), kFunctions.end(), [&](const auto& r) { return r.name == name; });
      if (rule == kFunctions.end()) return refuse(label + " uses the unknown function " + quotedForMessage(name));
      const std::size_t count = part.arguments.size();
      // The count is the one the file wrote, before any {response} is added, so {json:a} passes
      // with one argument.
      if (count < rule->fewestArguments || count > rule->mostArguments) {
        // Gives "none" for response, "at least 1" for random, "1" for header and "1 to 2" for
        // json.
        std::string takes =
            rule->mostArguments == 0 ? "none"
            : rule->mostArguments == kAny
                ? "at least " + std::to_string(rule->fewestArguments)
                : std::to_string(rule->fewestArguments) +
                      (rule->mostArguments > rule->fewestArguments ? " to " + std::to_string(rule->mostArguments) : "");
        return refuse(label + " calls " + quotedForMessage(name) + " with " + std::to_string(count) + " argument" +
                      (count == 1 ? "" : "s") + ", and it takes " + takes);
      }
      const bool implicitResponse = count < rule->argumentsWithText;
      // A call that would only get the response implicitly is refused too: {json:a} cannot stand
      // in RequestURL, but {json:{input}|a} can, since it brings its own text.
      if (beforeResponse && (rule->readsResponse || implicitResponse)) {
        return refuse(label + " calls " + quotedForMessage(name) + ", which reads the response, before there is one");
      }
      // Arguments are templates themselves, so a forbidden call is found at whatever depth it is
      // nested, and is reported under the same label.
      for (Template& argument : part.arguments) {
        if (!completeCalls(argument, label, beforeResponse)) return false;
      }
      if (implicitResponse) {
        // It must go to the front: {json:a} becomes {json:{response}|a}, the same tree as if the
        // file had written it out.
        part.arguments.insert(part.arguments.begin(), Template{TemplatePart{{}, "response", {}}});
      }
    }
    return true;
  }

  // The template's JSON, or false after refusing it.
  bool templateFor(const std::string& text, const std::string& label, bool beforeResponse, std::string& json) {
    // Depends on `syntax_` and `regexList_`, so `build` must have set both before the first
    // template is parsed.
    auto parsed = parseTemplate(text, syntax_, regexList_);
    if (auto* error = std::get_if<TemplateError>(&parsed)) {
      return refuse(label + " holds a malformed template: " + error->message);
    }
    if (!completeCalls(std::get<Template>(parsed), label, beforeResponse)) return false;
    json = templateJson(std::get<Template>(parsed));
    return true;
  }

  // The pairs of `key` as read, and as JSON with their templates parsed.
  bool templatePairs(std::string_view key, bool beforeResponse, Pairs& entries, std::string& json) {
    if (!pairs(key, entries)) return false;
    // The result is a list of [name, tree] pairs and not an object, because a JavaScript object
    // would move names that look like integers to the front and lose the file's order.
    json = "[";
    for (const auto& [name, text] : entries) {
      std::string value;
      if (!templateFor(text, pairLabel(key, name), beforeResponse, value)) return false;
      // More than the opening bracket means that an entry came before this one.
      if (json.size() > 1) json += ',';
      json.push_back('[');
      json.append(jsonQuoted(name)).append(",").append(value).push_back(']');
    }
    json += "]";
    return true;
  }

  // For templates evaluated once a response exists, hence the false passed on. An absent key gives
  // the JSON null, while an empty text is still parsed as a template.
  bool optionalTemplate(std::string_view key, std::string& json) {
    std::optional<std::string> text;
    if (!optionalText(key, text)) return false;
    if (!text) {
      json = "null";
      return true;
    }
    return templateFor(*text, std::string(key), false, json);
  }

  // The body text of JSON and XML bodies: only {input} and {filename} are replaced, in any case,
  // and in files of the legacy syntax $input$ and $filename$ too, which is what those files write.
  std::string dataTemplateJson(const std::string& data) const {
    // Nothing is refused here: a brace that does not begin a placeholder stays as text, as it must
    // in a JSON body. The data {"f":"{input}"} gives the literal {"f":" then a call of input, then
    // the literal "}.
    std::vector<std::pair<std::string, std::string_view>> placeholders = {{"{input}", "input"},
                                                                          {"{filename}", "filename"}};
    if (syntax_ == TemplateSyntax::legacy) {
      placeholders.insert(placeholders.end(), {{"$input$", "input"}, {"$filename$", "filename"}});
    }
    Template parsed;
    std::string literal;
    std::size_t position = 0;
    while (position < data.size()) {
      auto placeholder = std::find_if(placeholders.begin(), placeholders.end(), [&](const auto& entry) {
        // Near the end of the data substr returns a shorter piece, which cannot equal the
        // placeholder, so no length check is needed.
        return equalsIgnoringCase(std::string_view(data).substr(position, entry.first.size()), entry.first);
      });
      if (placeholder == placeholders.end()) {
        // Copying byte by byte keeps UTF-8 sequences whole, since each placeholder begins with an
        // ASCII character.
        literal += data[position++];
        continue;
      }
      // Writes out the text gathered so far and leaves `literal` empty for the next run. Two
      // placeholders in a row therefore have no empty part between them.
      if (!literal.empty()) parsed.push_back(TemplatePart{std::exchange(literal, {}), {}, {}});
      parsed.push_back(TemplatePart{{}, std::string(placeholder->second), {}});
      position += placeholder->first.size();
    }
    if (!literal.empty()) parsed.push_back(TemplatePart{std::move(literal), {}, {}});
    return templateJson(parsed);
  }

  // Reads the fields, then writes the script in one go at the end, so a refusal leaves `script_`
  // empty. When a config has several faults, the order of the reads decides which one is reported.
  bool build() {
    std::optional<std::string> version, method, body, requestUrl, fileFormName, data;
    if (!optionalText("Version", version) || !optionalText("Name", name_)) return false;
    const std::vector<long> versionParts = versionNumbers(version.value_or(""));
    // A missing version, or one that does not begin with a number, means the legacy syntax.
    syntax_ = version && versionAbove(versionParts, kLastLegacySyntaxVersion) ? TemplateSyntax::current
                                                                              : TemplateSyntax::legacy;

    if (!optionalText("RequestMethod", method)) return false;
    // RequestType is consulted only when RequestMethod is absent or null; with neither, the method
    // is POST.
    if (!method && !optionalText("RequestType", method)) return false;
    std::string methodName = method.value_or("POST");
    auto knownMethod = std::find_if(kMethods.begin(), kMethods.end(),
                                    [&](std::string_view m) { return equalsIgnoringCase(m, methodName); });
    if (knownMethod == kMethods.end()) {
      return refuse("its RequestMethod " + quotedForMessage(methodName) +
                    " is not one of GET, POST, PUT, PATCH, DELETE");
    }
    // The table's spelling replaces the file's, so that "post" passes the comparison with "POST"
    // below and reaches the script in capitals.
    methodName = std::string(*knownMethod);

    if (!optionalText("Body", body)) return false;
    std::string bodyName;
    if (body) {
      auto known = std::find_if(kBodies.begin(), kBodies.end(),
                                [&](std::string_view b) { return equalsIgnoringCase(b, *body); });
      if (known == kBodies.end()) {
        return refuse("its Body " + quotedForMessage(*body) +
                      " is not one of None, MultipartFormData, FormURLEncoded, JSON, XML, Binary");
      }
      bodyName = std::string(*known);
    } else {
      // Without a Body, a POST of version 12.3.1 or of no version gets the multipart form, while
      // version 13.0.0 gets None. Other methods get None in either case.
      const bool implicitForm = !version || !versionAbove(versionParts, kLastImplicitFormVersion);
      bodyName = implicitForm && methodName == "POST" ? "MultipartFormData" : "None";
    }

    if (auto list = field("RegexList")) {
      dom::array entries;
      if (list->get_array().get(entries)) return refuse("RegexList is not a list");
      for (dom::element entry : entries) {
        if (!entry.is_string()) return refuse("RegexList holds an entry that is not text");
        // Order is kept, because templates refer to the entries by number. The text is copied out
        // of the parsed document.
        regexList_.emplace_back(entry.get_string().value_unsafe());
      }
    }

    if (!optionalText("RequestURL", requestUrl)) return false;
    if (!requestUrl || requestUrl->find_first_not_of(" \t\r\n") == std::string::npos) {
      return refuse("it has no RequestURL");
    }
    if (!optionalText("FileFormName", fileFormName) || !optionalText("Data", data)) return false;

    Pairs parameters, headers, arguments;
    std::string urlJson, parametersJson, headersJson, argumentsJson, responseUrlJson, thumbnailJson, deletionJson,
        errorJson;
    // True marks what is evaluated to make the request, where reading a response is refused; the
    // optional templates pass false themselves. The chain stops at the first failure, whose reason
    // is then the one stored.
    if (!templateFor(*requestUrl, "RequestURL", true, urlJson) ||
        !templatePairs("Parameters", true, parameters, parametersJson) ||
        !templatePairs("Headers", true, headers, headersJson) ||
        !templatePairs("Arguments", true, arguments, argumentsJson) || !optionalTemplate("URL", responseUrlJson) ||
        !optionalTemplate("ThumbnailURL", thumbnailJson) || !optionalTemplate("DeletionURL", deletionJson) ||
        !optionalTemplate("ErrorMessage", errorJson)) {
      return false;
    }
    // An empty name counts as none, and the script gets null for both.
    const bool emptyFileFormName = !fileFormName || fileFormName->empty();
    // A form with a file is the worker's own; one of fields only the script writes, by the rules
    // of the worker's forms.
    std::string fieldsOnlyFormJson = "null";
    if (bodyName == "MultipartFormData" && emptyFileFormName) {
      fieldsOnlyFormJson = "{\"boundaryPrefix\": " + jsonQuoted(kBoundaryPrefix) + ", \"names\": [";
      // Only names are listed, in the order of `arguments`, so that entry i here belongs to entry
      // i of "arguments" in the script, which holds the value's template.
      for (std::size_t i = 0; i < arguments.size(); ++i) {
        if (i > 0) fieldsOnlyFormJson += ", ";
        fieldsOnlyFormJson += jsonQuoted(escapeDispositionParameter(arguments[i].first));
      }
      fieldsOnlyFormJson += "]}";
    }

    // Text from the file enters only through jsonQuoted or as a template tree, so quotes and line
    // breaks in it cannot end a literal early. Each key starts a line of its own; the tests find
    // the "url" line by that layout.
    script_ = "// Generated by tessary-upload --sxcu from a custom uploader file: its rules as data, then the\n"
              "// generic runner that evaluates them.\n"
              "var sxcuConfig = {\n"
              "  \"name\": " +
              jsonQuoted(name_.value_or("")) +
              ",\n"
              "  \"method\": " +
              jsonQuoted(methodName) +
              ",\n"
              "  \"body\": " +
              jsonQuoted(bodyName) +
              ",\n"
              "  \"syntax\": " +
              jsonQuoted(syntax_ == TemplateSyntax::current ? "current" : "legacy") +
              ",\n"
              "  \"requestUrl\": " +
              urlJson +
              ",\n"
              "  \"parameters\": " +
              parametersJson +
              ",\n"
              "  \"headers\": " +
              headersJson +
              ",\n"
              "  \"arguments\": " +
              argumentsJson +
              ",\n"
              "  \"fileFormName\": " +
              (emptyFileFormName ? std::string("null") : jsonQuoted(*fileFormName)) +
              ",\n"
              "  \"fieldsOnlyForm\": " +
              fieldsOnlyFormJson +
              ",\n"
              "  \"data\": " +
              dataTemplateJson(data.value_or("")) +
              ",\n"
              "  \"url\": " +
              responseUrlJson +
              ",\n"
              "  \"thumbnailUrl\": " +
              thumbnailJson +
              ",\n"
              "  \"deletionUrl\": " +
              deletionJson +
              ",\n"
              "  \"errorMessage\": " +
              errorJson +
              "\n"
              "};\n";
    // Placed after the object, so that `sxcuConfig` has its value by the time the runner's
    // top-level code executes.
    script_ += sxcuRunnerSource();
    return true;
  }

  // A handle into memory of the parser in `convert`, not a copy.
  dom::object root_;
  // An own copy, so it can still be read after the conversion, when the parser is gone.
  std::optional<std::string> name_;
  TemplateSyntax syntax_ = TemplateSyntax::legacy;
  std::vector<std::string> regexList_;
  std::string refusal_;
  std::string script_;
};

}  // namespace

Result<std::string> scriptFromSxcu(std::string_view config) { return Converter().convert(config); }

// Runs the full conversion, so a config that has a Name but cannot be converted yields the refusal
// and not the name.
Result<std::optional<std::string>> sxcuName(std::string_view config) {
  Converter converter;
  auto converted = converter.convert(config);
  if (!converted.ok()) return converted.status();
  return converter.name();
}

// Only the last extension counts: "a.SXCU" is accepted and "a.sxcu.txt" is not.
bool isSxcuFileName(const std::filesystem::path& file) {
  return equalsIgnoringCase(file.extension().string(), ".sxcu");
}

}  // namespace tessary
