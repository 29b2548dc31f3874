#pragma once

// What the natives that send a file from disk (nativeUploadFile, nativeSFTP) read from a script's
// options object the same way: its keys, text and byte counts, and the range of the file to send.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "platform/js_engine.h"
#include "upload/body_stream.h"

namespace tessary {

using OptionsDictionary = std::vector<std::pair<std::string, JsValue>>;

// The object's enumerable properties; none for anything that is not an object.
OptionsDictionary dictionaryOf(const std::optional<JsValue>& value);

// The value of `key`; null when absent.
const JsValue* lookup(const OptionsDictionary& dictionary, std::string_view key);

// The text of `key` when it is a string; none otherwise.
std::optional<std::string> textOption(const OptionsDictionary& options, std::string_view key);

// The value of `key` when it is a boolean; none otherwise.
std::optional<bool> booleanOption(const OptionsDictionary& options, std::string_view key);

// A byte count of the options: none when the key is absent or undefined, the refusal's sentence
// when its value is anything but a whole number from 0 to the largest safe integer.
std::variant<std::optional<std::int64_t>, std::string> byteCountOption(const OptionsDictionary& options,
                                                                       std::string_view key);

// What of the file an upload sends, and its share of a progress total.
struct UploadExtent {
  FileRange range;
  bool rangeGiven = false;  // the script gave offset or length
  std::optional<std::int64_t> progressTotal;
};

// The extent that the options ask for (offset, length, progressTotal), within a file of `fileSize`
// bytes; the refusal's sentence when a value is not a byte count or the range goes beyond the end
// of the file.
std::variant<UploadExtent, std::string> extentFor(const OptionsDictionary& options, std::int64_t fileSize);

}  // namespace tessary
