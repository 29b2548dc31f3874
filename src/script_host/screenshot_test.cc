#include "script_host/screenshot.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdint>
#include <cstdlib>
#include <iterator>
#include <string>

#include "support/test_files.h"

namespace tessary {
namespace {

std::string encodeForTest(std::string_view bytes) {
  static constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string text;
  for (std::size_t i = 0; i < bytes.size(); i += 3) {
    const std::size_t left = bytes.size() - i;
    const auto at = [&](std::size_t k) { return k < left ? static_cast<std::uint32_t>(static_cast<unsigned char>(bytes[i + k])) : 0u; };
    const std::uint32_t bits = at(0) << 16 | at(1) << 8 | at(2);
    text += kAlphabet[bits >> 18];
    text += kAlphabet[(bits >> 12) & 63];
    text += left > 1 ? kAlphabet[(bits >> 6) & 63] : '=';
    text += left > 2 ? kAlphabet[bits & 63] : '=';
  }
  return text;
}

// Bytes that do not repeat within a decoder's chunk: more than 128 KiB of text, so several chunks.
std::string manyChunksOfBytes(std::size_t size) {
  std::string bytes(size, '\0');
  std::uint32_t state = 12345;
  for (char& byte : bytes) {
    state = state * 1103515245u + 12345u;
    byte = static_cast<char>(state >> 23);
  }
  return bytes;
}

TEST(DataUrlHeader, OnlyAnAnchoredImageHeaderOfWordCharactersIsRemoved) {
  struct Case {
    std::string_view text;
    std::string_view expected;
  };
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

TEST(StrictBase64, DecodesTheStandardAlphabetWithPadding) {
  struct Case {
    std::string_view text;
    std::string_view bytes;
  };
  const Case cases[] = {
      {"", ""},
      {"Zg==", "f"},
      {"Zm8=", "fo"},
      {"Zm9v", "foo"},
      {"Zm9vYmFy", "foobar"},
      {"+/+/", "\xFB\xFF\xBF"},
      {"AAEC", std::string_view("\x00\x01\x02", 3)},
  };
  for (const auto& [text, bytes] : cases) {
    auto decoded = decodeBase64Strict(text);
    ASSERT_TRUE(decoded) << text;
    EXPECT_EQ(std::string(decoded->begin(), decoded->end()), bytes) << text;
  }
}

TEST(StrictBase64, RejectsEverythingElse) {
  const std::string_view cases[] = {
      "Zg",           // padding missing
      "Zm8",          // padding missing
      "Zm9vY",        // length not a multiple of four
      "Zm9v\nYmFy",   // a line break
      "Zm9v YmFy",    // a space
      "Zm9vYmFy\r\n", // a trailing line break
      "Zg=a",         // padding inside
      "Z===",         // too much padding
      "====",
      "Zg==Zg==",     // padding before the end
      "Zm9-",         // the URL-safe alphabet
      "Zm9_",
      "Zm9\xC3\xA9",  // a non-ASCII byte
  };
  for (const auto& text : cases) {
    EXPECT_FALSE(decodeBase64Strict(text)) << text;
  }
  EXPECT_FALSE(decodeBase64Strict(std::string_view("Zm9\0", 4)));
}

// Every byte value at every position of a sixteen-character block, in text long enough for the
// wide decoder, against a decoder of one character at a time.
TEST(StrictBase64, EveryByteValueAtEveryPositionOfABlock) {
  static constexpr std::string_view kAlphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  const std::string valid = encodeForTest(manyChunksOfBytes(48));
  ASSERT_EQ(valid.size(), 64u);
  for (std::size_t position = 16; position < 32; ++position) {
    for (int value = 0; value < 256; ++value) {
      std::string text = valid;
      text[position] = static_cast<char>(value);
      const auto decoded = decodeBase64Strict(text);
      const std::size_t sextet = kAlphabet.find(static_cast<char>(value));
      ASSERT_EQ(decoded.has_value(), sextet != std::string_view::npos) << position << " " << value;
      if (!decoded) {
        continue;
      }
      std::string expected;
      std::uint32_t bits = 0;
      for (std::size_t i = 0; i < text.size(); ++i) {
        bits = bits << 6 | static_cast<std::uint32_t>(kAlphabet.find(text[i]));
        if (i % 4 == 3) {
          expected += {static_cast<char>(bits >> 16), static_cast<char>(bits >> 8), static_cast<char>(bits)};
          bits = 0;
        }
      }
      EXPECT_EQ(std::string(decoded->begin(), decoded->end()), expected) << position << " " << value;
    }
  }
}

TEST(StrictBase64, DecodesLongTextWithEachPadding) {
  for (std::size_t size : {300'000u, 300'001u, 300'002u}) {
    const std::string bytes = manyChunksOfBytes(size);
    const auto decoded = decodeBase64Strict(encodeForTest(bytes));
    ASSERT_TRUE(decoded) << size;
    EXPECT_TRUE(std::string(decoded->begin(), decoded->end()) == bytes) << size;
  }
}

// One byte outside the alphabet anywhere fails the whole text: at each position of a quantum, at
// both sides of a chunk's end (32768 quantums), and in the last whole quantum.
TEST(StrictBase64, OneForeignByteAnywhereInLongTextFails) {
  const std::string valid = encodeForTest(manyChunksOfBytes(300'001));
  ASSERT_TRUE(decodeBase64Strict(valid));
  const std::size_t chunkEnd = 32768 * 4;
  for (std::size_t position : {std::size_t{0}, std::size_t{1}, std::size_t{2}, std::size_t{3}, chunkEnd - 1, chunkEnd,
                               chunkEnd * 2 + 2, valid.size() - 5}) {
    for (char foreign : {'=', '\n', '-', '\0', '\x80', '\xFF'}) {
      std::string text = valid;
      text[position] = foreign;
      EXPECT_FALSE(decodeBase64Strict(text)) << position << " " << int(foreign);
    }
  }
}

// Points the temporary directory at a directory of the test's own.
class ScreenshotFileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const char* previous = std::getenv("TMPDIR");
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
    return static_cast<std::size_t>(std::distance(std::filesystem::directory_iterator(directory_.path()), {}));
  }

  testing::ScratchDirectory directory_;
  std::optional<std::string> previous_;
};

TEST_F(ScreenshotFileTest, WritesAPrivateFileWithAFreshName) {
  auto first = prepareScreenshotFile("data:image/png;base64,iVBORw0KGgo=");
  auto second = prepareScreenshotFile("");
  ASSERT_TRUE(std::holds_alternative<ScreenshotFile>(first));
  ASSERT_TRUE(std::holds_alternative<ScreenshotFile>(second));
  const auto& file = std::get<ScreenshotFile>(first);
  EXPECT_EQ(file.path.parent_path(), directory_.path());
  const std::string name = file.path.filename().string();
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

  const auto& empty = std::get<ScreenshotFile>(second);
  EXPECT_NE(empty.path, file.path);
  EXPECT_EQ(empty.size, 0);
  EXPECT_EQ(std::filesystem::file_size(empty.path), 0u);
}

TEST_F(ScreenshotFileTest, FailuresLeaveNoFile) {
  auto undecodable = prepareScreenshotFile("data:image/svg+xml;base64,AAAA");
  ASSERT_TRUE(std::holds_alternative<ScreenshotFailure>(undecodable));
  EXPECT_EQ(std::get<ScreenshotFailure>(undecodable).message, "The screenshot couldn't be prepared for upload.");

  const auto missing = directory_.path() / "missing";
  ::setenv("TMPDIR", missing.c_str(), 1);
  auto unwritable = prepareScreenshotFile("AAAA");
  ASSERT_TRUE(std::holds_alternative<ScreenshotFailure>(unwritable));
  EXPECT_EQ(std::get<ScreenshotFailure>(unwritable).message,
            "The screenshot couldn't be prepared for upload: No such file or directory.");
  EXPECT_EQ(filesInDirectory(), 0u);
}

TEST_F(ScreenshotFileTest, WritesTextOfManyChunksWhole) {
  const std::string bytes = manyChunksOfBytes(1'000'001);
  auto prepared = prepareScreenshotFile("data:image/png;base64," + encodeForTest(bytes));
  ASSERT_TRUE(std::holds_alternative<ScreenshotFile>(prepared));
  const auto& file = std::get<ScreenshotFile>(prepared);
  EXPECT_EQ(file.size, 1'000'001);
  EXPECT_TRUE(testing::readFile(file.path) == bytes);
}

// The file is written while the text decodes: a foreign byte found late still leaves no file, and
// undecodable text is reported as such also when no file could have been written.
TEST_F(ScreenshotFileTest, TextThatFailsLateLeavesNoFileAndIsReportedAsUndecodable) {
  std::string text = encodeForTest(manyChunksOfBytes(1'000'000));
  text[text.size() - 3] = '\n';
  auto late = prepareScreenshotFile(text);
  ASSERT_TRUE(std::holds_alternative<ScreenshotFailure>(late));
  EXPECT_EQ(std::get<ScreenshotFailure>(late).message, "The screenshot couldn't be prepared for upload.");
  EXPECT_EQ(filesInDirectory(), 0u);

  text[text.size() - 3] = 'A';
  text.back() = '-';
  auto inLastQuantum = prepareScreenshotFile(text);
  ASSERT_TRUE(std::holds_alternative<ScreenshotFailure>(inLastQuantum));
  EXPECT_EQ(std::get<ScreenshotFailure>(inLastQuantum).message, "The screenshot couldn't be prepared for upload.");
  EXPECT_EQ(filesInDirectory(), 0u);

  ::setenv("TMPDIR", (directory_.path() / "missing").c_str(), 1);
  auto unwritable = prepareScreenshotFile(text);
  ASSERT_TRUE(std::holds_alternative<ScreenshotFailure>(unwritable));
  EXPECT_EQ(std::get<ScreenshotFailure>(unwritable).message, "The screenshot couldn't be prepared for upload.");
}

}  // namespace
}  // namespace tessary
