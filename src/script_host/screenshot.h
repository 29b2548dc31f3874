#pragma once

// The screenshot handed to uploadFile: its base64 text, with an optional data-URL header, decoded
// strictly and written to a new private file in the temporary directory.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <tessary/base/status.h>

namespace tessary {

// The text after a leading "data:image/" + one or more of [A-Za-z0-9_] + ";base64,", or the whole
// text when it does not start with such a header.
std::string_view withoutDataUrlHeader(std::string_view text);

struct ScreenshotFile {
  std::filesystem::path path;
  std::int64_t size = 0;
};

// Decodes the screenshot and writes it whole to "tessary-upload-<UUID>.png" in the temporary
// directory, created new (never through an existing name or link) and readable by its owner only.
// On failure no file is left behind. The path stays remembered for removal by a terminating signal
// (termination_cleanup.h) until finishRun removes the file. A failure's message is the result's
// errorMessage: an invalidArgument for text that is not a screenshot's base64, an ioError for a
// file that could not be written.
Result<ScreenshotFile> prepareScreenshotFile(std::string_view imageBase64);

// The same with `uniquePart` in place of the UUID, so that a test can take the name first.
Result<ScreenshotFile> prepareScreenshotFileNamed(std::string_view imageBase64, std::string_view uniquePart);

}  // namespace tessary
