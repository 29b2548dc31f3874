/*
 * Turns the loosely typed option values of a script into checked C++ values. dictionaryOf() takes
 * the object's properties once, and the readers then find their key in that list through lookup().
 * The text and boolean readers treat a value of the wrong type as absent, while byteCountOption()
 * refuses it with a sentence, which extentFor() hands on unchanged.
 */
#include "bridges/upload_options.h"

#include <cmath>

namespace tessary {

namespace {

// Number.MAX_SAFE_INTEGER: above it a script's numbers no longer hold every integer.
constexpr double kLargestSafeInteger = 9007199254740991.0;

}  // namespace

OptionsDictionary dictionaryOf(const std::optional<JsValue>& value) {
  if (!value || !value->isObject()) {
    return {};
  }
  return value->toDictionary().value_or(OptionsDictionary{});
}

// The pointer leads into the dictionary, so it holds only while that dictionary lives unchanged.
// The search is linear and the first match wins.
const JsValue* lookup(const OptionsDictionary& dictionary, std::string_view key) {
  for (const auto& [name, value] : dictionary) {
    if (name == key) {
      return &value;
    }
  }
  return nullptr;
}

std::optional<std::string> textOption(const OptionsDictionary& options, std::string_view key) {
  const JsValue* value = lookup(options, key);
  if (value == nullptr || !value->isString()) {
    return std::nullopt;
  }
  return value->toString();
}

std::variant<std::optional<std::int64_t>, std::string> byteCountOption(const OptionsDictionary& options,
                                                                       std::string_view key) {
  const JsValue* value = lookup(options, key);
  if (value == nullptr || value->isUndefined()) {
    return std::nullopt;
  }
  // Anything that is not a number becomes -1, so that the one range test below refuses it too.
  const double number = value->isNumber() ? value->numberValue() : -1;
  // NaN and the infinities fail the comparisons or the whole-number test.
  if (!(number >= 0 && number <= kLargestSafeInteger) || std::trunc(number) != number) {
    return "Invalid upload option: " + std::string(key) + " must be a whole number of bytes, 0 or more.";
  }
  return static_cast<std::int64_t>(number);
}

std::variant<UploadExtent, std::string> extentFor(const OptionsDictionary& options, std::int64_t fileSize) {
  std::optional<std::int64_t> given[3];
  const std::string_view keys[3] = {"offset", "length", "progressTotal"};
  for (std::size_t i = 0; i < 3; ++i) {
    auto read = byteCountOption(options, keys[i]);
    if (auto* refusal = std::get_if<std::string>(&read)) {
      return std::move(*refusal);
    }
    given[i] = std::get<std::optional<std::int64_t>>(read);
  }
  const auto& [offset, length, progressTotal] = given;
  const std::int64_t first = offset.value_or(0);
  const std::string fileBytes = " the end of the file (" + std::to_string(fileSize) + " bytes).";
  // An offset equal to the file size passes and gives an empty range.
  if (first > fileSize) {
    return "Invalid upload range: offset " + std::to_string(first) + " is beyond" + fileBytes;
  }
  // The offset is at most the file size here, so the difference is never negative: in a file of
  // 100 bytes, offset 40 takes a length of 60 and refuses 61.
  if (length && *length > fileSize - first) {
    return "Invalid upload range: offset " + std::to_string(first) + " and length " + std::to_string(*length) +
           " go beyond" + fileBytes;
  }
  UploadExtent extent;
  extent.range.offset = first;
  extent.range.length = length.value_or(fileSize - first);
  extent.range.endsWithFile = first + extent.range.length == fileSize;
  // Counts an offset of 0 as given, though it sends the same bytes as no offset.
  extent.rangeGiven = offset || length;
  extent.progressTotal = progressTotal;
  return extent;
}

std::optional<bool> booleanOption(const OptionsDictionary& options, std::string_view key) {
  const JsValue* value = lookup(options, key);
  if (value == nullptr || !value->isBoolean()) {
    return std::nullopt;
  }
  return value->booleanValue();
}

}  // namespace tessary
