/*
 * Checks the PNG chunk scan on real files, one plain and two tagged through exiv2, each cut into
 * pieces of several sizes to show that the cuts do not change the answer.
 */
#include "shaping/png_metadata_chunks.h"

#include <gtest/gtest.h>

#include <vector>

#include "shaping/test_images.h"
#include "support/test_files.h"

namespace tessary {
namespace {

namespace fs = std::filesystem;

// `bytes` cut into pieces of `size` bytes (the last one shorter), as a screenshot is read.
std::vector<std::string> piecesOf(const std::string& bytes, std::size_t size) {
  std::vector<std::string> pieces;
  for (std::size_t at = 0; at < bytes.size(); at += size) pieces.push_back(bytes.substr(at, size));
  return pieces;
}

TEST(PngMetadataChunks, FoundWhereverThePiecesAreCut) {
  testing::ScratchDirectory directory;
  const fs::path plain = directory.path() / "plain.png";
  testing::writeTestImage(plain, 64, 48);
  const fs::path located = directory.path() / "located.png";
  testing::writeTestImage(located, 64, 48);
  testing::exiv2({"-M", "set Exif.GPSInfo.GPSLatitudeRef N", located.string()});
  const fs::path commented = directory.path() / "commented.png";
  testing::writeTestImage(commented, 64, 48);
  testing::exiv2({"-M", "set Xmp.dc.description hello", commented.string()});

  const std::string plainBytes = testing::readFile(plain);
  // Pieces of one byte split every chunk header, three and seven make the cuts fall at shifting
  // places within the eight header bytes, and the full size leaves the plain file in one piece.
  for (std::size_t size : {std::size_t{1}, std::size_t{3}, std::size_t{7}, plainBytes.size()}) {
    SCOPED_TRACE(size);
    EXPECT_FALSE(pngMayHoldMetadata(piecesOf(plainBytes, size)));
    EXPECT_TRUE(pngMayHoldMetadata(piecesOf(testing::readFile(located), size)));
    EXPECT_TRUE(pngMayHoldMetadata(piecesOf(testing::readFile(commented), size)));
  }
  // Cut before its end: exiv2 is asked, not guessed for.
  EXPECT_TRUE(pngMayHoldMetadata(piecesOf(plainBytes.substr(0, plainBytes.size() - 12), 5)));
}

}  // namespace
}  // namespace tessary
