#include "script_host/settlement.h"

#include <gtest/gtest.h>

namespace tessary {
namespace {

TEST(BlankText, CountsCategoryZAndTheControlSpaces) {
  const std::string_view blank[] = {
      "",
      " ",
      "\t\n\v\f\r",
      "\xC2\x85",
      "\xC2\xA0",
      "\xE1\x9A\x80",
      "\xE2\x80\x80\xE2\x80\x8A",
      "\xE2\x80\xA8\xE2\x80\xA9",
      "\xE2\x80\xAF\xE2\x81\x9F\xE3\x80\x80",
  };
  for (const auto& text : blank) {
    EXPECT_TRUE(isBlankText(text)) << text;
  }
  const std::string_view notBlank[] = {
      "x",
      " x ",
      "\xE2\x80\x8B",  // zero width space is Cf
      "\xE1\xA0\x8E",  // mongolian vowel separator is Cf since Unicode 6.3
      "\xEF\xBB\xBF",  // byte order mark
      std::string_view("\0", 1),
      "\x1C",
      "\xFF",
  };
  for (const auto& text : notBlank) {
    EXPECT_FALSE(isBlankText(text)) << text;
  }
}

}  // namespace
}  // namespace tessary
