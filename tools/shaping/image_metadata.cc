#include "shaping/image_metadata.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <exiv2/exiv2.hpp>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string_view>

#include "base/file_text.h"
#include "base/unique_fd.h"
#include "base/write_all.h"

namespace tessary {

namespace fs = std::filesystem;

namespace {

// The XMP fields that say where a picture was taken or what it shows, beside the Exif GPS block:
// XMP's copy of the GPS tags, Photoshop's and IPTC Core's address fields, and IPTC Extension's
// location structures.
constexpr std::array<std::string_view, 6> kXmpLocationPrefixes = {
    "Xmp.exif.GPS",         "Xmp.iptc.Location", "Xmp.iptc.CountryCode",
    "Xmp.iptcExt.Location", "Xmp.exifEX.GPS",    "Xmp.iptcExt.City",
};
constexpr std::array<std::string_view, 4> kXmpPhotoshopLocation = {
    "Xmp.photoshop.City",
    "Xmp.photoshop.State",
    "Xmp.photoshop.Country",
    "Xmp.photoshop.Location",
};
// IPTC-IIM's location datasets (the Application2 record).
constexpr std::array<std::string_view, 7> kIptcLocation = {
    "Iptc.Application2.City",         "Iptc.Application2.SubLocation", "Iptc.Application2.ProvinceState",
    "Iptc.Application2.CountryCode",  "Iptc.Application2.CountryName", "Iptc.Application2.LocationCode",
    "Iptc.Application2.LocationName",
};

bool startsWithAny(std::string_view key, std::span<const std::string_view> prefixes) {
  return std::any_of(prefixes.begin(), prefixes.end(),
                     [&](std::string_view prefix) { return key.starts_with(prefix); });
}

bool isExifLocation(const Exiv2::Exifdatum& datum) {
  return datum.groupName() == "GPSInfo" || datum.key() == "Exif.Image.GPSTag";
}
bool isXmpLocation(const Exiv2::Xmpdatum& datum) {
  const std::string key = datum.key();
  return startsWithAny(key, kXmpLocationPrefixes) || startsWithAny(key, kXmpPhotoshopLocation);
}
bool isIptcLocation(const Exiv2::Iptcdatum& datum) { return startsWithAny(datum.key(), kIptcLocation); }

template <typename Data, typename Predicate>
bool anyOf(Data& data, Predicate predicate) {
  return std::any_of(data.begin(), data.end(), predicate);
}

template <typename Data, typename Predicate>
void eraseIf(Data& data, Predicate predicate) {
  for (auto it = data.begin(); it != data.end();) {
    it = predicate(*it) ? data.erase(it) : std::next(it);
  }
}

bool holdsLocation(Exiv2::Image& image) {
  return anyOf(image.exifData(), isExifLocation) || anyOf(image.xmpData(), isXmpLocation) ||
         anyOf(image.iptcData(), isIptcLocation);
}

bool holdsMoreThanOrientationAndProfile(Exiv2::Image& image) {
  const bool otherExif =
      anyOf(image.exifData(), [](const Exiv2::Exifdatum& datum) { return datum.key() != "Exif.Image.Orientation"; });
  return otherExif || !image.xmpData().empty() || !image.iptcData().empty() || !image.comment().empty() ||
         !image.xmpPacket().empty();
}

void stripLocation(Exiv2::Image& image) {
  eraseIf(image.exifData(), isExifLocation);
  eraseIf(image.xmpData(), isXmpLocation);
  eraseIf(image.iptcData(), isIptcLocation);
  // Some formats' writers (WebP's) keep the packet as it was read unless it is made again here.
  if (image.xmpData().empty()) {
    image.clearXmpPacket();
  } else {
    std::string packet;
    Exiv2::XmpParser::encode(packet, image.xmpData());
    image.setXmpPacket(packet);
    image.writeXmpFromPacket(true);
  }
}

void stripAllButOrientation(Exiv2::Image& image) {
  Exiv2::ExifData& exif = image.exifData();
  const auto orientation = exif.findKey(Exiv2::ExifKey("Exif.Image.Orientation"));
  std::optional<long> kept;
  if (orientation != exif.end() && orientation->count() > 0) kept = orientation->toLong();
  image.clearExifData();
  image.clearIptcData();
  image.clearXmpData();
  image.clearXmpPacket();
  image.clearComment();
  if (kept) image.exifData()["Exif.Image.Orientation"] = static_cast<uint16_t>(*kept);
}

// exiv2 reports through its own log by default, straight to standard error; and its XMP toolkit
// wants one initialisation before any use.
void initialiseExiv2() {
  static std::once_flag once;
  std::call_once(once, [] {
    Exiv2::LogMsg::setLevel(Exiv2::LogMsg::mute);
    Exiv2::XmpParser::initialize();
  });
}

// Writes `bytes` to the new file `copy` (0600); removes it again on failure.
Status writeCopy(const fs::path& copy, const Exiv2::byte* bytes, std::size_t size) {
  UniqueFd out(::open(copy.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600));
  if (!out.valid()) return Status::ioError(std::strerror(errno));
  const std::error_code failed = writeAll(out.get(), std::string_view(reinterpret_cast<const char*>(bytes), size));
  if (failed || ::close(out.release()) != 0) {
    const Status status = Status::ioError(failed ? failed.message() : std::strerror(errno));
    std::error_code ignored;
    fs::remove(copy, ignored);
    return status;
  }
  return {};
}

}  // namespace

Result<MetadataOutcome> removeMetadata(const fs::path& source, const fs::path& copy, MetadataPolicy policy) {
  if (policy == MetadataPolicy::keep) return MetadataOutcome{};
  initialiseExiv2();
  bool remove = false;
  try {
    auto image = Exiv2::ImageFactory::open(source.string(), false);
    image->readMetadata();
    remove =
        policy == MetadataPolicy::stripLocation ? holdsLocation(*image) : holdsMoreThanOrientationAndProfile(*image);
  } catch (const Exiv2::AnyError& error) {
    return MetadataOutcome{.copied = false, .note = std::string("its metadata was left as it is: ") + error.what()};
  }
  if (!remove) return MetadataOutcome{};

  // Changed in memory and written once: exiv2 rewriting a file in place would copy it twice more,
  // and each fresh copy of a photo costs more than the rest. Read, not mapped: a file that another
  // program cuts short meanwhile must not end this process with SIGBUS.
  auto original = readWholeFile(source);
  if (!original.ok()) return Status::ioError(original.status().message());
  if (original->empty()) return Status::ioError("the file is empty now");
  const std::string& bytes = *original;
  try {
    // MemIo reads the bytes where they are, and makes a buffer of its own only for what is written.
    Exiv2::BasicIo::AutoPtr memory(
        new Exiv2::MemIo(reinterpret_cast<const Exiv2::byte*>(bytes.data()), static_cast<long>(bytes.size())));
    auto image = Exiv2::ImageFactory::open(memory);
    image->readMetadata();
    if (policy == MetadataPolicy::stripLocation) {
      stripLocation(*image);
    } else {
      stripAllButOrientation(*image);
    }
    image->writeMetadata();
    Exiv2::BasicIo& written = image->io();
    if (written.open() != 0) throw Exiv2::Error(Exiv2::kerDataSourceOpenFailed, "memory");
    const std::size_t size = written.size();
    const Exiv2::byte* data = written.mmap();
    Status saved = writeCopy(copy, data, size);
    written.munmap();
    written.close();
    if (!saved.ok()) return saved;
  } catch (const Exiv2::AnyError& error) {
    return Status::invalidArgument(std::string("its metadata could not be removed (") + error.what() +
                                   "); --keep-metadata uploads it as it is");
  }
  return MetadataOutcome{.copied = true, .note = {}};
}

}  // namespace tessary
