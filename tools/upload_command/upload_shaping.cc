#include "upload_command/upload_shaping.h"

#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "base/temporary_directory.h"
#include "base/unique_fd.h"
#include "base/write_all.h"
#include "shaping/png_metadata_chunks.h"
#include "upload_command/screenshot_input.h"

namespace tessary {

namespace fs = std::filesystem;

PrivateTemporaryDirectory::~PrivateTemporaryDirectory() {
  if (path_.empty()) return;
  std::error_code ignored;
  fs::remove_all(path_, ignored);
}

Result<fs::path> PrivateTemporaryDirectory::file(const std::string& name) {
  if (path_.empty()) {
    // mkdtemp makes it 0700.
    std::string pattern = (temporaryDirectory() / "tessary-upload-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) return Status::ioError(std::strerror(errno));
    path_ = pattern;
  }
  return path_ / name;
}

Result<ShapedFile> shapeFile(const fs::path& source, const ShapingRequest& request,
                             PrivateTemporaryDirectory& directory) {
  ShapedFile shaped;
  if (request.changesNothing()) return shaped;
  fs::path current = source;
  // The metadata goes first, while exiv2 can still read the source's own format; the conversion
  // then carries only what is left.
  if (request.metadata != MetadataPolicy::keep) {
    auto copy = directory.file("stripped");
    if (!copy.ok()) return std::move(copy).status();
    auto removed = removeMetadata(current, *copy, request.metadata);
    if (!removed.ok()) return std::move(removed).status();
    shaped.note = std::move(removed->note);
    if (removed->copied) current = *copy;
  }
  std::error_code ignored;
  const bool largeEnough =
      !request.convertAbove || static_cast<std::int64_t>(fs::file_size(source, ignored)) > *request.convertAbove;
  if (request.converts() && largeEnough) {
    // Asked of the file itself, whatever format is wanted: a file that is no image is found here.
    ConversionRequest ownFormat = request.conversion;
    ownFormat.format.reset();
    auto format = conversionFormat(current, ownFormat);
    if (format.ok() && request.conversion.format) format = *request.conversion.format;
    if (!format.ok()) {
      // Defaults convert images; another file goes as it is.
      if (!request.conversionAsked) {
        if (current != source) shaped.sent = current;
        return shaped;
      }
      return std::move(format).status();
    }
    // The defaults leave an animation whole; asked on the command line, it is refused by name.
    if (!request.conversionAsked) {
      auto frames = frameCountOf(current);
      if (frames.ok() && *frames > 1) {
        if (current != source) shaped.sent = current;
        return shaped;
      }
    }
    auto output = directory.file("converted." + std::string(extensionOf(*format)));
    if (!output.ok()) return std::move(output).status();
    auto converted = convertImage(current, *output, *format, request.conversion);
    if (!converted.ok()) return std::move(converted).status();
    if (current != source) {
      std::error_code ignored;
      fs::remove(current, ignored);
    }
    current = *output;
    shaped.convertedTo = *format;
  }
  if (current != source) shaped.sent = current;
  return shaped;
}

namespace {

Status writePieces(const fs::path& path, const std::vector<std::string>& pieces) {
  UniqueFd out(::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600));
  if (!out.valid()) return Status::ioError(std::strerror(errno));
  for (const std::string& piece : pieces) {
    if (std::error_code failed = writeAll(out.get(), piece)) return Status::ioError(failed.message());
  }
  return {};
}

}  // namespace

Result<ShapedFile> shapeScreenshot(std::vector<std::string>& pieces, const ShapingRequest& request,
                                   PrivateTemporaryDirectory& directory) {
  // The common case costs a look at the chunks' headers: no copy, no library.
  if (request.changesNothing() || (!request.converts() && !pngMayHoldMetadata(pieces))) return ShapedFile{};
  auto written = directory.file("screenshot.png");
  if (!written.ok()) return std::move(written).status();
  if (Status saved = writePieces(*written, pieces); !saved.ok()) return saved;
  ShapingRequest asked = request;
  asked.conversionAsked = true;  // a screenshot is an image
  auto shaped = shapeFile(*written, asked, directory);
  if (!shaped.ok() || !shaped->sent) return shaped;
  // A screenshot's pieces are a PNG's; another format goes as the file it is.
  if (shaped->convertedTo.value_or(ImageFormat::png) != ImageFormat::png) return shaped;
  auto read = readImagePieces(*shaped->sent);
  if (!read.ok()) return std::move(read).status();
  pieces = std::move(read).value();
  return shaped;
}

std::string withExtensionOf(const std::string& fileName, ImageFormat format) {
  fs::path name(fileName);
  name.replace_extension(extensionOf(format));
  return name.string();
}

}  // namespace tessary
