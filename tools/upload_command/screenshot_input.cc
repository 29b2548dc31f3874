#include "upload_command/screenshot_input.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>

#include "base/unique_fd.h"
#include "upload_command/script_sniffing.h"

namespace tessary {

namespace {

namespace fs = std::filesystem;

constexpr std::string_view kStandardInputScreenshotName = "screenshot.png";
constexpr std::string_view kStandardInputSource = "from standard input";  // follows "the screenshot"
// A screenshot is read in pieces of this size: a multiple of three bytes, so that no byte waits
// for the next piece as they are encoded, and large enough that a large image takes few.
constexpr std::size_t kScreenshotPieceBytes = 3 << 20;

// Reads a screenshot to its end in pieces of kScreenshotPieceBytes, and refuses it as soon as its
// first bytes differ from the PNG signature (when `pngOnly`), so that a writer of something else is
// never read to its end. No pieces when there was nothing to read.
Result<std::vector<std::string>> readPieces(int fd, const std::string& source, bool pngOnly = true) {
  std::vector<std::string> pieces;
  std::size_t filled = 0;  // of the last piece
  std::size_t total = 0;
  for (;;) {
    if (pieces.empty() || filled == kScreenshotPieceBytes) {
      pieces.emplace_back(kScreenshotPieceBytes, '\0');
      filled = 0;
    }
    const ssize_t got = ::read(fd, pieces.back().data() + filled, kScreenshotPieceBytes - filled);
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) return Status::ioError("cannot read the screenshot " + source + ": " + std::strerror(errno));
    filled += static_cast<std::size_t>(got);
    total += static_cast<std::size_t>(got);
    const std::string_view start = std::string_view(pieces.front()).substr(0, std::min(total, kPngSignature.size()));
    if (got == 0 && total == 0) return std::vector<std::string>{};
    if (pngOnly && (!kPngSignature.starts_with(start) || (got == 0 && total < kPngSignature.size()))) {
      return Status::invalidArgument("the screenshot " + source +
                                     " is not a PNG image: it does not start with the PNG signature");
    }
    if (got == 0) break;
  }
  pieces.back().resize(filled);
  return pieces;
}

}  // namespace

std::string screenshotFileName(const std::string& path) {
  return path == kStandardInputName ? std::string(kStandardInputScreenshotName) : fs::path(path).filename().string();
}

Result<Screenshot> readScreenshot(const std::string& path) {
  Screenshot screenshot;
  Result<std::vector<std::string>> pieces = std::vector<std::string>{};
  if (path == kStandardInputName) {
    screenshot.nothingReadSentence =
        "nothing was read from standard input: there is no screenshot (was the capture cancelled?)";
    pieces = readPieces(STDIN_FILENO, std::string(kStandardInputSource));
  } else {
    std::error_code error;
    if (fs::is_directory(path, error)) {
      return Status::invalidArgument("cannot read the screenshot " + path + ": it is a directory");
    }
    const UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (!fd.valid()) return Status::ioError("cannot read the screenshot " + path + ": " + std::strerror(errno));
    screenshot.nothingReadSentence = "nothing was read from the screenshot " + path + ": the file is empty";
    pieces = readPieces(fd.get(), path);
  }
  if (!pieces.ok()) return std::move(pieces).status();
  screenshot.pieces = std::move(pieces).value();
  screenshot.fileName = screenshotFileName(path);
  return screenshot;
}

Result<std::vector<std::string>> readImagePieces(const std::filesystem::path& path) {
  const UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd.valid()) return Status::ioError("cannot read the screenshot's copy: " + std::string(std::strerror(errno)));
  return readPieces(fd.get(), "copy", false);
}

}  // namespace tessary
