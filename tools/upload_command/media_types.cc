#include "upload_command/media_types.h"

#include <algorithm>
#include <array>
#include <utility>

#include "base/ascii_case.h"

namespace tessary {
namespace {

// What people upload most: images, video, audio, documents and archives.
constexpr std::array<std::pair<std::string_view, std::string_view>, 34> kTypesByExtension{{
    {"png", "image/png"},       {"jpg", "image/jpeg"},       {"jpeg", "image/jpeg"},       {"gif", "image/gif"},
    {"webp", "image/webp"},     {"heic", "image/heic"},      {"heif", "image/heif"},       {"avif", "image/avif"},
    {"bmp", "image/bmp"},       {"tif", "image/tiff"},       {"tiff", "image/tiff"},       {"svg", "image/svg+xml"},
    {"ico", "image/x-icon"},    {"mp4", "video/mp4"},        {"m4v", "video/x-m4v"},       {"mov", "video/quicktime"},
    {"webm", "video/webm"},     {"mkv", "video/x-matroska"}, {"mp3", "audio/mpeg"},        {"m4a", "audio/mp4"},
    {"wav", "audio/wav"},       {"ogg", "audio/ogg"},        {"flac", "audio/flac"},       {"pdf", "application/pdf"},
    {"txt", "text/plain"},      {"md", "text/markdown"},     {"html", "text/html"},        {"htm", "text/html"},
    {"css", "text/css"},        {"csv", "text/csv"},         {"json", "application/json"}, {"xml", "application/xml"},
    {"zip", "application/zip"}, {"gz", "application/gzip"},
}};

}  // namespace

std::string mediaTypeForFileName(std::string_view fileName) {
  auto dot = fileName.rfind('.');
  auto slash = fileName.rfind('/');
  if (dot != std::string_view::npos && (slash == std::string_view::npos || dot > slash)) {
    const std::string extension = asciiLowered(fileName.substr(dot + 1));
    for (const auto& [known, type] : kTypesByExtension) {
      if (extension == known) return std::string(type);
    }
  }
  return "application/octet-stream";
}

std::string extensionForMediaType(std::string_view type) {
  const std::string plain = asciiLowered(type.substr(0, type.find(';')));
  for (const auto& [extension, known] : kTypesByExtension) {
    if (known == plain) return std::string(extension);
  }
  return "";
}

}  // namespace tessary
