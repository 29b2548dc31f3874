#include "upload_command/media_types.h"

#include <gtest/gtest.h>

#include <string>
#include <utility>

namespace tessary {
namespace {

TEST(MediaTypeForFileName, TheLastExtensionOfTheNameDecidesWithoutRegardToCase) {
  const std::pair<std::string, std::string> cases[] = {
      {"photo.png", "image/png"},
      {"Photo.PNG", "image/png"},
      {"scan.JpEg", "image/jpeg"},
      {"clip.mov", "video/quicktime"},
      {"notes.md", "text/markdown"},
      {"backup.tar.gz", "application/gzip"},
      {"/home/me/shots/a.webp", "image/webp"},
      // No extension, an empty one, an unknown one, or a dot that belongs to a directory.
      {"README", "application/octet-stream"},
      {"file.", "application/octet-stream"},
      {"data.bin", "application/octet-stream"},
      {"shots.png/raw", "application/octet-stream"},
      {"", "application/octet-stream"},
  };
  for (const auto& [fileName, type] : cases) {
    EXPECT_EQ(mediaTypeForFileName(fileName), type) << fileName;
  }
}

}  // namespace
}  // namespace tessary
