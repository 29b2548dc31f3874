#include "protocol/messages.h"

#include <simdjson.h>

#include <algorithm>
#include <cstdint>
#include <map>
#include <utility>
#include <vector>

#include "base/base64.h"
#include "base/utf8.h"
#include "protocol/json_writer.h"

namespace tessary {

WorkerMessage WorkerMessage::progress(double fraction) {
  return WorkerMessage{std::string(kProgressMessageType), fraction, std::nullopt, std::nullopt};
}

WorkerMessage WorkerMessage::resultOf(WorkerOutput output) {
  return WorkerMessage{std::string(kResultMessageType), std::nullopt, std::move(output), std::nullopt};
}

WorkerMessage WorkerMessage::traceOf(TraceEvent event) {
  return WorkerMessage{std::string(kTraceMessageType), std::nullopt, std::nullopt, std::move(event)};
}

namespace {

namespace dom = simdjson::dom;

static_assert(kDecodePadding >= simdjson::SIMDJSON_PADDING);

// ---- Reading ---------------------------------------------------------------------------------

// The required keys of one record seen so far, one bit per key.
class RequiredKeys {
 public:
  explicit RequiredKeys(unsigned count) : all_((1u << count) - 1) {}
  void see(unsigned key) { seen_ |= 1u << key; }
  bool allSeen() const { return seen_ == all_; }

 private:
  unsigned all_;
  unsigned seen_ = 0;
};

bool readText(dom::element value, std::string& out) {
  std::string_view text;
  if (value.get_string().get(text) != simdjson::SUCCESS) {
    return false;
  }
  out.assign(text);
  return true;
}

bool readOptionalText(dom::element value, std::optional<std::string>& out) {
  if (value.is_null()) {
    out.reset();
    return true;
  }
  std::string text;
  if (!readText(value, text)) {
    return false;
  }
  out = std::move(text);
  return true;
}

bool readTextList(dom::element value, std::vector<std::string>& out) {
  dom::array array;
  if (value.get_array().get(array) != simdjson::SUCCESS) {
    return false;
  }
  std::vector<std::string> list;
  for (dom::element item : array) {
    std::string_view text;
    if (item.get_string().get(text) != simdjson::SUCCESS) {
      return false;
    }
    list.emplace_back(text);
  }
  out = std::move(list);
  return true;
}

// An object whose values are all strings; a repeated name keeps its last value.
bool readSettings(dom::element value, std::optional<std::map<std::string, std::string>>& out) {
  if (value.is_null()) {
    out.reset();
    return true;
  }
  dom::object object;
  if (value.get_object().get(object) != simdjson::SUCCESS) {
    return false;
  }
  std::map<std::string, std::string> settings;
  for (dom::key_value_pair field : object) {
    if (!readText(field.value, settings[std::string(field.key)])) {
      return false;
    }
  }
  out = std::move(settings);
  return true;
}

// Reads one record from a JSON object: `readField(record, key, value, required)` reads one field
// into the record, marks a required key as seen, and returns false for a value of the wrong type.
// None when the element is not an object, a field fails, or a required key is missing.
template <typename Record, typename ReadField>
std::optional<Record> readRecord(dom::element element, unsigned requiredCount, ReadField readField) {
  dom::object object;
  if (element.get_object().get(object) != simdjson::SUCCESS) {
    return std::nullopt;
  }
  RequiredKeys required(requiredCount);
  Record record;
  for (dom::key_value_pair field : object) {
    if (!readField(record, field.key, field.value, required)) {
      return std::nullopt;
    }
  }
  if (!required.allSeen()) {
    return std::nullopt;
  }
  return record;
}

// An optional nested record: null reads as none.
template <typename Record, typename ReadNested>
bool readOptionalRecord(dom::element value, std::optional<Record>& out, ReadNested readNested) {
  if (value.is_null()) {
    out.reset();
    return true;
  }
  out = readNested(value);
  return out.has_value();
}

std::optional<WorkerFileInfo> readFileInfo(dom::element element) {
  enum : unsigned { kPath, kFileName, kMimeType, kSize, kCaptureType, kRequiredCount };
  return readRecord<WorkerFileInfo>(element, kRequiredCount, [](WorkerFileInfo& info, std::string_view key,
                                                                dom::element value, RequiredKeys& required) {
    if (key == "path") {
      required.see(kPath);
      return readText(value, info.path);
    } else if (key == "fileName") {
      required.see(kFileName);
      return readText(value, info.fileName);
    } else if (key == "mimeType") {
      required.see(kMimeType);
      return readText(value, info.mimeType);
    } else if (key == "size") {
      required.see(kSize);
      // A double (12.5, also 1e3) or an integer beyond int64 is refused here.
      return value.get_int64().get(info.size) == simdjson::SUCCESS;
    } else if (key == "captureType") {
      required.see(kCaptureType);
      return readText(value, info.captureType);
    } else if (key == "text") {
      return readOptionalText(value, info.text);
    }
    return true;
  });
}

std::optional<WorkerInput> readInput(dom::element element) {
  enum : unsigned { kScript, kImageBase64, kFileName, kRequiredCount };
  return readRecord<WorkerInput>(element, kRequiredCount, [](WorkerInput& input, std::string_view key,
                                                             dom::element value, RequiredKeys& required) {
    if (key == "script") {
      required.see(kScript);
      return readText(value, input.script);
    } else if (key == "imageBase64") {
      required.see(kImageBase64);
      return readText(value, input.imageBase64);
    } else if (key == "fileName") {
      required.see(kFileName);
      return readText(value, input.fileName);
    } else if (key == "file") {
      return readOptionalRecord(value, input.file, readFileInfo);
    } else if (key == "settings") {
      return readSettings(value, input.settings);
    } else if (key == "trace") {
      // Opt-in: true turns it on; any other value leaves it off without failing the read.
      bool on = false;
      input.trace = value.get_bool().get(on) == simdjson::SUCCESS && on;
    }
    return true;
  });
}

std::optional<WorkerOutput> readOutput(dom::element element) {
  enum : unsigned { kLogs, kRequiredCount };
  return readRecord<WorkerOutput>(element, kRequiredCount, [](WorkerOutput& output, std::string_view key,
                                                              dom::element value, RequiredKeys& required) {
    if (key == "url") {
      return readOptionalText(value, output.url);
    } else if (key == "errorKind") {
      return readOptionalText(value, output.errorKind);
    } else if (key == "errorMessage") {
      return readOptionalText(value, output.errorMessage);
    } else if (key == "logs") {
      required.see(kLogs);
      return readTextList(value, output.logs);
    }
    return true;
  });
}

// An optional value: null reads as none, anything else through `read(value, into)`.
template <typename Value, typename Read>
bool readOptional(dom::element value, std::optional<Value>& out, Read read) {
  if (value.is_null()) {
    out.reset();
    return true;
  }
  Value readValue{};
  if (!read(value, readValue)) {
    return false;
  }
  out = std::move(readValue);
  return true;
}

bool readInteger(dom::element value, std::int64_t& out) { return value.get_int64().get(out) == simdjson::SUCCESS; }

bool readDouble(dom::element value, double& out) { return value.get_double().get(out) == simdjson::SUCCESS; }

// A list of [name, value] pairs of texts.
bool readTextPairs(dom::element value, TraceEvent::HeaderList& out) {
  dom::array array;
  if (value.get_array().get(array) != simdjson::SUCCESS) {
    return false;
  }
  for (dom::element item : array) {
    std::vector<std::string> pair;
    if (!readTextList(item, pair) || pair.size() != 2) {
      return false;
    }
    out.emplace_back(std::move(pair[0]), std::move(pair[1]));
  }
  return true;
}

// The trace event's fields of a message object; the message's own keys are read elsewhere and
// skipped here.
std::optional<TraceEvent> readTraceEvent(dom::element element) {
  enum : unsigned { kEvent, kRequiredCount };
  return readRecord<TraceEvent>(element, kRequiredCount, [](TraceEvent& event, std::string_view key,
                                                            dom::element value, RequiredKeys& required) {
    static const std::map<std::string_view, std::optional<std::string> TraceEvent::*> kTexts = {
        {"text", &TraceEvent::text},   {"method", &TraceEvent::method}, {"url", &TraceEvent::url},
        {"path", &TraceEvent::path},   {"upload", &TraceEvent::upload}, {"field", &TraceEvent::field},
        {"body", &TraceEvent::body},   {"error", &TraceEvent::error},   {"stack", &TraceEvent::stack},
        {"valueType", &TraceEvent::valueType}, {"preview", &TraceEvent::preview},
    };
    static const std::map<std::string_view, std::optional<std::int64_t> TraceEvent::*> kIntegers = {
        {"id", &TraceEvent::id},     {"status", &TraceEvent::status}, {"bodyBytes", &TraceEvent::bodyBytes},
        {"line", &TraceEvent::line}, {"column", &TraceEvent::column},
    };
    if (key == "event") {
      required.see(kEvent);
      return readText(value, event.event);
    } else if (key == "headers") {
      return readOptional(value, event.headers, readTextPairs);
    } else if (key == "fields") {
      return readOptional(value, event.fields, readTextList);
    } else if (key == "seconds") {
      return readOptional(value, event.seconds, readDouble);
    } else if (auto text = kTexts.find(key); text != kTexts.end()) {
      return readOptionalText(value, event.*(text->second));
    } else if (auto integer = kIntegers.find(key); integer != kIntegers.end()) {
      return readOptional(value, event.*(integer->second), readInteger);
    }
    return true;
  });
}

std::optional<WorkerMessage> readMessage(dom::element element) {
  enum : unsigned { kType, kRequiredCount };
  std::optional<WorkerMessage> message = readRecord<WorkerMessage>(element, kRequiredCount, [](WorkerMessage& message, std::string_view key,
                                                               dom::element value, RequiredKeys& required) {
    if (key == "type") {
      required.see(kType);
      return readText(value, message.type);
    } else if (key == "fraction") {
      if (value.is_null()) {
        message.fraction.reset();
        return true;
      }
      double fraction = 0;
      if (value.get_double().get(fraction) != simdjson::SUCCESS) {
        return false;
      }
      message.fraction = fraction;
    } else if (key == "result") {
      return readOptionalRecord(value, message.result, readOutput);
    }
    return true;
  });
  if (message && message->type == kTraceMessageType) {
    message->trace = readTraceEvent(element);
    if (!message->trace) {
      return std::nullopt;
    }
  }
  return message;
}

// Where a string value's text lies in its document.
struct PlainText {
  std::size_t offset = 0;
  std::size_t length = 0;
};

// The text of the last top-level "imageBase64" when it is a string whose JSON form is the text
// itself: no backslash. Stage 1 of the parse has by then refused the document for any byte that
// is not UTF-8 or a control character within a string, as the full read would. None when the
// document does not iterate as an object or the value is something else; the full read decides.
std::optional<PlainText> plainImageBase64(const std::string& document, std::size_t spare) {
  if (spare < kDecodePadding) {
    return std::nullopt;
  }
  simdjson::ondemand::parser parser;
  simdjson::ondemand::document root;
  simdjson::ondemand::object object;
  if (parser.iterate(document.data(), document.size(), document.capacity()).get(root) != simdjson::SUCCESS ||
      root.get_object().get(object) != simdjson::SUCCESS) {
    return std::nullopt;
  }
  std::string_view token;  // the last value's token: the quoted text and any white space after it
  for (auto field : object) {
    std::string_view key;
    if (field.unescaped_key().get(key) != simdjson::SUCCESS) {
      return std::nullopt;
    }
    if (key != "imageBase64") {
      continue;
    }
    simdjson::ondemand::value value;
    simdjson::ondemand::json_type type;
    if (field.value().get(value) != simdjson::SUCCESS || value.type().get(type) != simdjson::SUCCESS ||
        type != simdjson::ondemand::json_type::string) {
      return std::nullopt;
    }
    token = value.raw_json_token();
  }
  const std::size_t closingQuote = token.rfind('"');
  if (token.empty() || token.front() != '"' || closingQuote == 0 || closingQuote == std::string_view::npos) {
    return std::nullopt;
  }
  const std::string_view text = token.substr(1, closingQuote - 1);
  if (text.find('\\') != std::string_view::npos) {
    return std::nullopt;
  }
  return PlainText{static_cast<std::size_t>(text.data() - document.data()), text.size()};
}

void writeFileInfo(std::string& out, const WorkerFileInfo& info) {
  JsonObjectWriter object(out);
  object.text("path", info.path);
  object.text("fileName", info.fileName);
  object.text("mimeType", info.mimeType);
  object.integer("size", info.size);
  object.text("captureType", info.captureType);
  object.optionalText("text", info.text);
  object.close();
}

// The event's fields, into the message object that holds them; false when a number is not finite.
[[nodiscard]] bool writeTraceFields(JsonObjectWriter& object, const TraceEvent& event) {
  auto integer = [&object](std::string_view key, const std::optional<std::int64_t>& value) {
    if (value) {
      object.integer(key, *value);
    }
  };
  object.text("event", event.event);
  integer("id", event.id);
  object.optionalText("text", event.text);
  object.optionalText("method", event.method);
  object.optionalText("url", event.url);
  integer("status", event.status);
  if (event.headers) {
    object.textPairs("headers", *event.headers);
  }
  integer("bodyBytes", event.bodyBytes);
  object.optionalText("path", event.path);
  object.optionalText("upload", event.upload);
  object.optionalText("field", event.field);
  if (event.fields) {
    object.textList("fields", *event.fields);
  }
  object.optionalText("body", event.body);
  if (event.seconds && !object.number("seconds", *event.seconds)) {
    return false;
  }
  object.optionalText("error", event.error);
  integer("line", event.line);
  integer("column", event.column);
  object.optionalText("stack", event.stack);
  object.optionalText("valueType", event.valueType);
  object.optionalText("preview", event.preview);
  return true;
}

void writeOutput(std::string& out, const WorkerOutput& output) {
  JsonObjectWriter object(out);
  object.optionalText("url", output.url);
  object.optionalText("errorKind", output.errorKind);
  object.optionalText("errorMessage", output.errorMessage);
  object.textList("logs", output.logs);
  object.close();
}

// What a JSON value is, in a person's words.
std::string_view describeJsonType(dom::element_type type) {
  switch (type) {
    case dom::element_type::ARRAY: return "a list";
    case dom::element_type::OBJECT: return "an object";
    case dom::element_type::INT64:
    case dom::element_type::UINT64:
    case dom::element_type::DOUBLE: return "a number";
    case dom::element_type::STRING: return "a string";
    case dom::element_type::BOOL: return "true or false";
    case dom::element_type::NULL_VALUE: return "null";
  }
  return "another value";
}

// Where a document that the full parse refused stops being JSON: the on-demand parser walks the
// object's fields and reports the token it could not take (a comma too many or missing, a bare
// word, a comment) or, having walked them all, what follows the object. None when it finds no
// better place than the start.
std::optional<std::size_t> syntaxErrorOffset(std::string_view document) {
  const simdjson::padded_string padded(document);
  simdjson::ondemand::parser parser;
  simdjson::ondemand::document root;
  simdjson::ondemand::object object;
  if (parser.iterate(padded).get(root) != simdjson::SUCCESS || root.get_object().get(object) != simdjson::SUCCESS) {
    return std::nullopt;
  }
  simdjson::error_code error = simdjson::SUCCESS;
  for (auto field : object) {
    std::string_view key;
    simdjson::ondemand::value value;
    simdjson::ondemand::json_type type;
    if ((error = field.unescaped_key().get(key)) || (error = field.value().get(value)) ||
        (error = value.type().get(type))) {
      break;
    }
  }
  const char* location = nullptr;
  if ((error != simdjson::SUCCESS && error != simdjson::TAPE_ERROR) ||
      root.current_location().get(location) != simdjson::SUCCESS || location <= padded.data() ||
      location >= padded.data() + document.size()) {
    return std::nullopt;
  }
  return static_cast<std::size_t>(location - padded.data());
}

// Why the full parse refused a settings document, with its place when one is known.
std::string describeSyntaxError(std::string_view document, simdjson::error_code error) {
  switch (error) {
    case simdjson::EMPTY: return "empty: there is no JSON in them";
    case simdjson::UTF8_ERROR: return "not valid JSON: they are not UTF-8 text";
    case simdjson::UNCLOSED_STRING: return "not valid JSON: a string is opened and never closed";
    case simdjson::UNESCAPED_CHARS:
      return "not valid JSON: a string holds a control character, such as a line break, that JSON writes escaped";
    case simdjson::STRING_ERROR: return "not valid JSON: a string holds an escape that JSON does not have";
    default: break;
  }
  const std::optional<std::size_t> offset = syntaxErrorOffset(document);
  if (!offset) {
    return "not valid JSON";
  }
  std::string reason = "not valid JSON at " + lineAndColumnOf(document, *offset);
  const char found = document[*offset];
  const std::size_t before = document.find_last_not_of(" \t\r\n", *offset - 1);
  if ((found == '}' || found == ']') && before != std::string_view::npos && document[before] == ',') {
    reason += found == '}' ? " (a comma before a closing brace)" : " (a comma before a closing bracket)";
  }
  return reason;
}

// The input's document with `imageBase64` as that key's text; `imageAt`: where the text begins.
std::string writeInput(const WorkerInput& input, std::string_view imageBase64, std::size_t& imageAt) {
  std::string out;
  out.reserve(input.script.size() + imageBase64.size() + input.fileName.size() + 128);
  JsonObjectWriter object(out);
  object.text("script", input.script);
  std::string& image = object.nested("imageBase64");
  imageAt = image.size() + 1;
  appendJsonString(image, imageBase64);
  object.text("fileName", input.fileName);
  if (input.file) {
    writeFileInfo(object.nested("file"), *input.file);
  }
  if (input.settings) {
    object.textMap("settings", *input.settings);
  }
  if (input.trace) {
    object.boolean("trace", true);
  }
  object.close();
  return out;
}

}  // namespace

std::optional<WorkerInput> decodeWorkerInput(std::string_view document, std::size_t readableAfterEnd) {
  dom::parser parser;
  dom::element root;
  const bool copyFirst = readableAfterEnd < kDecodePadding;
  if (parser.parse(document.data(), document.size(), copyFirst).get(root) != simdjson::SUCCESS) {
    return std::nullopt;
  }
  return readInput(root);
}

std::optional<WorkerInput> decodeOwnedWorkerInput(std::string document) {
  const std::size_t spare = document.capacity() - document.size();
  const std::optional<PlainText> imageBase64 = plainImageBase64(document, spare);
  // The rest of the document is copied to be read on its own: worth it only for a text that
  // outweighs it.
  if (!imageBase64 || imageBase64->length < document.size() - imageBase64->length) {
    return decodeWorkerInput(document, spare);
  }
  // The document with that text left out reads as the document itself with an empty
  // imageBase64: no byte of the text can end the string or change what follows it.
  std::string rest;
  rest.reserve(document.size() - imageBase64->length + kDecodePadding);
  rest.append(document, 0, imageBase64->offset);
  rest.append(document, imageBase64->offset + imageBase64->length);
  std::optional<WorkerInput> input = decodeWorkerInput(rest, rest.capacity() - rest.size());
  if (!input) {
    return std::nullopt;
  }
  if (!input->imageBase64.empty()) {
    // Not the text that the full read takes, which cannot be; that read decides.
    return decodeWorkerInput(document, spare);
  }
  document.erase(0, imageBase64->offset);
  document.resize(imageBase64->length);
  input->imageBase64 = std::move(document);
  return input;
}

Result<std::map<std::string, std::string>> decodeSettings(std::string_view document) {
  dom::parser parser;
  dom::element root;
  if (const simdjson::error_code error = parser.parse(document.data(), document.size(), true).get(root)) {
    return Status::invalidArgument(describeSyntaxError(document, error));
  }
  dom::object object;
  if (root.get_object().get(object) != simdjson::SUCCESS) {
    return Status::invalidArgument("not a JSON object of strings: the file holds " +
                                   std::string(describeJsonType(root.type())) + ", not an object");
  }
  std::map<std::string, std::string> settings;
  for (dom::key_value_pair field : object) {
    std::string_view text;
    if (field.value.get_string().get(text) != simdjson::SUCCESS) {
      return Status::invalidArgument("not a JSON object of strings: the value of " + jsonQuoted(field.key) + " is " +
                                     std::string(describeJsonType(field.value.type())) + ", not a string in quotes");
    }
    settings[std::string(field.key)] = text;
  }
  return settings;
}

std::optional<WorkerMessage> decodeWorkerMessage(std::string_view line) {
  dom::parser parser;
  dom::element root;
  if (parser.parse(line.data(), line.size(), true).get(root) != simdjson::SUCCESS) {
    return std::nullopt;
  }
  return readMessage(root);
}

std::optional<std::string> encodeWorkerMessage(const WorkerMessage& message) {
  std::string out;
  JsonObjectWriter object(out);
  object.text("type", message.type);
  if (message.fraction && !object.number("fraction", *message.fraction)) {
    return std::nullopt;
  }
  if (message.result) {
    writeOutput(object.nested("result"), *message.result);
  }
  if (message.trace && !writeTraceFields(object, *message.trace)) {
    return std::nullopt;
  }
  object.close();
  return out;
}

std::string encodeWorkerInput(const WorkerInput& input) {
  std::size_t imageAt = 0;
  return writeInput(input, input.imageBase64, imageAt);
}

std::string encodeWorkerInputWithImage(const WorkerInput& input, std::vector<std::string> imagePieces) {
  std::size_t imageAt = 0;
  const std::string rest = writeInput(input, "", imageAt);
  std::size_t imageBytes = 0;
  for (const std::string& piece : imagePieces) {
    imageBytes += piece.size();
  }
  std::string out;
  out.reserve(rest.size() + base64EncodedSize(imageBytes));
  out.append(rest, 0, imageAt);
  // Up to two bytes of a piece wait for the next, so that only the last group is padded.
  std::string carried;
  for (std::string& piece : imagePieces) {
    std::string_view bytes = piece;
    if (!carried.empty()) {
      const std::size_t taken = std::min(3 - carried.size(), bytes.size());
      carried.append(bytes.substr(0, taken));
      bytes.remove_prefix(taken);
      if (carried.size() < 3) {
        continue;
      }
      appendBase64(out, carried);
      carried.clear();
    }
    const std::size_t whole = bytes.size() / 3 * 3;
    appendBase64(out, bytes.substr(0, whole));
    carried.assign(bytes.substr(whole));
    std::string().swap(piece);
  }
  appendBase64(out, carried);
  out.append(rest, imageAt);
  return out;
}

}  // namespace tessary
