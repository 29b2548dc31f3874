#pragma once

// The image of a screenshot run (--screenshot PNG, or - for standard input), read in pieces for the
// worker's input and refused on its first bytes when it is no PNG.

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include <tessary/base/status.h>

namespace tessary {

// What --screenshot names for standard input.
inline constexpr std::string_view kStandardInputName = "-";

struct Screenshot {
  // The image in pieces of a multiple of three bytes, as encodeWorkerInputWithImage takes them;
  // none when nothing was read (a capture that was cancelled gives nothing).
  std::vector<std::string> pieces;
  // The name it reaches the script with: the file's own, or screenshot.png for standard input.
  std::string fileName;
  // With no pieces, the sentence that says nothing was read, and from where.
  std::string nothingReadSentence;
};

// The name the screenshot `path` names reaches the script with, before it is read.
std::string screenshotFileName(const std::string& path);

// Reads the screenshot `path` names to its end; an invalidArgument when it is a directory or does
// not start as a PNG, an ioError when it cannot be read.
Result<Screenshot> readScreenshot(const std::string& path);

// A screenshot's copy as made for the upload (its metadata removed, converted), whatever its format,
// in the same pieces.
Result<std::vector<std::string>> readImagePieces(const std::filesystem::path& path);

}  // namespace tessary
