/*
 * Turns the text of shaping settings into typed values and fills run options with them. Each named
 * parser accepts one kind of value and otherwise returns a refusal worded to follow the name of
 * whatever was read. applyShapingDefault picks the parser by key and stores the result only in an
 * option that is still unset, so explicit options must be in place before defaults are applied.
 * checkShapingDefault and applyShapingDefaults both go through it, so a value is judged alike when
 * checked and when used.
 */
#include "upload_command/shaping_defaults.h"

#include <charconv>
#include <string>

namespace tessary {

namespace {

// The longest side an image is fitted to: beyond it nothing is made smaller.
constexpr int kLongestImageSide = 100000;

// Accepts text only if from_chars consumes all of it: "80" passes for a quality, while "80%" stops
// at the percent sign, "" and " 80" hold no number at their start, and a number too large for int
// sets error. All of these get the same message as a number out of range.
Result<int> wholeNumberIn(std::string_view value, int lowest, int highest) {
  int number = 0;
  const auto [end, error] = std::from_chars(value.data(), value.data() + value.size(), number);
  if (error != std::errc() || end != value.data() + value.size() || number < lowest || number > highest) {
    return Status::invalidArgument("takes a whole number from " + std::to_string(lowest) + " to " +
                                   std::to_string(highest));
  }
  return number;
}

// `default` of `key` given to `options` unless something set it already.
Status applyShapingDefault(UploadCommandOptions& options, std::string_view key, std::string_view value) {
  // In each branch the value is parsed before the option is looked at, so a bad default is refused
  // even where an option already overrides it. A new key needs a branch here, or it ends in the
  // final refusal.
  if (key == "metadata") {
    auto policy = metadataPolicyNamed(value);
    if (!policy.ok()) return policy.status();
    if (!options.metadata) options.metadata = *policy;
  } else if (key == "convert") {
    auto format = conversionFormatNamed(value);
    if (!format.ok()) return format.status();
    if (!options.conversion.format) options.conversion.format = *format;
  } else if (key == "maxSize") {
    auto side = longestSideOf(value);
    if (!side.ok()) return side.status();
    if (!options.conversion.maxSide) options.conversion.maxSide = *side;
  } else if (key == "quality") {
    auto quality = qualityOf(value);
    if (!quality.ok()) return quality.status();
    if (!options.conversion.quality) options.conversion.quality = *quality;
  } else if (key == "convertAbove") {
    auto bytes = byteCountOf(value);
    if (!bytes.ok()) return bytes.status();
    if (!options.convertAbove) options.convertAbove = *bytes;
  } else if (key == "copyAs") {
    auto format = copyFormatNamed(value);
    if (!format.ok()) return format.status();
    if (!options.copyAs) options.copyAs = *format;
  } else {
    return Status::invalidArgument("is no default of a run");
  }
  return {};
}

}  // namespace

Result<MetadataPolicy> metadataPolicyNamed(std::string_view value) {
  if (value == "strip-location") return MetadataPolicy::stripLocation;
  if (value == "strip-all") return MetadataPolicy::stripAll;
  if (value == "keep") return MetadataPolicy::keep;
  return Status::invalidArgument("takes strip-location, strip-all or keep");
}

Result<ImageFormat> conversionFormatNamed(std::string_view value) {
  if (auto format = imageFormatNamed(value)) return *format;
  return Status::invalidArgument("takes png, jpeg, webp or avif");
}

Result<int> longestSideOf(std::string_view value) { return wholeNumberIn(value, 1, kLongestImageSide); }

Result<int> qualityOf(std::string_view value) { return wholeNumberIn(value, 1, 100); }

Result<std::int64_t> byteCountOf(std::string_view value) {
  std::int64_t bytes = 0;
  const auto [end, error] = std::from_chars(value.data(), value.data() + value.size(), bytes);
  // Zero is accepted, a negative count is not, and a number beyond 64 bits is refused through
  // error instead of wrapping.
  if (error != std::errc() || end != value.data() + value.size() || bytes < 0) {
    return Status::invalidArgument("takes a number of bytes");
  }
  return bytes;
}

Result<LinkFormat> copyFormatNamed(std::string_view value) {
  if (auto format = linkFormatNamed(value)) return *format;
  return Status::invalidArgument("takes url, markdown, html or bbcode");
}

Status checkShapingDefault(std::string_view key, std::string_view value) {
  // Every option of a fresh object starts unset, so the value takes the same path as in a real run
  // and the result is then dropped.
  UploadCommandOptions scratch;
  if (Status applied = applyShapingDefault(scratch, key, value); !applied.ok()) {
    return Status::invalidArgument("\"" + std::string(key) + "\" " + applied.message());
  }
  return {};
}

std::vector<std::string> applyShapingDefaults(UploadCommandOptions& options, const ShapingDefaults& defaults,
                                              std::string_view source) {
  std::vector<std::string> refused;
  // One bad default does not stop the others. A default that could not be read brings its own full
  // sentence, while one refused here gets its key and source in front: with source "config.json",
  // a quality of 101 gives "quality" in config.json takes a whole number from 1 to 100.
  for (const auto& [key, value] : defaults) {
    if (!value.ok()) {
      refused.push_back(value.status().message());
      continue;
    }
    if (Status applied = applyShapingDefault(options, key, *value); !applied.ok()) {
      refused.push_back("\"" + key + "\" in " + std::string(source) + " " + applied.message());
    }
  }
  return refused;
}

}  // namespace tessary
