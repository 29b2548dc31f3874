/*
 * Checks metadata removal on real files: a small picture is written, tagged through the exiv2
 * tool, passed to removeMetadata, and the copy is then read back with the same tool and decoded.
 * The parameterised tests repeat this for JPEG, PNG and WebP, because each container stores its
 * fields differently. Together they pin down three outcomes: a copy without the unwanted fields,
 * no copy when there is nothing to remove, and no copy but a note when the file cannot be read.
 */
#include "shaping/image_metadata.h"

#include <gtest/gtest.h>

#include "shaping/test_images.h"
#include "support/test_files.h"

namespace tessary {
namespace {

namespace fs = std::filesystem;
using testing::contains;

// A phone photo's fields: where it was taken, in each of the three places they are kept, beside
// its orientation and the camera's name.
const std::vector<std::string> kPhoneFields = {
    "-M", "set Exif.GPSInfo.GPSLatitude 51/1 30/1 0/1",
    "-M", "set Exif.GPSInfo.GPSLatitudeRef N",
    "-M", "set Exif.Image.Orientation 6",
    "-M", "set Exif.Image.Model TestCam",
    "-M", "set Xmp.photoshop.City Berlin",
    "-M", "set Xmp.exif.GPSAltitude 34/1",
    "-M", "set Iptc.Application2.City Berlin",
};

// The parameter is a file extension without its dot; it names both the source and the copy.
class ImageMetadataTest : public ::testing::TestWithParam<const char*> {
 protected:
  // Writes a fresh 40 by 30 picture and applies the given exiv2 arguments, with the path last.
  // With no fields the tool is not run at all. The path is the same on each call within a test, so
  // a second call replaces the first photo.
  fs::path photo(const std::vector<std::string>& fields) {
    const fs::path path = directory_.path() / (std::string("photo.") + GetParam());
    testing::writeTestImage(path, 40, 30);
    std::vector<std::string> arguments = fields;
    arguments.push_back(path.string());
    if (!fields.empty()) testing::exiv2(arguments);
    return path;
  }
  fs::path copyPath() const { return directory_.path() / (std::string("copy.") + GetParam()); }

  testing::ScratchDirectory directory_;
};

TEST_P(ImageMetadataTest, TheLocationLeavesACopyWhoseOtherFieldsAndPixelsStay) {
  const fs::path source = photo(kPhoneFields);
  const std::string before = testing::readFile(source);

  auto outcome = removeMetadata(source, copyPath(), MetadataPolicy::stripLocation);
  ASSERT_TRUE(outcome.ok()) << outcome.status().message();
  EXPECT_TRUE(outcome->copied);
  EXPECT_EQ(testing::permissionsOf(copyPath()), 0600u);

  const std::string fields = testing::metadataOf(copyPath());
  // One substring covers several fields: "GPS" matches the Exif block and the XMP altitude, and
  // "City" below matches both the Photoshop and the IPTC field.
  EXPECT_FALSE(contains(fields, "GPS")) << fields;
  EXPECT_FALSE(contains(fields, "City")) << fields;
  EXPECT_TRUE(contains(fields, "Exif.Image.Orientation")) << fields;
  EXPECT_TRUE(contains(fields, "TestCam")) << fields;
  // Equal pixels show that the image data came through unchanged, even for the lossy formats.
  EXPECT_EQ(testing::decode(copyPath()), testing::decode(source));
  EXPECT_EQ(testing::readFile(source), before);
}

TEST_P(ImageMetadataTest, StrippingAllKeepsTheOrientationAndTheColourProfile) {
  const fs::path source = photo(kPhoneFields);
  // Read from the source before stripping, so that the copy's profile is compared with what this
  // very file held.
  const std::string profile = testing::exiv2({"-pC", source.string()});

  auto outcome = removeMetadata(source, copyPath(), MetadataPolicy::stripAll);
  ASSERT_TRUE(outcome.ok()) << outcome.status().message();
  ASSERT_TRUE(outcome->copied);
  const std::string fields = testing::metadataOf(copyPath());
  EXPECT_TRUE(contains(fields, "Exif.Image.Orientation")) << fields;
  EXPECT_FALSE(contains(fields, "TestCam")) << fields;
  // "Berlin" is the value of both the XMP and the IPTC city, so its absence shows that both blocks
  // are gone.
  EXPECT_FALSE(contains(fields, "Berlin")) << fields;
  EXPECT_EQ(testing::exiv2({"-pC", copyPath().string()}), profile);
  EXPECT_EQ(testing::decode(copyPath()), testing::decode(source));
}

// Two separate reasons for no copy: the first photo has metadata but no location, and the second
// has a location but the policy is keep.
TEST_P(ImageMetadataTest, NothingIsCopiedWhenNothingIsToGo) {
  const fs::path withoutLocation = photo({"-M", "set Exif.Image.Model TestCam"});
  auto outcome = removeMetadata(withoutLocation, copyPath(), MetadataPolicy::stripLocation);
  ASSERT_TRUE(outcome.ok());
  EXPECT_FALSE(outcome->copied);

  const fs::path withLocation = photo(kPhoneFields);
  outcome = removeMetadata(withLocation, copyPath(), MetadataPolicy::keep);
  ASSERT_TRUE(outcome.ok());
  EXPECT_FALSE(outcome->copied);
  // Both calls were given this path, so one check at the end covers them both.
  EXPECT_FALSE(fs::exists(copyPath()));
}

INSTANTIATE_TEST_SUITE_P(Formats, ImageMetadataTest, ::testing::Values("jpg", "png", "webp"));

TEST(ImageMetadata, AFileThatIsNoImageIsLeftAsItIsWithAReason) {
  testing::ScratchDirectory directory;
  const fs::path text = directory.writeFile("notes.png", "not an image at all");
  auto outcome = removeMetadata(text, directory.path() / "copy.png", MetadataPolicy::stripLocation);
  // An unreadable file is a success with a note, not an error, so the caller can go on with the
  // source as it is.
  ASSERT_TRUE(outcome.ok());
  EXPECT_FALSE(outcome->copied);
  EXPECT_FALSE(outcome->note.empty());
  EXPECT_FALSE(fs::exists(directory.path() / "copy.png"));
}

}  // namespace
}  // namespace tessary
