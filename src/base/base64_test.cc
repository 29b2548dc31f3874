#include "base/base64.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

namespace tessary {
namespace {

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

TEST(Base64, EncodesTheStandardAlphabetWithPadding) {
  // RFC 4648's test vectors, and the bytes that use the last two letters of the alphabet.
  const std::vector<std::pair<std::string, std::string>> vectors = {
      {"", ""},
      {"f", "Zg=="},
      {"fo", "Zm8="},
      {"foo", "Zm9v"},
      {"foob", "Zm9vYg=="},
      {"fooba", "Zm9vYmE="},
      {"foobar", "Zm9vYmFy"},
      {"\xfb\xff\xbf", "+/+/"},
      {std::string("\0\0", 2), "AAA="},
  };
  for (const auto& [bytes, text] : vectors) EXPECT_EQ(encodeBase64(bytes), text);
}

// Long inputs go through the vector encoder, sixteen characters for every twelve bytes, and their
// ends through the plain one: each length around its group boundaries, with every byte value at
// every position, against the encoding worked out a bit at a time.
TEST(Base64, LongInputsEncodeAsTheAlphabetSaysAtEveryLength) {
  const std::string_view alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  const auto reference = [alphabet](std::string_view bytes) {
    std::string text;
    std::uint32_t bits = 0;
    int held = 0;
    for (const char byte : bytes) {
      bits = bits << 8 | static_cast<unsigned char>(byte);
      for (held += 8; held >= 6; held -= 6) text.push_back(alphabet[(bits >> (held - 6)) & 63]);
    }
    if (held > 0) text.push_back(alphabet[(bits << (6 - held)) & 63]);
    while (text.size() % 4 != 0) text.push_back('=');
    return text;
  };
  std::string bytes;
  for (int i = 0; i < 256 * 17; ++i) bytes.push_back(static_cast<char>((i * 7 + i / 256) & 0xFF));
  for (std::size_t length = 0; length <= 64; ++length) {
    SCOPED_TRACE(length);
    EXPECT_EQ(encodeBase64(std::string_view(bytes).substr(length, length)), reference(bytes.substr(length, length)));
  }
  EXPECT_EQ(encodeBase64(bytes), reference(bytes));
  std::string appended = "head,";
  appendBase64(appended, bytes);
  EXPECT_EQ(appended, "head," + reference(bytes));
  for (std::size_t length : {0, 1, 2, 3, 11, 12, 13, 15, 16, 17, 24, 47, 48, 49, 4000, 4001, 4002}) {
    SCOPED_TRACE("in place, " + std::to_string(length));
    std::string buffer = bytes.substr(0, length);
    buffer.resize(base64EncodedSize(length), '?');
    encodeBase64InPlace(buffer.data(), length);
    EXPECT_EQ(buffer, reference(bytes.substr(0, length)));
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
      "Zg",            // padding missing
      "Zm8",           // padding missing
      "Zm9vY",         // length not a multiple of four
      "Zm9v\nYmFy",    // a line break
      "Zm9v YmFy",     // a space
      "Zm9vYmFy\r\n",  // a trailing line break
      "Zg=a",          // padding inside
      "Z===",          // too much padding
      "====",
      "Zg==Zg==",  // padding before the end
      "Zm9-",      // the URL-safe alphabet
      "Zm9_",
      "Zm9\xC3\xA9",  // a non-ASCII byte
  };
  for (const auto& text : cases) {
    EXPECT_FALSE(decodeBase64Strict(text)) << text;
  }
  EXPECT_FALSE(decodeBase64Strict(std::string_view("Zm9\0", 4)));
}

// Each character before the padding of a final "xx==" or "xxx=" quantum is checked, by both
// decoders, after whole quantums and alone.
TEST(StrictBase64, AForeignByteBeforeThePaddingFails) {
  for (std::string_view padded : {"Zg==", "Zm8="}) {
    const std::size_t checked = padded.find('=');
    for (std::string_view before : {"", "Zm9vYmFy"}) {
      for (std::size_t position = 0; position < checked; ++position) {
        for (char foreign : {'*', '-', '\0', '\xFF'}) {
          std::string text = std::string(before) + std::string(padded);
          text[before.size() + position] = foreign;
          EXPECT_FALSE(decodeBase64Strict(text)) << text;
          EXPECT_EQ(decodeBase64StrictInChunks(text, [](const std::uint8_t*, std::size_t) { return true; }),
                    ChunkedDecoding::notBase64)
              << text;
        }
      }
    }
  }
}

// Every byte value at every position of a sixteen-character block, in text long enough for the
// wide decoder, against a decoder of one character at a time.
TEST(StrictBase64, EveryByteValueAtEveryPositionOfABlock) {
  static constexpr std::string_view kAlphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  const std::string valid = encodeBase64(manyChunksOfBytes(48));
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
    const auto decoded = decodeBase64Strict(encodeBase64(bytes));
    ASSERT_TRUE(decoded) << size;
    EXPECT_TRUE(std::string(decoded->begin(), decoded->end()) == bytes) << size;
  }
}

// One byte outside the alphabet anywhere fails the whole text: at each position of a quantum, at
// both sides of a chunk's end (32768 quantums), and in the last whole quantum.
TEST(StrictBase64, OneForeignByteAnywhereInLongTextFails) {
  const std::string valid = encodeBase64(manyChunksOfBytes(300'001));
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

// The chunks arrive in order and whole; a text that fails after the first chunk has handed that
// one over; the sink can stop the decoding.
TEST(StrictBase64, DecodesInChunksOfAtMostTheChunkSize) {
  const std::string bytes = manyChunksOfBytes(kBase64ChunkBytes * 2 + 2);
  const std::string text = encodeBase64(bytes);
  std::string received;
  std::vector<std::size_t> sizes;
  const auto collect = [&](const std::uint8_t* chunk, std::size_t size) {
    received.append(reinterpret_cast<const char*>(chunk), size);
    sizes.push_back(size);
    return true;
  };
  EXPECT_EQ(decodeBase64StrictInChunks(text, collect), ChunkedDecoding::decoded);
  EXPECT_TRUE(received == bytes);
  EXPECT_EQ(sizes, (std::vector<std::size_t>{kBase64ChunkBytes, kBase64ChunkBytes, 2}));
  EXPECT_EQ(base64DecodedSize(text), bytes.size());
  EXPECT_TRUE(isStrictBase64(text));

  std::string late = text;
  late[late.size() - 3] = '*';  // in the padded last quantum
  received.clear();
  sizes.clear();
  EXPECT_EQ(decodeBase64StrictInChunks(late, collect), ChunkedDecoding::notBase64);
  EXPECT_EQ(sizes, (std::vector<std::size_t>{kBase64ChunkBytes, kBase64ChunkBytes}));
  EXPECT_FALSE(isStrictBase64(late));
  EXPECT_EQ(base64DecodedSize(late), bytes.size());

  std::size_t calls = 0;
  EXPECT_EQ(decodeBase64StrictInChunks(text, [&](const std::uint8_t*, std::size_t) { return ++calls < 2; }),
            ChunkedDecoding::stopped);
  EXPECT_EQ(calls, 2u);
  EXPECT_FALSE(base64DecodedSize("Zm9vY"));
}

}  // namespace
}  // namespace tessary
