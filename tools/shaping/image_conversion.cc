#include "shaping/image_conversion.h"

#include <dlfcn.h>
#include <sys/stat.h>
#include <vips/vips.h>

#include <array>
#include <cstdlib>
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

// libvips as this file calls it: opened when the first image is converted, not at start-up, since
// it and the hundred libraries it depends on would cost every run of tessary-upload, converting or
// not, several milliseconds. Its types and constants come from <vips/vips.h>; its functions are
// called through this table only (the variadic ones included, with their own types).
struct VipsApi {
  decltype(&::vips_init) init = nullptr;
  decltype(&::vips_shutdown) shutdown = nullptr;
  decltype(&::vips_error_buffer) errorBuffer = nullptr;
  decltype(&::vips_error_clear) errorClear = nullptr;
  decltype(&::vips_cache_set_max) cacheSetMax = nullptr;
  decltype(&::vips_foreign_find_load) foreignFindLoad = nullptr;
  decltype(&::vips_image_new_from_file) imageNewFromFile = nullptr;
  decltype(&::vips_image_get_orientation) imageGetOrientation = nullptr;
  decltype(&::vips_image_get_n_pages) imageGetNPages = nullptr;
  decltype(&::vips_image_get_width) imageGetWidth = nullptr;
  decltype(&::vips_image_get_height) imageGetHeight = nullptr;
  decltype(&::vips_thumbnail) thumbnail = nullptr;
  decltype(&::vips_autorot) autorot = nullptr;
  decltype(&::vips_pngsave) pngsave = nullptr;
  decltype(&::vips_jpegsave) jpegsave = nullptr;
  decltype(&::vips_webpsave) webpsave = nullptr;
  decltype(&::vips_heifsave) heifsave = nullptr;
  decltype(&::g_object_unref) objectUnref = nullptr;  // GObject's, found through libvips
};

VipsApi vips;  // written once, by the first initialiseVips(), before any reader

template <typename Function>
void resolve(void* library, const char* name, Function*& slot, std::string& missing) {
  slot = reinterpret_cast<Function*>(::dlsym(library, name));
  if (slot == nullptr && missing.empty()) missing = name;
}

// The table filled from `library`, or the name of the first function it lacks.
std::string resolveAll(void* library, VipsApi& table) {
  std::string missing;
  resolve(library, "vips_init", table.init, missing);
  resolve(library, "vips_shutdown", table.shutdown, missing);
  resolve(library, "vips_error_buffer", table.errorBuffer, missing);
  resolve(library, "vips_error_clear", table.errorClear, missing);
  resolve(library, "vips_cache_set_max", table.cacheSetMax, missing);
  resolve(library, "vips_foreign_find_load", table.foreignFindLoad, missing);
  resolve(library, "vips_image_new_from_file", table.imageNewFromFile, missing);
  resolve(library, "vips_image_get_orientation", table.imageGetOrientation, missing);
  resolve(library, "vips_image_get_n_pages", table.imageGetNPages, missing);
  resolve(library, "vips_image_get_width", table.imageGetWidth, missing);
  resolve(library, "vips_image_get_height", table.imageGetHeight, missing);
  resolve(library, "vips_thumbnail", table.thumbnail, missing);
  resolve(library, "vips_autorot", table.autorot, missing);
  resolve(library, "vips_pngsave", table.pngsave, missing);
  resolve(library, "vips_jpegsave", table.jpegsave, missing);
  resolve(library, "vips_webpsave", table.webpsave, missing);
  resolve(library, "vips_heifsave", table.heifsave, missing);
  resolve(library, "g_object_unref", table.objectUnref, missing);
  return missing;
}

struct ImageUnref {
  void operator()(VipsImage* image) const { vips.objectUnref(image); }
};
using ImagePtr = std::unique_ptr<VipsImage, ImageUnref>;

// libvips keeps its message in a buffer of its own; one line of it, for a sentence of ours.
std::string vipsError() {
  std::string message = vips.errorBuffer();
  vips.errorClear();
  if (const auto end = message.find('\n'); end != std::string::npos) message.resize(end);
  return message;
}

// Why libvips cannot be used; ok once it is ready. It stays open for the rest of the process.
Status openVips() {
  void* library = ::dlopen(TESSARY_VIPS_SONAME, RTLD_NOW | RTLD_LOCAL);
  if (library == nullptr) {
    const char* reason = ::dlerror();
    return Status::ioError(std::string("the image library could not be opened: ") +
                           (reason != nullptr ? reason : TESSARY_VIPS_SONAME));
  }
  VipsApi table;
  if (std::string missing = resolveAll(library, table); !missing.empty()) {
    return Status::ioError(std::string("the image library ") + TESSARY_VIPS_SONAME + " has no function " + missing);
  }
  vips = table;
  if (vips.init("tessary-upload") != 0) return Status::ioError("the image library could not start: " + vipsError());
  // Its pool of threads is ended, and waited for, as the process exits, so that nothing that runs
  // at exit (LeakSanitizer's check stops every thread) meets one of them on its way out.
  std::atexit([] { vips.shutdown(); });
  // One image, read once: nothing to gain from libvips's cache of operations.
  vips.cacheSetMax(0);
  return {};
}

Status initialiseVips() {
  static std::once_flag once;
  static Status opened;
  std::call_once(once, [] { opened = openVips(); });
  return opened;
}

int saveAs(VipsImage* image, const fs::path& output, ImageFormat format, const ConversionRequest& request) {
  const int quality = request.quality.value_or(0);
  switch (format) {
    case ImageFormat::png:
      return vips.pngsave(image, output.c_str(), nullptr);
    case ImageFormat::jpeg:
      return quality ? vips.jpegsave(image, output.c_str(), "Q", quality, nullptr)
                     : vips.jpegsave(image, output.c_str(), nullptr);
    case ImageFormat::webp:
      return quality ? vips.webpsave(image, output.c_str(), "Q", quality, nullptr)
                     : vips.webpsave(image, output.c_str(), nullptr);
    case ImageFormat::avif:
      return quality ? vips.heifsave(image, output.c_str(), "Q", quality, "compression",
                                     VIPS_FOREIGN_HEIF_COMPRESSION_AV1, nullptr)
                     : vips.heifsave(image, output.c_str(), "compression", VIPS_FOREIGN_HEIF_COMPRESSION_AV1, nullptr);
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
  const char* loader = vips.foreignFindLoad(source.c_str());
  if (loader == nullptr) return Status::invalidArgument("it is not an image the image library reads: " + vipsError());
  const std::string name = asciiLowered(loader);
  for (const FormatRow& row : kFormats) {
    // The HEIF loader reads HEIC as well as AVIF; both are written as AVIF.
    if (name.starts_with(row.loader)) return row.format;
  }
  return ImageFormat::png;
}

Result<int> frameCountOf(const fs::path& source) {
  if (Status started = initialiseVips(); !started.ok()) return started;
  VipsImage* raw = vips.imageNewFromFile(source.c_str(), "access", VIPS_ACCESS_SEQUENTIAL, nullptr);
  if (raw == nullptr) return Status::invalidArgument("it is not an image the image library reads: " + vipsError());
  const ImagePtr opened(raw);
  return vips.imageGetNPages(opened.get());
}

Result<ConvertedImage> convertImage(const fs::path& source, const fs::path& output, ImageFormat format,
                                    const ConversionRequest& request) {
  if (Status started = initialiseVips(); !started.ok()) return started;
  // Read top to bottom in strips, so that memory stays flat; turning an image on its side reads it
  // out of that order, and so is read whole.
  VipsImage* raw = vips.imageNewFromFile(source.c_str(), "access", VIPS_ACCESS_SEQUENTIAL, nullptr);
  if (raw == nullptr) return Status::invalidArgument("it is not an image the image library reads: " + vipsError());
  ImagePtr opened(raw);
  if (!request.maxSide && vips.imageGetOrientation(opened.get()) > 1) {
    raw = vips.imageNewFromFile(source.c_str(), "access", VIPS_ACCESS_RANDOM, nullptr);
    if (raw == nullptr) return Status::invalidArgument("it is not an image the image library reads: " + vipsError());
    opened.reset(raw);
  }
  if (const int pages = vips.imageGetNPages(opened.get()); pages > 1) {
    return Status::invalidArgument("it is an animation of " + std::to_string(pages) +
                                   " frames, which is not converted or resized: upload it without --convert and "
                                   "--max-size");
  }

  VipsImage* shaped = nullptr;
  if (request.maxSide) {
    // The thumbnail turns the image upright first, shrinks while it loads where the format allows,
    // and never enlarges.
    opened.reset();
    if (vips.thumbnail(source.c_str(), &shaped, *request.maxSide, "height", *request.maxSide, "size", VIPS_SIZE_DOWN,
                       nullptr) != 0) {
      return Status::invalidArgument("it could not be resized: " + vipsError());
    }
  } else if (vips.autorot(opened.get(), &shaped, nullptr) != 0) {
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
      .format = format, .width = vips.imageGetWidth(result.get()), .height = vips.imageGetHeight(result.get())};
}

}  // namespace tessary
