/*
 * Builds JSON by appending to a string that the caller owns, with no document tree in between.
 * JsonObjectWriter's methods each put a key through name(), which settles the comma, and then
 * append the value. Keys and texts alike go through appendJsonString. Nested objects are further
 * writers on the same buffer, so an inner object must be closed before the outer one goes on.
 */
#include "protocol/json_writer.h"

#include <charconv>
#include <cmath>

#include "base/utf8.h"

namespace tessary {

namespace {

template <typename Number>
void appendNumber(std::string& out, Number value) {
  // The longest values fit: an int64 takes at most 20 characters and a shortest-form double 24, as
  // in -2.2250738585072014e-308. So the error code needs no look.
  char buffer[32];
  auto written = std::to_chars(buffer, buffer + sizeof buffer, value);
  out.append(buffer, written.ptr);
}

}  // namespace

void appendJsonString(std::string& out, std::string_view text) {
  static constexpr char kHexDigits[] = "0123456789abcdef";
  static constexpr std::string_view kReplacementText = "\xEF\xBF\xBD";
  out.push_back('"');
  std::size_t runStart = 0;  // bytes [runStart, i) are copied as they are
  std::size_t i = 0;
  while (i < text.size()) {
    const auto byte = static_cast<unsigned char>(text[i]);
    if (byte >= 0x20 && byte < 0x80 && byte != '"' && byte != '\\') {
      ++i;
      continue;
    }
    std::size_t length = 1;  // the bytes that the escape or the replacement stands for
    if (byte >= 0x80) {
      const Utf8Step step = decodeUtf8Step(text.substr(i));
      // A well-formed sequence stays in the current run and is copied with it later.
      if (step.wellFormed) {
        i += step.length;
        continue;
      }
      length = step.length;
    }
    // The pending run has to go out before the escape, or the text would change order.
    out.append(text, runStart, i - runStart);
    switch (byte) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\b':
        out += "\\b";
        break;
      case '\f':
        out += "\\f";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      default:
        if (byte < 0x20) {
          out += "\\u00";
          out.push_back(kHexDigits[byte >> 4]);
          out.push_back(kHexDigits[byte & 0xF]);
        } else {
          out += kReplacementText;
        }
    }
    i += length;
    runStart = i;
  }
  out.append(text, runStart, text.size() - runStart);
  out.push_back('"');
}

std::string jsonQuoted(std::string_view text) {
  std::string out;
  out.reserve(text.size() + 2);
  appendJsonString(out, text);
  return out;
}

void JsonObjectWriter::text(std::string_view key, std::string_view value) {
  name(key);
  appendJsonString(out_, value);
}

void JsonObjectWriter::optionalText(std::string_view key, const std::optional<std::string>& value) {
  if (value) {
    text(key, *value);
  }
}

void JsonObjectWriter::integer(std::string_view key, std::int64_t value) {
  name(key);
  appendNumber(out_, value);
}

bool JsonObjectWriter::number(std::string_view key, double value) {
  if (!std::isfinite(value)) {
    return false;
  }
  // The key follows the check, so a refused value leaves neither a key nor a comma behind.
  name(key);
  // The search below starts here, so a dot in earlier text or in the key cannot pass for this
  // number's fraction.
  const std::size_t start = out_.size();
  appendNumber(out_, value);  // shortest text that reads back as the same double
  // The shortest form of a large double can be a plain integer beyond 64 bits, which readers
  // take for an integer and refuse; a fraction part keeps it a double.
  constexpr double kIntegerLimit = 9223372036854775808.0;  // 2^63
  if (std::abs(value) >= kIntegerLimit && out_.find_first_of(".eE", start) == std::string::npos) {
    out_.append(".0");
  }
  return true;
}

void JsonObjectWriter::textList(std::string_view key, const std::vector<std::string>& values) {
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

void JsonObjectWriter::boolean(std::string_view key, bool value) {
  name(key);
  out_ += value ? "true" : "false";
}

void JsonObjectWriter::textPairs(std::string_view key, const std::vector<std::pair<std::string, std::string>>& pairs) {
  name(key);
  out_.push_back('[');
  for (std::size_t i = 0; i < pairs.size(); ++i) {
    out_ += i != 0 ? ",[" : "[";
    appendJsonString(out_, pairs[i].first);
    out_.push_back(',');
    appendJsonString(out_, pairs[i].second);
    out_.push_back(']');
  }
  out_.push_back(']');
}

void JsonObjectWriter::textMap(std::string_view key, const std::map<std::string, std::string>& values) {
  name(key);
  // The inner writer has its own first_, so its first key gets no comma.
  JsonObjectWriter object(out_);
  for (const auto& [name, value] : values) {
    object.text(name, value);
  }
  object.close();
}

std::string& JsonObjectWriter::nested(std::string_view key) {
  name(key);
  return out_;
}

void JsonObjectWriter::name(std::string_view key) {
  if (!first_) {
    out_.push_back(',');
  }
  first_ = false;
  appendJsonString(out_, key);
  out_.push_back(':');
}

}  // namespace tessary
