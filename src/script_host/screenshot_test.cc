/*
 * Checks the header stripping as a pure function and the file preparation against a real file
 * system. The fixture redirects TMPDIR to a scratch directory, so the tests can look at names,
 * modes and contents there and count what a failure leaves behind. Failures are provoked by bad
 * text, by a temporary directory that does not exist or by a name taken beforehand. Messages are
 * compared whole, because they become the run's errorMessage.
 */
#include "script_host/screenshot.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdint>
#include <cstdlib>
#include <iterator>
#include <string>

#include "base/base64.h"
#include "support/test_files.h"

namespace tessary {
namespace {

TEST(DataUrlHeader, OnlyAnAnchoredImageHeaderOfWordCharactersIsRemoved) {
  struct Case {
    std::string_view text;
    std::string_view expected;
  };
  // In "svg+xml" the scan over word characters stops at '+', where ";base64," does not follow, so
  // the text comes back whole. The doubled header loses only its first copy: stripping is not
  // repeated.
  const Case cases[] = {
      {"data:image/png;base64,AAAA", "AAAA"},
      {"data:image/x_Icon9;base64,", ""},
      {"data:image/svg+xml;base64,AAAA", "data:image/svg+xml;base64,AAAA"},
      {"data:image/;base64,AAAA", "data:image/;base64,AAAA"},
      {"Data:image/png;base64,AAAA", "Data:image/png;base64,AAAA"},
      {"data:image/png;BASE64,AAAA", "data:image/png;BASE64,AAAA"},
      {" data:image/png;base64,AAAA", " data:image/png;base64,AAAA"},
      {"data:image/png;base64,data:image/png;base64,AAAA", "data:image/png;base64,AAAA"},
      {"data:image/png", "data:image/png"},
      {"AAAA", "AAAA"},
  };
  for (const auto& [text, expected] : cases) {
    EXPECT_EQ(withoutDataUrlHeader(text), expected) << text;
  }
}

// Points the temporary directory at a directory of the test's own.
class ScreenshotFileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const char* previous = std::getenv("TMPDIR");
    // Copied into a string because a later setenv may invalidate getenv's pointer; nullopt keeps
    // "unset" apart from "set but empty" for TearDown.
    previous_ = previous ? std::optional<std::string>(previous) : std::nullopt;
    ::setenv("TMPDIR", directory_.path().c_str(), 1);
  }
  void TearDown() override {
    if (previous_) {
      ::setenv("TMPDIR", previous_->c_str(), 1);
    } else {
      ::unsetenv("TMPDIR");
    }
  }

  std::size_t filesInDirectory() const {
    // The {} is a default-constructed iterator, which marks the end of a directory listing.
    return static_cast<std::size_t>(std::distance(std::filesystem::directory_iterator(directory_.path()), {}));
  }

  testing::ScratchDirectory directory_;
  std::optional<std::string> previous_;
};

TEST_F(ScreenshotFileTest, WritesAPrivateFileWithAFreshName) {
  // Twelve characters with one '=' decode to 12 / 4 * 3 - 1 = 8 bytes, the PNG signature.
  auto first = prepareScreenshotFile("data:image/png;base64,iVBORw0KGgo=");
  // Empty text is valid base64 for zero bytes, so it yields an empty file and no error.
  auto second = prepareScreenshotFile("");
  ASSERT_TRUE(first.ok());
  ASSERT_TRUE(second.ok());
  const ScreenshotFile& file = *first;
  EXPECT_EQ(file.path.parent_path(), directory_.path());
  const std::string name = file.path.filename().string();
  // 15 characters of prefix, 36 of UUID and 4 of suffix. The UUID fills indexes 15 to 50, which
  // puts its hyphens at 15 + 8 = 23, then 28, 33 and 38.
  ASSERT_EQ(name.size(), 55u);
  EXPECT_EQ(name.substr(0, 15), "tessary-upload-");
  EXPECT_EQ(name.substr(51), ".png");
  for (std::size_t i = 15; i < 51; ++i) {
    const char c = name[i];
    if (i == 23 || i == 28 || i == 33 || i == 38) {
      EXPECT_EQ(c, '-') << name;
    } else {
      EXPECT_TRUE((c >= '0' && c <= '9') || (c >= 'A' && c <= 'F')) << name;
    }
  }
  EXPECT_EQ(file.size, 8);
  EXPECT_EQ(testing::readFile(file.path), "\x89PNG\r\n\x1A\n");
  struct stat status {};
  ASSERT_EQ(::stat(file.path.c_str(), &status), 0);
  EXPECT_EQ(status.st_mode & 0777, 0600u);

  const ScreenshotFile& empty = *second;
  EXPECT_NE(empty.path, file.path);
  EXPECT_EQ(empty.size, 0);
  EXPECT_EQ(std::filesystem::file_size(empty.path), 0u);
}

TEST_F(ScreenshotFileTest, FailuresLeaveNoFile) {
  // This header is not stripped, so its ':' reaches the strict decoder as a foreign character.
  auto undecodable = prepareScreenshotFile("data:image/svg+xml;base64,AAAA");
  ASSERT_FALSE(undecodable.ok());
  EXPECT_EQ(undecodable.status().code(), StatusCode::invalidArgument);
  EXPECT_EQ(undecodable.status().message(), "The screenshot couldn't be prepared for upload.");

  const auto missing = directory_.path() / "missing";
  ::setenv("TMPDIR", missing.c_str(), 1);
  // The text is valid here, so the failed open is reported as an ioError with the system's reason.
  auto unwritable = prepareScreenshotFile("AAAA");
  ASSERT_FALSE(unwritable.ok());
  EXPECT_EQ(unwritable.status().code(), StatusCode::ioError);
  EXPECT_EQ(unwritable.status().message(),
            "The screenshot couldn't be prepared for upload: No such file or directory.");
  EXPECT_EQ(filesInDirectory(), 0u);
}

// A name that is taken, by a file or by a link, fails the preparation and is left as it was.
TEST_F(ScreenshotFileTest, NeverWritesThroughANameThatExists) {
  const std::filesystem::path taken = directory_.path() / "tessary-upload-taken.png";
  const std::filesystem::path target = directory_.path() / "target";
  for (bool link : {false, true}) {
    SCOPED_TRACE(link ? "a link" : "a file");
    // Clears the planted file of the first round; remove does not fail when nothing is there.
    std::filesystem::remove(taken);
    if (link) {
      std::filesystem::create_symlink(directory_.writeFile("target", "target"), taken);
    } else {
      directory_.writeFile("tessary-upload-taken.png", "planted");
    }
    auto prepared = prepareScreenshotFileNamed("iVBORw0KGgo=", "taken");
    ASSERT_FALSE(prepared.ok());
    EXPECT_EQ(prepared.status().code(), StatusCode::ioError);
    EXPECT_EQ(prepared.status().message(), "The screenshot couldn't be prepared for upload: File exists.");
    // is_symlink looks at the name itself, while the next check reads the link's target, which
    // would show a write that went through the link.
    EXPECT_EQ(std::filesystem::is_symlink(taken), link);
    EXPECT_EQ(testing::readFile(link ? target : taken), link ? "target" : "planted");
  }
}

TEST_F(ScreenshotFileTest, WritesTextOfManyChunksWhole) {
  // 1,000,001 is 3 * 333,333 + 2, so the last quantum is a padded one.
  const std::string bytes = testing::randomBytes(1'000'001, 8);
  auto prepared = prepareScreenshotFile("data:image/png;base64," + encodeBase64(bytes));
  ASSERT_TRUE(prepared.ok());
  const ScreenshotFile& file = *prepared;
  EXPECT_EQ(file.size, 1'000'001);
  // EXPECT_TRUE keeps a megabyte of binary out of the failure message, which EXPECT_EQ would
  // print.
  EXPECT_TRUE(testing::readFile(file.path) == bytes);
}

// The file is written while the text decodes: a foreign byte found late still leaves no file, and
// undecodable text is reported as such also when no file could have been written.
TEST_F(ScreenshotFileTest, TextThatFailsLateLeavesNoFileAndIsReportedAsUndecodable) {
  // 1,000,000 is 3 * 333,333 + 1, so the text ends in "==" and the index size() - 3 is the last
  // character before the padding.
  std::string text = encodeBase64(testing::randomBytes(1'000'000, 7));
  text[text.size() - 3] = '\n';
  auto late = prepareScreenshotFile(text);
  ASSERT_FALSE(late.ok());
  EXPECT_EQ(late.status().message(), "The screenshot couldn't be prepared for upload.");
  EXPECT_EQ(filesInDirectory(), 0u);

  // 'A' stands for six zero bits, so the bits that the padding leaves unused are zero and the '-'
  // in the next line is the only defect.
  text[text.size() - 3] = 'A';
  text.back() = '-';
  auto inLastQuantum = prepareScreenshotFile(text);
  ASSERT_FALSE(inLastQuantum.ok());
  EXPECT_EQ(inLastQuantum.status().message(), "The screenshot couldn't be prepared for upload.");
  EXPECT_EQ(filesInDirectory(), 0u);

  ::setenv("TMPDIR", (directory_.path() / "missing").c_str(), 1);
  // Both faults are present, the '-' in the text and the missing directory; the one in the text
  // must be reported.
  auto unwritable = prepareScreenshotFile(text);
  ASSERT_FALSE(unwritable.ok());
  EXPECT_EQ(unwritable.status().message(), "The screenshot couldn't be prepared for upload.");
}

}  // namespace
}  // namespace tessary
