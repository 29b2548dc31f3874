#pragma once

// The values of what a run does to an image and its link, as options, a destination's options.json
// and config.json give them, read by one set of rules.

#include <string_view>

#include <tessary/base/status.h>

#include "files/user_config.h"
#include "upload_command/run_options.h"

namespace tessary {

// "strip-location", "strip-all", "keep"; png, jpeg, webp, avif; a longest side of 1 to 100000
// pixels; a quality of 1 to 100; url, markdown, html, bbcode. Each refusal is an invalidArgument
// that says what is taken ("takes png, jpeg, webp or avif"), for the caller to name what it read.
Result<MetadataPolicy> metadataPolicyNamed(std::string_view value);
Result<ImageFormat> conversionFormatNamed(std::string_view value);
Result<int> longestSideOf(std::string_view value);
Result<int> qualityOf(std::string_view value);
Result<LinkFormat> copyFormatNamed(std::string_view value);

// The values of --convert and --copy-as, for the shells' completion.
inline constexpr std::string_view kImageFormatChoices = "png jpeg webp avif";
inline constexpr std::string_view kLinkFormatChoices = "url markdown html bbcode";

// The default `key` (of kShapingKeys) given `value`, checked: the refusal names the key.
Status checkShapingDefault(std::string_view key, std::string_view value);

// Each of `defaults` given to `options` where neither an option nor an earlier default set it.
// A default that cannot be read or is refused is left out and returned, one sentence each, naming
// `source` (where they were read).
std::vector<std::string> applyShapingDefaults(UploadCommandOptions& options, const ShapingDefaults& defaults,
                                              std::string_view source);

}  // namespace tessary
