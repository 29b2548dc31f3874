/*
 * Proves that the drawn QR code can be read by turning the terminal text back into modules,
 * writing them as a bitmap and having the zbarimg program decode it. The test therefore needs that
 * program to be installed. Each stage feeds the next, so a wrong colour code, block character or
 * module shows up as a failed check or a different link.
 */
#include "shaping/qr_code.h"

#include <gtest/gtest.h>

#include <fstream>

#include <tessary/client/child_process.h>
#include "support/test_files.h"

namespace tessary {
namespace {

namespace fs = std::filesystem;

// The modules the drawing shows, read back from its half blocks, one row of booleans (dark) each.
std::vector<std::vector<bool>> modulesOf(const std::string& drawing) {
  std::vector<std::vector<bool>> rows;
  std::size_t start = 0;
  while (start < drawing.size()) {
    // Relies on each line, the last included, ending in a line feed, as qrCodeForTerminal writes
    // them.
    const std::size_t end = drawing.find('\n', start);
    std::string_view line(drawing.data() + start, end - start);
    start = end + 1;
    EXPECT_TRUE(line.starts_with("\x1b[30;107m") && line.ends_with("\x1b[0m")) << line;
    line.remove_prefix(std::string_view("\x1b[30;107m").size());
    line.remove_suffix(std::string_view("\x1b[0m").size());
    std::vector<bool> top, bottom;
    while (!line.empty()) {
      const bool full = line.starts_with("\u2588"), upper = line.starts_with("\u2580"),
                 lower = line.starts_with("\u2584");
      top.push_back(full || upper);
      bottom.push_back(full || lower);
      // Each block character takes three bytes in UTF-8, and the space for two light modules takes
      // one.
      line.remove_prefix(full || upper || lower ? 3 : 1);
    }
    // Each line gives two rows, so a drawing with an odd number of rows reads back with one extra
    // light row at the bottom.
    rows.push_back(top);
    rows.push_back(bottom);
  }
  return rows;
}

// The modules as a portable bitmap, each module `scale` pixels wide, with a wide white margin.
void writeBitmap(const std::vector<std::vector<bool>>& modules, const fs::path& path, int scale) {
  // Four modules of white on each side, added to the quiet zone already in the drawing.
  const int margin = 4 * scale;
  const int width = static_cast<int>(modules[0].size()) * scale + 2 * margin;
  const int height = static_cast<int>(modules.size()) * scale + 2 * margin;
  std::ofstream out(path);
  // P1 is the plain-text bitmap format, in which 1 is black and 0 is white.
  out << "P1\n" << width << " " << height << "\n";
  for (int y = 0; y < height; ++y) {
    for (int x = 0; x < width; ++x) {
      const int row = (y - margin) / scale, column = (x - margin) / scale;
      // The pixel is compared with the margin itself because integer division rounds towards zero:
      // at scale 6 the margin is 24, and x = 23 would give column 0 rather than a negative one.
      const bool inside = y >= margin && x >= margin && row < static_cast<int>(modules.size()) &&
                          column < static_cast<int>(modules[0].size());
      out << (inside && modules[row][column] ? "1 " : "0 ");
    }
    out << "\n";
  }
}

TEST(QrCode, APhoneReadsTheLinkBackFromTheDrawing) {
  const std::string url = "https://uploads.example/d654e15959f3c540.png?x=1&y=2";
  auto drawing = qrCodeForTerminal(url);
  ASSERT_TRUE(drawing.ok()) << drawing.status().message();
  const auto modules = modulesOf(*drawing);
  ASSERT_FALSE(modules.empty());
  // The quiet zone: the first two rows and columns are light.
  EXPECT_FALSE(modules[0][0] || modules[1][1] || modules[0][5]);

  testing::ScratchDirectory directory;
  const fs::path bitmap = directory.path() / "code.pbm";
  writeBitmap(modules, bitmap, 6);
  ChildProcessOptions options;
  // With --raw the reader prints the content without naming the code type, and -q drops its
  // summary.
  options.arguments = {"--raw", "-q", bitmap.string()};
  options.errors = ErrorStream::capture;
  auto reader = ChildProcess::start("zbarimg", std::move(options));
  ASSERT_TRUE(reader.ok()) << reader.status().message();
  ASSERT_EQ((*reader)->wait().exitCode, 0) << (*reader)->errors();
  // The reader ends each decoded code with a line feed.
  EXPECT_EQ((*reader)->output(), url + "\n");
}

// The largest QR code holds 2,331 bytes at level M, so 5,000 cannot fit.
TEST(QrCode, RefusesATextTooLongForACode) { EXPECT_FALSE(qrCodeForTerminal(std::string(5000, 'a')).ok()); }

}  // namespace
}  // namespace tessary
