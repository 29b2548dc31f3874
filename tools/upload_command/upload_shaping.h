#pragma once

// What leaves an image before it is uploaded (its location by default), and the image converted
// or made smaller when asked: the person's file is only read, and what goes is a copy in a private
// temporary directory of the run's, made only when something changes. Used from one thread.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <tessary/base/status.h>
#include "shaping/image_conversion.h"
#include "shaping/image_metadata.h"

namespace tessary {

// What a run asks of its image, from its options and the defaults.
struct ShapingRequest {
  MetadataPolicy metadata = MetadataPolicy::stripLocation;
  ConversionRequest conversion;
  // A conversion asked on the command line refuses a file that is no image, and an animation; one
  // from the defaults leaves them as they are.
  bool conversionAsked = false;
  // The conversion applies only to a file of more bytes than this.
  std::optional<std::int64_t> convertAbove;

  bool converts() const { return conversion.format || conversion.maxSide || conversion.quality; }
  bool changesNothing() const { return metadata == MetadataPolicy::keep && !converts(); }
};

// A directory of our own under the temporary directory (0700), removed with what it holds when the
// object goes; made on first use.
class PrivateTemporaryDirectory {
 public:
  PrivateTemporaryDirectory() = default;
  PrivateTemporaryDirectory(const PrivateTemporaryDirectory&) = delete;
  PrivateTemporaryDirectory& operator=(const PrivateTemporaryDirectory&) = delete;
  ~PrivateTemporaryDirectory();

  // The path of `name` inside it; an ioError when it cannot be made.
  Result<std::filesystem::path> file(const std::string& name);

 private:
  std::filesystem::path path_;
};

struct ShapedFile {
  // The copy to upload in the file's place; none when the file goes as it is.
  std::optional<std::filesystem::path> sent;
  // The format it was converted to, whose extension and content type it takes.
  std::optional<ImageFormat> convertedTo;
  // Why the file's metadata was left as it is (exiv2 cannot read it), for -v; empty otherwise.
  std::string note;
};

// `source` shaped as `request` asks, any copy written in `directory`. A failure (an image whose
// location cannot be removed, a conversion refused) names no file: the caller says which.
Result<ShapedFile> shapeFile(const std::filesystem::path& source, const ShapingRequest& request,
                             PrivateTemporaryDirectory& directory);

// A screenshot's pieces shaped the same way: when it may hold metadata or a conversion is asked,
// written to `directory` and shaped there; `pieces` then hold what is sent, unless it was converted
// to another format than PNG, which goes as the file `sent` (a screenshot's pieces are a PNG's). A
// screenshot with no metadata and no conversion is never written.
Result<ShapedFile> shapeScreenshot(std::vector<std::string>& pieces, const ShapingRequest& request,
                                   PrivateTemporaryDirectory& directory);

// `fileName` with the extension of `format` in place of its own.
std::string withExtensionOf(const std::string& fileName, ImageFormat format);

}  // namespace tessary
