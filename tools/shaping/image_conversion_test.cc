/*
 * Runs the image converter on pictures it makes itself in a scratch directory, then checks both
 * what the converter reports and what the written file decodes to. The table-driven test first
 * asks conversionFormat for the target format, builds the output name from that answer and passes
 * both to convertImage, so the two functions are tested in the order they depend on each other.
 * The remaining tests cover name lookup, orientation, unreadable input and animations; the last
 * two also check that a refusal leaves no output file.
 */
#include "shaping/image_conversion.h"

#include <gtest/gtest.h>

#include "shaping/test_images.h"
#include "support/test_files.h"

namespace tessary {
namespace {

namespace fs = std::filesystem;

// Lookup accepts mixed case ("WebP") and the short form "jpg", and an unsupported name gives
// nullopt rather than a default. The extension for jpeg is "jpg", not the enumerator's own
// spelling.
TEST(ImageConversion, FormatsAreNamedAndKnowTheirTypes) {
  EXPECT_EQ(imageFormatNamed("WebP"), ImageFormat::webp);
  EXPECT_EQ(imageFormatNamed("jpg"), ImageFormat::jpeg);
  EXPECT_EQ(imageFormatNamed("gif"), std::nullopt);
  EXPECT_EQ(extensionOf(ImageFormat::jpeg), "jpg");
  EXPECT_EQ(mediaTypeOf(ImageFormat::avif), "image/avif");
}

// Keeps the table rows short. An empty optional leaves that choice open, which is different from
// asking for a value.
ConversionRequest asked(std::optional<ImageFormat> format, std::optional<int> maxSide, std::optional<int> quality) {
  return ConversionRequest{.format = format, .maxSide = maxSide, .quality = quality};
}

struct ConversionCase {
  const char* source;
  ConversionRequest request;
  ImageFormat expectedFormat;
  int expectedWidth;
  int expectedHeight;
};

class ImageConversionTest : public ::testing::TestWithParam<ConversionCase> {};

// Each row starts from the same 400 by 200 picture, so the expected sizes follow from maxSide
// alone: a limit of 200 halves both sides to 200 by 100, and no limit keeps them.
TEST_P(ImageConversionTest, WritesTheFormatAndSizeAsked) {
  const ConversionCase& test = GetParam();
  testing::ScratchDirectory directory;
  const fs::path source = directory.path() / test.source;
  testing::writeTestImage(source, 400, 200);
  // Taken before the conversion and compared at the end, to show that the source is not written
  // to.
  const std::string before = testing::readFile(source);

  // With no format in the request, the source's own is expected: shot.png stays png and photo.jpg
  // stays jpeg. The ASSERT must come before the dereference below, since a failed result holds no
  // format.
  auto format = conversionFormat(source, test.request);
  ASSERT_TRUE(format.ok()) << format.status().message();
  EXPECT_EQ(*format, test.expectedFormat);
  const fs::path output = directory.path() / ("out." + std::string(extensionOf(*format)));
  auto converted = convertImage(source, output, *format, test.request);
  ASSERT_TRUE(converted.ok()) << converted.status().message();
  EXPECT_EQ(converted->width, test.expectedWidth);
  EXPECT_EQ(converted->height, test.expectedHeight);
  // The file is decoded separately, so a converter that reported the right size but wrote another
  // would still fail here.
  const testing::DecodedImage decoded = testing::decode(output);
  EXPECT_EQ(decoded.width, test.expectedWidth);
  EXPECT_EQ(decoded.height, test.expectedHeight);
  EXPECT_EQ(testing::permissionsOf(output), 0600u);
  EXPECT_EQ(testing::readFile(source), before);
}

INSTANTIATE_TEST_SUITE_P(
    Requests, ImageConversionTest,
    ::testing::Values(ConversionCase{"shot.png", asked(ImageFormat::webp, {}, 85), ImageFormat::webp, 400, 200},
                      ConversionCase{"shot.png", asked(ImageFormat::jpeg, {}, {}), ImageFormat::jpeg, 400, 200},
                      ConversionCase{"photo.jpg", asked(ImageFormat::avif, 200, 60), ImageFormat::avif, 200, 100},
                      // Fitted by the longest side, and never enlarged.
                      ConversionCase{"shot.png", asked({}, 100, {}), ImageFormat::png, 100, 50},
                      ConversionCase{"photo.jpg", asked({}, 1000, {}), ImageFormat::jpeg, 400, 200}));

TEST(ImageConversion, TurnsAnImageUprightBeforeItIsResized) {
  testing::ScratchDirectory directory;
  const fs::path source = directory.path() / "photo.jpg";
  testing::writeTestImage(source, 400, 200);
  // Taken with the camera on its side: the picture is 200 wide and 400 high.
  testing::exiv2({"-M", "set Exif.Image.Orientation 6", source.string()});
  // Orientation 6 turns the stored 400 by 200 into 200 by 400, and a limit of 100 then gives 50 by
  // 100. Both rounds must therefore come out narrower than high; without the turn, both would be
  // wider.
  for (const std::optional<int> maxSide : {std::optional<int>(), std::optional<int>(100)}) {
    const fs::path output = directory.path() / "out.png";
    // Both rounds use one output path, so the first round's file is removed before the second
    // writes. On the first round there is nothing to remove, which is no error.
    fs::remove(output);
    auto converted = convertImage(source, output, ImageFormat::png, asked({}, maxSide, {}));
    ASSERT_TRUE(converted.ok()) << converted.status().message();
    EXPECT_LT(converted->width, converted->height);
  }
}

TEST(ImageConversion, RefusesWhatItCannotReadAndLeavesNothing) {
  testing::ScratchDirectory directory;
  // The name says PNG but the content is text, so the refusal has to come from reading the bytes.
  const fs::path text = directory.writeFile("notes.png", "not an image");
  const fs::path output = directory.path() / "out.webp";
  auto converted = convertImage(text, output, ImageFormat::webp, {});
  EXPECT_FALSE(converted.ok());
  EXPECT_FALSE(fs::exists(output));
}

TEST(ImageConversion, AnAnimationIsCountedAndRefusedWithASentence) {
  testing::ScratchDirectory directory;
  const fs::path animation = directory.path() / "moving.webp";
  testing::writeTestAnimation(animation, 20, 10, 3);
  const fs::path still = directory.path() / "still.png";
  testing::writeTestImage(still, 20, 10);
  auto frames = frameCountOf(animation);
  ASSERT_TRUE(frames.ok()) << frames.status().message();
  EXPECT_EQ(*frames, 3);
  // A still picture counts as one frame, not zero, so a caller can tell an animation by a count
  // above one.
  frames = frameCountOf(still);
  ASSERT_TRUE(frames.ok()) << frames.status().message();
  EXPECT_EQ(*frames, 1);

  auto converted = convertImage(animation, directory.path() / "out.png", ImageFormat::png, {});
  ASSERT_FALSE(converted.ok());
  // The message carries the frame count, matching the three frames written above.
  EXPECT_TRUE(testing::contains(converted.status().message(), "an animation of 3 frames"))
      << converted.status().message();
  EXPECT_FALSE(fs::exists(directory.path() / "out.png"));
}

}  // namespace
}  // namespace tessary
