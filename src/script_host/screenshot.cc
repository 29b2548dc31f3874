#include "script_host/screenshot.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstdlib>
#include <system_error>

#include "base/base64.h"
#include "base/temporary_directory.h"
#include "base/unique_fd.h"
#include "base/uuid.h"
#include "base/write_all.h"
#include "run/termination_cleanup.h"

namespace tessary {

namespace {

constexpr std::string_view kUndecodableMessage = "The screenshot couldn't be prepared for upload.";
constexpr std::string_view kWriteFailurePrefix = "The screenshot couldn't be prepared for upload: ";
constexpr std::string_view kTempFilePrefix = "tessary-upload-";
constexpr std::string_view kTempFileSuffix = ".png";

bool isWordCharacter(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_';
}

// The description of a failed file operation, as a sentence.
std::string describeError(std::error_code error) { return error.message() + "."; }

Status writeFailure(std::error_code error) {
  return Status::ioError(std::string(kWriteFailurePrefix) + describeError(error));
}

Status undecodable() { return Status::invalidArgument(std::string(kUndecodableMessage)); }

}  // namespace

std::string_view withoutDataUrlHeader(std::string_view text) {
  constexpr std::string_view kStart = "data:image/";
  constexpr std::string_view kEnd = ";base64,";
  if (!text.starts_with(kStart)) {
    return text;
  }
  std::size_t position = kStart.size();
  while (position < text.size() && isWordCharacter(text[position])) {
    ++position;
  }
  if (position == kStart.size() || !text.substr(position).starts_with(kEnd)) {
    return text;
  }
  return text.substr(position + kEnd.size());
}

Result<ScreenshotFile> prepareScreenshotFile(std::string_view imageBase64) {
  return prepareScreenshotFileNamed(imageBase64, randomUuidText());
}

Result<ScreenshotFile> prepareScreenshotFileNamed(std::string_view imageBase64, std::string_view uniquePart) {
  const std::string_view text = withoutDataUrlHeader(imageBase64);
  const std::optional<std::size_t> size = base64DecodedSize(text);
  if (!size) {
    return undecodable();
  }
  // The file is written as the text decodes, a chunk at a time, so that the image never needs a
  // buffer of its own size. A failure of the file reports undecodable text as undecodable, as a
  // decoding before any writing would.
  const auto failure = [&](std::error_code error) {
    return isStrictBase64(text) ? writeFailure(error) : undecodable();
  };
  const std::filesystem::path directory = temporaryDirectory();
  std::filesystem::path path =
      directory / (std::string(kTempFilePrefix) + std::string(uniquePart) + std::string(kTempFileSuffix));

  // Remembered before the file exists, so that a terminating signal at any later moment removes it.
  rememberTempFileForTermination(path);
  // O_EXCL: never through a name that exists, a planted link included; 0600: the owner only.
  UniqueFd file(::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600));
  if (!file.valid()) {
    const std::error_code openError(errno, std::generic_category());
    forgetTempFileForTermination();
    return failure(openError);
  }
  std::error_code writeError;
  const ChunkedDecoding decoding = decodeBase64StrictInChunks(text, [&](const std::uint8_t* bytes, std::size_t count) {
    writeError = writeAll(file.get(), std::string_view(reinterpret_cast<const char*>(bytes), count));
    return !writeError;
  });
  if (decoding != ChunkedDecoding::decoded) {
    file.reset();
    ::unlink(path.c_str());
    forgetTempFileForTermination();
    return decoding == ChunkedDecoding::notBase64 ? undecodable() : failure(writeError);
  }
  if (::close(file.release()) != 0 && errno != EINTR) {
    const std::error_code closeError(errno, std::generic_category());
    ::unlink(path.c_str());
    forgetTempFileForTermination();
    return writeFailure(closeError);
  }
  return ScreenshotFile{std::move(path), static_cast<std::int64_t>(*size)};
}

}  // namespace tessary
