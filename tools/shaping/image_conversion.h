#pragma once

// An image converted to another format, made smaller, or compressed before it is uploaded, through
// libvips. The person's file is only read; the result is a new file. Call from one thread at a time.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include <tessary/base/status.h>

namespace tessary {

enum class ImageFormat { png, jpeg, webp, avif };

// "png", "jpeg" (or "jpg"), "webp", "avif", in any letter case; nullopt for another name.
std::optional<ImageFormat> imageFormatNamed(std::string_view name);
// The file name extension ("png", "jpg", "webp", "avif") and the content type of each format.
std::string_view extensionOf(ImageFormat format);
std::string_view mediaTypeOf(ImageFormat format);

struct ConversionRequest {
  std::optional<ImageFormat> format;  // the source's own format when absent
  std::optional<int> maxSide;         // the longest side in pixels; never enlarged
  std::optional<int> quality;         // 1 to 100, for JPEG, WebP and AVIF (PNG is lossless)
};

struct ConvertedImage {
  ImageFormat format;
  int width = 0;
  int height = 0;
};

// The format to write for `request` given `source`'s own: the one asked for, else the source's when
// libvips can write it, else PNG.
Result<ImageFormat> conversionFormat(const std::filesystem::path& source, const ConversionRequest& request);

// How many frames (pages) the image `source` has: more than one for an animation. An
// invalidArgument when libvips cannot read it.
Result<int> frameCountOf(const std::filesystem::path& source);

// Writes `source` to `output` (a new file, 0600) in `format`, turned upright by its orientation
// first, then made to fit `request.maxSide`. An image of several frames (an animation) is refused
// with a sentence, as is a file that libvips cannot read or a format it cannot write here. Leaves
// nothing at `output` on failure.
Result<ConvertedImage> convertImage(const std::filesystem::path& source, const std::filesystem::path& output,
                                    ImageFormat format, const ConversionRequest& request);

}  // namespace tessary
