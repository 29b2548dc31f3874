#pragma once

// The JSON writer behind the records' encoders, for programs that write JSON of their own too:
// compact, one line, text escaped so that a control character never appears raw and ill-formed
// UTF-8 is replaced by the rule of base/utf8.h, so that every document written reads back.
// Safe to use from any thread on buffers of its own.

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tessary {

// Appends `text` to `out` as one JSON string value, quotes included.
void appendJsonString(std::string& out, std::string_view text);

// `text` as one JSON string value, quotes included.
std::string jsonQuoted(std::string_view text);

// Writes one compact object into `out`, keys in call order; close() ends it.
class JsonObjectWriter {
 public:
  explicit JsonObjectWriter(std::string& out) : out_(out) { out_.push_back('{'); }

  void text(std::string_view key, std::string_view value);
  // Nothing when the value is none.
  void optionalText(std::string_view key, const std::optional<std::string>& value);
  void integer(std::string_view key, std::int64_t value);
  // False, and nothing written, when the value is not finite: JSON has no form for it.
  [[nodiscard]] bool number(std::string_view key, double value);
  void textList(std::string_view key, const std::vector<std::string>& values);
  void boolean(std::string_view key, bool value);
  // A list of [name, value] pairs of texts, in the list's order.
  void textPairs(std::string_view key, const std::vector<std::pair<std::string, std::string>>& pairs);
  // A nested object of texts, in the map's order.
  void textMap(std::string_view key, const std::map<std::string, std::string>& values);
  // Starts the value of `key`; the caller writes one nested value into the returned buffer.
  std::string& nested(std::string_view key);
  void close() { out_.push_back('}'); }

 private:
  void name(std::string_view key);

  std::string& out_;
  bool first_ = true;
};

}  // namespace tessary
