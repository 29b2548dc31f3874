#include "shaping/image_conversion.h"

#include <sys/stat.h>
#include <vips/vips.h>

#include <array>
#include <memory>
#include <mutex>

#include "base/ascii_case.h"

namespace tessary {

namespace fs = std::filesystem;

namespace {

struct FormatRow {
  ImageFormat format;
  std::string_view name;
  std::string_view extension;
  std::string_view mediaType;
  std::string_view loader;  // the start of libvips's loader class for it, lowered
};

constexpr std::array<FormatRow, 4> kFormats = {{
    {ImageFormat::png, "png", "png", "image/png", "vipsforeignloadpng"},
    {ImageFormat::jpeg, "jpeg", "jpg", "image/jpeg", "vipsforeignloadjpeg"},
    {ImageFormat::webp, "webp", "webp", "image/webp", "vipsforeignloadwebp"},
    {ImageFormat::avif, "avif", "avif", "image/avif", "vipsforeignloadheif"},
}};

const FormatRow& rowOf(ImageFormat format) {
  for (const FormatRow& row : kFormats) {
    if (row.format == format) return row;
  }
  return kFormats[0];
}

struct ImageUnref {
  void operator()(VipsImage* image) const { g_object_unref(image); }
};
using ImagePtr = std::unique_ptr<VipsImage, ImageUnref>;

// libvips keeps its message in a buffer of its own; one line of it, for a sentence of ours.
std::string vipsError() {
  std::string message = vips_error_buffer();
  vips_error_clear();
  if (const auto end = message.find('\n'); end != std::string::npos) message.resize(end);
  return message;
}

Status initialiseVips() {
  static std::once_flag once;
  static bool failed = false;
  std::call_once(once, [] {
    failed = VIPS_INIT("tessary-upload") != 0;
    // One image, read once: nothing to gain from libvips's cache of operations.
    if (!failed) vips_cache_set_max(0);
  });
  if (failed) return Status::ioError("the image library could not start: " + vipsError());
  return {};
}

int saveAs(VipsImage* image, const fs::path& output, ImageFormat format, const ConversionRequest& request) {
  const int quality = request.quality.value_or(0);
  switch (format) {
    case ImageFormat::png:
      return vips_pngsave(image, output.c_str(), nullptr);
    case ImageFormat::jpeg:
      return quality ? vips_jpegsave(image, output.c_str(), "Q", quality, nullptr)
                     : vips_jpegsave(image, output.c_str(), nullptr);
    case ImageFormat::webp:
      return quality ? vips_webpsave(image, output.c_str(), "Q", quality, nullptr)
                     : vips_webpsave(image, output.c_str(), nullptr);
    case ImageFormat::avif:
      return quality ? vips_heifsave(image, output.c_str(), "Q", quality, "compression",
                                     VIPS_FOREIGN_HEIF_COMPRESSION_AV1, nullptr)
                     : vips_heifsave(image, output.c_str(), "compression", VIPS_FOREIGN_HEIF_COMPRESSION_AV1, nullptr);
  }
  return -1;
}

}  // namespace

std::optional<ImageFormat> imageFormatNamed(std::string_view name) {
  const std::string lowered = asciiLowered(name);
  if (lowered == "jpg") return ImageFormat::jpeg;
  for (const FormatRow& row : kFormats) {
    if (row.name == lowered) return row.format;
  }
  return std::nullopt;
}

std::string_view extensionOf(ImageFormat format) { return rowOf(format).extension; }
std::string_view mediaTypeOf(ImageFormat format) { return rowOf(format).mediaType; }

Result<ImageFormat> conversionFormat(const fs::path& source, const ConversionRequest& request) {
  if (request.format) return *request.format;
  if (Status started = initialiseVips(); !started.ok()) return started;
  const char* loader = vips_foreign_find_load(source.c_str());
  if (loader == nullptr) return Status::invalidArgument("it is not an image the image library reads: " + vipsError());
  const std::string name = asciiLowered(loader);
  for (const FormatRow& row : kFormats) {
    // The HEIF loader reads HEIC as well as AVIF; both are written as AVIF.
    if (name.starts_with(row.loader)) return row.format;
  }
  return ImageFormat::png;
}

Result<ConvertedImage> convertImage(const fs::path& source, const fs::path& output, ImageFormat format,
                                    const ConversionRequest& request) {
  if (Status started = initialiseVips(); !started.ok()) return started;
  // Read top to bottom in strips, so that memory stays flat; turning an image on its side reads it
  // out of that order, and so is read whole.
  VipsImage* raw = vips_image_new_from_file(source.c_str(), "access", VIPS_ACCESS_SEQUENTIAL, nullptr);
  if (raw == nullptr) return Status::invalidArgument("it is not an image the image library reads: " + vipsError());
  ImagePtr opened(raw);
  if (!request.maxSide && vips_image_get_orientation(opened.get()) > 1) {
    raw = vips_image_new_from_file(source.c_str(), "access", VIPS_ACCESS_RANDOM, nullptr);
    if (raw == nullptr) return Status::invalidArgument("it is not an image the image library reads: " + vipsError());
    opened.reset(raw);
  }
  if (const int pages = vips_image_get_n_pages(opened.get()); pages > 1) {
    return Status::invalidArgument("it is an animation of " + std::to_string(pages) +
                                   " frames, which is not converted or resized: upload it without --convert and "
                                   "--max-size");
  }

  VipsImage* shaped = nullptr;
  if (request.maxSide) {
    // The thumbnail turns the image upright first, shrinks while it loads where the format allows,
    // and never enlarges.
    opened.reset();
    if (vips_thumbnail(source.c_str(), &shaped, *request.maxSide, "height", *request.maxSide, "size", VIPS_SIZE_DOWN,
                       nullptr) != 0) {
      return Status::invalidArgument("it could not be resized: " + vipsError());
    }
  } else if (vips_autorot(opened.get(), &shaped, nullptr) != 0) {
    return Status::invalidArgument("it could not be turned upright: " + vipsError());
  }
  ImagePtr result(shaped);

  if (saveAs(result.get(), output, format, request) != 0) {
    std::error_code ignored;
    fs::remove(output, ignored);
    return Status::invalidArgument("it could not be written as " + std::string(rowOf(format).name) + ": " +
                                   vipsError());
  }
  ::chmod(output.c_str(), 0600);
  return ConvertedImage{
      .format = format, .width = vips_image_get_width(result.get()), .height = vips_image_get_height(result.get())};
}

}  // namespace tessary
