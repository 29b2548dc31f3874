/*
 * Judges from a file's first bytes, and from its name when one is given, whether it is something
 * other than a script: fileHead fetches the bytes, and notAScript weighs the PNG signature first,
 * then a NUL byte, then the media type.
 */
#include "upload_command/script_sniffing.h"

#include <algorithm>
#include <filesystem>
#include <fstream>

#include "upload_command/media_types.h"

namespace tessary {

namespace {

namespace fs = std::filesystem;

// How much of a SCRIPT.js is looked at for signs that it is no script.
constexpr std::size_t kScriptHeadBytes = 4096;

}  // namespace

std::optional<std::string> notAScript(std::string_view head, std::optional<std::string_view> name) {
  if (head.starts_with(kPngSignature)) return "a PNG image";
  if (head.substr(0, kScriptHeadBytes).find('\0') != std::string_view::npos) return "binary data (it holds a NUL byte)";
  if (!name) return std::nullopt;
  const std::string type = mediaTypeForFileName(fs::path(*name).filename().string());
  if (type == "application/octet-stream") return std::nullopt;
  return "a file to upload (" + type + " by its name)";
}

std::string fileHead(const std::string& path) {
  std::error_code error;
  if (!fs::is_regular_file(path, error)) return {};
  std::string head(kScriptHeadBytes, '\0');
  std::ifstream file(path, std::ios::binary);
  file.read(head.data(), static_cast<std::streamsize>(head.size()));
  // A file shorter than the buffer leaves the stream failed, so gcount gives the length: 10 bytes
  // read leave 10, and an unopened file 0. Padding NULs left in place would make notAScript report
  // binary data.
  head.resize(file ? head.size() : static_cast<std::size_t>(std::max<std::streamsize>(file.gcount(), 0)));
  return head;
}

}  // namespace tessary
