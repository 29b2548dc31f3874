#include "messages/messages.h"

#include <simdjson.h>

#include <charconv>
#include <cmath>
#include <cstdint>
#include <map>
#include <utility>
#include <vector>

namespace tessary {

WorkerMessage WorkerMessage::progress(double fraction) {
  return WorkerMessage{std::string(kProgressMessageType), fraction, std::nullopt};
}

WorkerMessage WorkerMessage::resultOf(WorkerOutput output) {
  return WorkerMessage{std::string(kResultMessageType), std::nullopt, std::move(output)};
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

std::optional<WorkerFileInfo> readFileInfo(dom::element element) {
  dom::object object;
  if (element.get_object().get(object) != simdjson::SUCCESS) {
    return std::nullopt;
  }
  enum : unsigned { kPath, kFileName, kMimeType, kSize, kCaptureType, kRequiredCount };
  RequiredKeys required(kRequiredCount);
  WorkerFileInfo info;
  for (dom::key_value_pair field : object) {
    bool ok = true;
    if (field.key == "path") {
      ok = readText(field.value, info.path);
      required.see(kPath);
    } else if (field.key == "fileName") {
      ok = readText(field.value, info.fileName);
      required.see(kFileName);
    } else if (field.key == "mimeType") {
      ok = readText(field.value, info.mimeType);
      required.see(kMimeType);
    } else if (field.key == "size") {
      // A double (12.5, also 1e3) or an integer beyond int64 is refused here.
      ok = field.value.get_int64().get(info.size) == simdjson::SUCCESS;
      required.see(kSize);
    } else if (field.key == "captureType") {
      ok = readText(field.value, info.captureType);
      required.see(kCaptureType);
    } else if (field.key == "text") {
      ok = readOptionalText(field.value, info.text);
    }
    if (!ok) {
      return std::nullopt;
    }
  }
  if (!required.allSeen()) {
    return std::nullopt;
  }
  return info;
}

std::optional<WorkerInput> readInput(dom::element element) {
  dom::object object;
  if (element.get_object().get(object) != simdjson::SUCCESS) {
    return std::nullopt;
  }
  enum : unsigned { kScript, kImageBase64, kFileName, kRequiredCount };
  RequiredKeys required(kRequiredCount);
  WorkerInput input;
  for (dom::key_value_pair field : object) {
    bool ok = true;
    if (field.key == "script") {
      ok = readText(field.value, input.script);
      required.see(kScript);
    } else if (field.key == "imageBase64") {
      ok = readText(field.value, input.imageBase64);
      required.see(kImageBase64);
    } else if (field.key == "fileName") {
      ok = readText(field.value, input.fileName);
      required.see(kFileName);
    } else if (field.key == "file") {
      if (field.value.is_null()) {
        input.file.reset();
      } else {
        input.file = readFileInfo(field.value);
        ok = input.file.has_value();
      }
    } else if (field.key == "settings") {
      ok = readSettings(field.value, input.settings);
    }
    if (!ok) {
      return std::nullopt;
    }
  }
  if (!required.allSeen()) {
    return std::nullopt;
  }
  return input;
}

std::optional<WorkerOutput> readOutput(dom::element element) {
  dom::object object;
  if (element.get_object().get(object) != simdjson::SUCCESS) {
    return std::nullopt;
  }
  enum : unsigned { kLogs, kRequiredCount };
  RequiredKeys required(kRequiredCount);
  WorkerOutput output;
  for (dom::key_value_pair field : object) {
    bool ok = true;
    if (field.key == "url") {
      ok = readOptionalText(field.value, output.url);
    } else if (field.key == "errorKind") {
      ok = readOptionalText(field.value, output.errorKind);
    } else if (field.key == "errorMessage") {
      ok = readOptionalText(field.value, output.errorMessage);
    } else if (field.key == "logs") {
      ok = readTextList(field.value, output.logs);
      required.see(kLogs);
    }
    if (!ok) {
      return std::nullopt;
    }
  }
  if (!required.allSeen()) {
    return std::nullopt;
  }
  return output;
}

std::optional<WorkerMessage> readMessage(dom::element element) {
  dom::object object;
  if (element.get_object().get(object) != simdjson::SUCCESS) {
    return std::nullopt;
  }
  enum : unsigned { kType, kRequiredCount };
  RequiredKeys required(kRequiredCount);
  WorkerMessage message;
  for (dom::key_value_pair field : object) {
    bool ok = true;
    if (field.key == "type") {
      ok = readText(field.value, message.type);
      required.see(kType);
    } else if (field.key == "fraction") {
      double fraction = 0;
      if (field.value.is_null()) {
        message.fraction.reset();
      } else if ((ok = field.value.get_double().get(fraction) == simdjson::SUCCESS)) {
        message.fraction = fraction;
      }
    } else if (field.key == "result") {
      if (field.value.is_null()) {
        message.result.reset();
      } else {
        message.result = readOutput(field.value);
        ok = message.result.has_value();
      }
    }
    if (!ok) {
      return std::nullopt;
    }
  }
  if (!required.allSeen()) {
    return std::nullopt;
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

// Length of the well-formed UTF-8 sequence that starts `rest` (whose first byte is not ASCII),
// or 0 when it is ill-formed: overlong, a surrogate, beyond U+10FFFF or cut short.
std::size_t utf8SequenceLength(std::string_view rest) {
  auto byteAt = [&rest](std::size_t i) { return static_cast<unsigned char>(rest[i]); };
  const unsigned char lead = byteAt(0);
  std::size_t length = 0;
  unsigned char secondLow = 0x80;
  unsigned char secondHigh = 0xBF;
  if (lead >= 0xC2 && lead <= 0xDF) {
    length = 2;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    length = 3;
    secondLow = lead == 0xE0 ? 0xA0 : 0x80;
    secondHigh = lead == 0xED ? 0x9F : 0xBF;
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    length = 4;
    secondLow = lead == 0xF0 ? 0x90 : 0x80;
    secondHigh = lead == 0xF4 ? 0x8F : 0xBF;
  } else {
    return 0;
  }
  if (rest.size() < length || byteAt(1) < secondLow || byteAt(1) > secondHigh) {
    return 0;
  }
  for (std::size_t i = 2; i < length; ++i) {
    if (byteAt(i) < 0x80 || byteAt(i) > 0xBF) {
      return 0;
    }
  }
  return length;
}

void appendJsonString(std::string& out, std::string_view text) {
  static constexpr char kHexDigits[] = "0123456789abcdef";
  static constexpr std::string_view kReplacementCharacter = "\xEF\xBF\xBD";
  out.push_back('"');
  std::size_t runStart = 0;  // bytes [runStart, i) are copied as they are
  std::size_t i = 0;
  while (i < text.size()) {
    const auto byte = static_cast<unsigned char>(text[i]);
    if (byte >= 0x20 && byte < 0x80 && byte != '"' && byte != '\\') {
      ++i;
      continue;
    }
    if (byte >= 0x80) {
      if (std::size_t length = utf8SequenceLength(text.substr(i)); length != 0) {
        i += length;
        continue;
      }
    }
    out.append(text, runStart, i - runStart);
    switch (byte) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\b': out += "\\b"; break;
      case '\f': out += "\\f"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        if (byte < 0x20) {
          out += "\\u00";
          out.push_back(kHexDigits[byte >> 4]);
          out.push_back(kHexDigits[byte & 0xF]);
        } else {
          out += kReplacementCharacter;
        }
    }
    runStart = ++i;
  }
  out.append(text, runStart, text.size() - runStart);
  out.push_back('"');
}

// Writes one compact object into `out`, keys in call order; close() ends it.
class JsonObjectWriter {
 public:
  explicit JsonObjectWriter(std::string& out) : out_(out) { out_.push_back('{'); }

  void text(std::string_view key, std::string_view value) {
    name(key);
    appendJsonString(out_, value);
  }

  void optionalText(std::string_view key, const std::optional<std::string>& value) {
    if (value) {
      text(key, *value);
    }
  }

  void integer(std::string_view key, std::int64_t value) {
    name(key);
    appendNumber(value);
  }

  // False, and nothing written, when the value is not finite: JSON has no form for it.
  [[nodiscard]] bool number(std::string_view key, double value) {
    if (!std::isfinite(value)) {
      return false;
    }
    name(key);
    const std::size_t start = out_.size();
    appendNumber(value);  // shortest text that reads back as the same double
    // The shortest form of a large double can be a plain integer beyond 64 bits, which readers
    // take for an integer and refuse; a fraction part keeps it a double.
    constexpr double kIntegerLimit = 9223372036854775808.0;  // 2^63
    if (std::abs(value) >= kIntegerLimit && out_.find_first_of(".eE", start) == std::string::npos) {
      out_.append(".0");
    }
    return true;
  }

  void textList(std::string_view key, const std::vector<std::string>& values) {
    name(key);
    out_.push_back('[');
    for (std::size_t i = 0; i < values.size(); ++i) {
      if (i != 0) {
        out_.push_back(',');
      }
      appendJsonString(out_, values[i]);
    }
    out_.push_back(']');
  }

  // Starts the value of `key`; the caller writes one nested object into the returned buffer.
  std::string& nested(std::string_view key) {
    name(key);
    return out_;
  }

  void textMap(std::string_view key, const std::map<std::string, std::string>& values) {
    name(key);
    JsonObjectWriter object(out_);
    for (const auto& [name, value] : values) {
      object.text(name, value);
    }
    object.close();
  }

  void close() { out_.push_back('}'); }

 private:
  void name(std::string_view key) {
    if (!first_) {
      out_.push_back(',');
    }
    first_ = false;
    appendJsonString(out_, key);
    out_.push_back(':');
  }

  template <typename Number>
  void appendNumber(Number value) {
    char buffer[32];
    auto written = std::to_chars(buffer, buffer + sizeof buffer, value);
    out_.append(buffer, written.ptr);
  }

  std::string& out_;
  bool first_ = true;
};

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

void writeOutput(std::string& out, const WorkerOutput& output) {
  JsonObjectWriter object(out);
  object.optionalText("url", output.url);
  object.optionalText("errorKind", output.errorKind);
  object.optionalText("errorMessage", output.errorMessage);
  object.textList("logs", output.logs);
  object.close();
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
  object.close();
  return out;
}

std::string jsonQuoted(std::string_view text) {
  std::string out;
  out.reserve(text.size() + 2);
  appendJsonString(out, text);
  return out;
}

std::string encodeWorkerInput(const WorkerInput& input) {
  std::string out;
  out.reserve(input.script.size() + input.imageBase64.size() + input.fileName.size() + 128);
  JsonObjectWriter object(out);
  object.text("script", input.script);
  object.text("imageBase64", input.imageBase64);
  object.text("fileName", input.fileName);
  if (input.file) {
    writeFileInfo(object.nested("file"), *input.file);
  }
  if (input.settings) {
    object.textMap("settings", *input.settings);
  }
  object.close();
  return out;
}

}  // namespace tessary
