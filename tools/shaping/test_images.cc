/*
 * Builds image files for tests and reads back what is in them. The two writers fill a pixel buffer
 * with values computed from position, so the same arguments give the same pixels, wrap it as a
 * libvips image and save it. The readers go the other way, through a decode to raw bytes or
 * through the exiv2 program. Failures are reported as gtest failures inside the helpers, so they
 * must be called from a running test.
 */
#include "shaping/test_images.h"

#include <gtest/gtest.h>
#include <vips/vips.h>

#include <tessary/client/child_process.h>

namespace tessary::testing {

namespace fs = std::filesystem;

void writeTestImage(const fs::path& path, int width, int height) {
  ASSERT_EQ(VIPS_INIT("tessary-shaping-tests"), 0);
  // The cast comes first so that the whole product is computed in size_t and not in int.
  std::string pixels(static_cast<std::size_t>(width) * height * 3, '\0');
  for (int y = 0; y < height; ++y) {
    for (int x = 0; x < width; ++x) {
      char* pixel = &pixels[(static_cast<std::size_t>(y) * width + x) * 3];
      // Red runs from 0 to just under 255: for a width of 4 it takes 0, 63, 127 and 191.
      pixel[0] = static_cast<char>(x * 255 / width);
      pixel[1] = static_cast<char>(y * 255 / height);
      pixel[2] = static_cast<char>((x + y) % 256);
    }
  }
  // libvips does not copy this memory, so `pixels` must stay alive and unchanged until the image
  // is released.
  VipsImage* image = vips_image_new_from_memory(pixels.data(), pixels.size(), width, height, 3, VIPS_FORMAT_UCHAR);
  ASSERT_NE(image, nullptr);
  const std::string target = path.string() + (path.extension() == ".png" ? "" : "[profile=srgb]");
  const int written = vips_image_write_to_file(image, target.c_str(), nullptr);
  // Released before the assertion, since a failing ASSERT returns from the function at once.
  g_object_unref(image);
  ASSERT_EQ(written, 0) << vips_error_buffer();
}

void writeTestAnimation(const fs::path& path, int width, int height, int frames) {
  ASSERT_EQ(VIPS_INIT("tessary-shaping-tests"), 0);
  std::string pixels(static_cast<std::size_t>(width) * height * frames * 3, '\0');
  // Each row is one grey, 40 above the row before and modulo 256, counted through all frames. With
  // a width of 4, byte 12 opens row 1 and gets 40.
  for (std::size_t i = 0; i < pixels.size(); ++i) pixels[i] = static_cast<char>((i / 3 / width) * 40);
  VipsImage* image =
      vips_image_new_from_memory(pixels.data(), pixels.size(), width, height * frames, 3, VIPS_FORMAT_UCHAR);
  ASSERT_NE(image, nullptr);
  // A tall image cut into pages is what libvips writes as frames.
  vips_image_set_int(image, "page-height", height);
  const int written = vips_image_write_to_file(image, path.c_str(), nullptr);
  g_object_unref(image);
  ASSERT_EQ(written, 0) << vips_error_buffer();
}

std::string exiv2(const std::vector<std::string>& arguments) {
  ChildProcessOptions options;
  options.arguments = arguments;
  options.errors = ErrorStream::capture;
  auto started = ChildProcess::start("exiv2", std::move(options));
  EXPECT_TRUE(started.ok()) << started.status().message();
  // A function that returns a value cannot use ASSERT, so the failure is recorded above and an
  // empty text returned here.
  if (!started.ok()) return {};
  ChildProcess& process = **started;
  const ProcessEnd& end = process.wait();
  // exiv2 -pa exits 253 for a file without metadata, which is an answer here.
  EXPECT_TRUE(end.exitCode == 0 || end.exitCode == 253) << end.description() << ": " << process.errors();
  return process.output();
}

std::string metadataOf(const fs::path& path) { return exiv2({"-pa", path.string()}); }

DecodedImage decode(const fs::path& path) {
  DecodedImage decoded;
  VipsImage* image = vips_image_new_from_file(path.c_str(), nullptr);
  EXPECT_NE(image, nullptr) << vips_error_buffer();
  if (image == nullptr) return decoded;
  size_t size = 0;
  void* memory = vips_image_write_to_memory(image, &size);
  decoded.width = vips_image_get_width(image);
  decoded.height = vips_image_get_height(image);
  // Copies the bytes, so that the buffer libvips allocated can be freed next.
  decoded.pixels.assign(static_cast<const char*>(memory), size);
  g_free(memory);
  g_object_unref(image);
  return decoded;
}

}  // namespace tessary::testing
