#include <tessary/protocol/messages.h>

#include <simdjson.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <map>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

#include "base/base64.h"
#include "base/utf8.h"
#include "protocol/json_writer.h"

namespace tessary {

WorkerMessage WorkerMessage::progress(double fraction) {
  WorkerMessage message{std::string(kProgressMessageType)};
  message.fraction = fraction;
  return message;
}

WorkerMessage WorkerMessage::resultOf(WorkerOutput output) {
  WorkerMessage message{std::string(kResultMessageType)};
  message.result = std::move(output);
  return message;
}

WorkerMessage WorkerMessage::traceOf(TraceEvent event) {
  WorkerMessage message{std::string(kTraceMessageType)};
  message.trace = std::move(event);
  return message;
}

WorkerMessage WorkerMessage::resumeOf(std::map<std::string, std::string> resume) {
  WorkerMessage message{std::string(kResumeMessageType)};
  message.resume = std::move(resume);
  return message;
}

// A message's own keys; a trace line's event fields lie beside them in the same object.
template <>
inline constexpr auto kFieldsOf<WorkerMessage> = std::tuple{
    requiredField("type", &WorkerMessage::type),
    optionalField("fraction", &WorkerMessage::fraction),
    optionalField("result", &WorkerMessage::result),
    optionalField("resume", &WorkerMessage::resume),
};

namespace {

namespace dom = simdjson::dom;

static_assert(kDecodePadding >= simdjson::SIMDJSON_PADDING);

// ---- Reading ---------------------------------------------------------------------------------

template <typename Record>
std::optional<Record> readRecord(dom::element element);

bool readValue(dom::element value, std::string& out) {
  std::string_view text;
  if (value.get_string().get(text) != simdjson::SUCCESS) {
    return false;
  }
  out.assign(text);
  return true;
}

// A double (12.5, also 1e3) or an integer beyond int64 is refused.
bool readValue(dom::element value, std::int64_t& out) { return value.get_int64().get(out) == simdjson::SUCCESS; }

bool readValue(dom::element value, double& out) { return value.get_double().get(out) == simdjson::SUCCESS; }

// An opt-in: true turns it on; any other value leaves it off without failing the read.
bool readValue(dom::element value, bool& out) {
  bool on = false;
  out = value.get_bool().get(on) == simdjson::SUCCESS && on;
  return true;
}

bool readValue(dom::element value, std::vector<std::string>& out) {
  dom::array array;
  if (value.get_array().get(array) != simdjson::SUCCESS) {
    return false;
  }
  std::vector<std::string> list;
  for (dom::element item : array) {
    if (!readValue(item, list.emplace_back())) {
      return false;
    }
  }
  out = std::move(list);
  return true;
}

// A list of [name, value] pairs of texts.
bool readValue(dom::element value, TraceEvent::HeaderList& out) {
  dom::array array;
  if (value.get_array().get(array) != simdjson::SUCCESS) {
    return false;
  }
  TraceEvent::HeaderList pairs;
  for (dom::element item : array) {
    std::vector<std::string> pair;
    if (!readValue(item, pair) || pair.size() != 2) {
      return false;
    }
    pairs.emplace_back(std::move(pair[0]), std::move(pair[1]));
  }
  out = std::move(pairs);
  return true;
}

// An object whose values are all strings; a repeated name keeps its last value.
bool readValue(dom::element value, std::map<std::string, std::string>& out) {
  dom::object object;
  if (value.get_object().get(object) != simdjson::SUCCESS) {
    return false;
  }
  std::map<std::string, std::string> map;
  for (dom::key_value_pair field : object) {
    if (!readValue(field.value, map[std::string(field.key)])) {
      return false;
    }
  }
  out = std::move(map);
  return true;
}

template <DescribedRecord Record>
bool readValue(dom::element value, Record& out) {
  std::optional<Record> record = readRecord<Record>(value);
  if (!record) {
    return false;
  }
  out = std::move(*record);
  return true;
}

// Null reads as none.
template <typename Value>
bool readValue(dom::element value, std::optional<Value>& out) {
  if (value.is_null()) {
    out.reset();
    return true;
  }
  Value read{};
  if (!readValue(value, read)) {
    return false;
  }
  out = std::move(read);
  return true;
}

template <typename Record>
constexpr auto kKeysOf = std::apply([](const auto&... field) { return std::array{field.name...}; }, kFieldsOf<Record>);

// One bit per field of the table, set for a required one.
template <typename Record>
constexpr std::uint64_t requiredBits() {
  static_assert(kFieldCountOf<Record> <= 64);
  std::uint64_t bits = 0;
  std::size_t index = 0;
  forEachField<Record>([&](const auto& field) {
    if (field.required) {
      bits |= std::uint64_t{1} << index;
    }
    ++index;
  });
  return bits;
}

// Reads the value into the table's field at `index`; false for a value of the wrong type.
template <typename Record>
bool readFieldAt(Record& record, std::size_t index, dom::element value) {
  bool read = true;
  std::size_t at = 0;
  forEachField<Record>([&](const auto& field) {
    if (at++ == index) {
      read = readValue(value, record.*field.member);
    }
  });
  return read;
}

// None when the element is not an object, a field's value is of the wrong type, or a required key
// is missing. Keys that the table does not name are skipped.
template <typename Record>
std::optional<Record> readRecord(dom::element element) {
  dom::object object;
  if (element.get_object().get(object) != simdjson::SUCCESS) {
    return std::nullopt;
  }
  constexpr auto& keys = kKeysOf<Record>;
  constexpr std::uint64_t required = requiredBits<Record>();
  Record record;
  std::uint64_t seen = 0;
  for (dom::key_value_pair field : object) {
    const std::size_t index = static_cast<std::size_t>(std::find(keys.begin(), keys.end(), field.key) - keys.begin());
    if (index == keys.size()) {
      continue;
    }
    seen |= std::uint64_t{1} << index;
    if (!readFieldAt(record, index, field.value)) {
      return std::nullopt;
    }
  }
  if ((seen & required) != required) {
    return std::nullopt;
  }
  return record;
}

// A trace line's event fields lie beside the message's own keys, which its table skips.
std::optional<WorkerMessage> readMessage(dom::element element) {
  std::optional<WorkerMessage> message = readRecord<WorkerMessage>(element);
  if (message && message->type == kTraceMessageType) {
    message->trace = readRecord<TraceEvent>(element);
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

// ---- Writing ---------------------------------------------------------------------------------

// The record's fields, in its table's order, into the object that holds them.
template <typename Record>
bool writeFields(JsonObjectWriter& object, const Record& record);

// Each writeValue writes one key and its value, or nothing for a value of none; false, with
// nothing written, for a number that is not finite.

bool writeValue(JsonObjectWriter& object, std::string_view key, const std::string& value) {
  object.text(key, value);
  return true;
}

bool writeValue(JsonObjectWriter& object, std::string_view key, std::int64_t value) {
  object.integer(key, value);
  return true;
}

bool writeValue(JsonObjectWriter& object, std::string_view key, double value) { return object.number(key, value); }

// Only true is written: an absent key reads as false.
bool writeValue(JsonObjectWriter& object, std::string_view key, bool value) {
  if (value) {
    object.boolean(key, true);
  }
  return true;
}

bool writeValue(JsonObjectWriter& object, std::string_view key, const std::vector<std::string>& value) {
  object.textList(key, value);
  return true;
}

bool writeValue(JsonObjectWriter& object, std::string_view key, const TraceEvent::HeaderList& value) {
  object.textPairs(key, value);
  return true;
}

bool writeValue(JsonObjectWriter& object, std::string_view key, const std::map<std::string, std::string>& value) {
  object.textMap(key, value);
  return true;
}

template <DescribedRecord Record>
bool writeValue(JsonObjectWriter& object, std::string_view key, const Record& value) {
  JsonObjectWriter nested(object.nested(key));
  const bool written = writeFields(nested, value);
  nested.close();
  return written;
}

template <typename Value>
bool writeValue(JsonObjectWriter& object, std::string_view key, const std::optional<Value>& value) {
  return !value || writeValue(object, key, *value);
}

template <typename Record>
bool writeFields(JsonObjectWriter& object, const Record& record) {
  bool written = true;
  forEachField<Record>(
      [&](const auto& field) { written = written && writeValue(object, field.name, record.*field.member); });
  return written;
}

// What a JSON value is, in a person's words.
std::string_view describeJsonType(dom::element_type type) {
  switch (type) {
    case dom::element_type::ARRAY:
      return "a list";
    case dom::element_type::OBJECT:
      return "an object";
    case dom::element_type::INT64:
    case dom::element_type::UINT64:
    case dom::element_type::DOUBLE:
      return "a number";
    case dom::element_type::STRING:
      return "a string";
    case dom::element_type::BOOL:
      return "true or false";
    case dom::element_type::NULL_VALUE:
      return "null";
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
    case simdjson::EMPTY:
      return "empty: there is no JSON in them";
    case simdjson::UTF8_ERROR:
      return "not valid JSON: they are not UTF-8 text";
    case simdjson::UNCLOSED_STRING:
      return "not valid JSON: a string is opened and never closed";
    case simdjson::UNESCAPED_CHARS:
      return "not valid JSON: a string holds a control character, such as a line break, that JSON writes escaped";
    case simdjson::STRING_ERROR:
      return "not valid JSON: a string holds an escape that JSON does not have";
    default:
      break;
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
  forEachField<WorkerInput>([&](const auto& field) {
    if constexpr (std::is_same_v<decltype(field.member), decltype(&WorkerInput::imageBase64)>) {
      if (field.member == &WorkerInput::imageBase64) {
        std::string& image = object.nested(field.name);
        imageAt = image.size() + 1;
        appendJsonString(image, imageBase64);
        return;
      }
    }
    static_assert(!std::is_same_v<typename std::remove_cvref_t<decltype(field)>::MemberType, std::optional<double>>,
                  "an input holds no number that can fail to be written");
    (void)writeValue(object, field.name, input.*field.member);
  });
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
  return readRecord<WorkerInput>(root);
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
  if (!writeFields(object, message) || (message.trace && !writeFields(object, *message.trace))) {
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
