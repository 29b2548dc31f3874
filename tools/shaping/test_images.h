#pragma once

// Images for the shaping tests, made with libvips and the exiv2 command line as a person's camera
// and editor would leave them.

#include <filesystem>
#include <string>
#include <vector>

namespace tessary::testing {

// Writes a `width` × `height` RGB gradient to `path`, in the format its extension names, with an
// sRGB colour profile where the format carries one.
void writeTestImage(const std::filesystem::path& path, int width, int height);

// Writes an animation of `frames` frames of `width` × `height` to `path` (a .webp or a .gif).
void writeTestAnimation(const std::filesystem::path& path, int width, int height, int frames);

// Runs the exiv2 command line with `arguments`; its standard output. Fails the test when it fails.
std::string exiv2(const std::vector<std::string>& arguments);

// Every metadata field of `path` as `exiv2 -pa` lists them, one a line.
std::string metadataOf(const std::filesystem::path& path);

// The image's pixels as decoded, without turning it upright, and its size.
struct DecodedImage {
  int width = 0;
  int height = 0;
  std::string pixels;
  bool operator==(const DecodedImage&) const = default;
};
DecodedImage decode(const std::filesystem::path& path);

}  // namespace tessary::testing
