#include "base/ascii_case.h"

#include <gtest/gtest.h>

#include <string>

namespace tessary {
namespace {

// Only the 26 ASCII letters change; the bytes just outside their ranges and UTF-8 do not.
TEST(AsciiCase, ChangesOnlyAsciiLetters) {
  struct Case {
    std::string text;
    std::string lower;
    std::string upper;
  };
  const Case cases[] = {
      {"", "", ""},
      {"Content-Type", "content-type", "CONTENT-TYPE"},
      {"@AZ[`az{", "@az[`az{", "@AZ[`AZ{"},
      {"\xc3\x89t\xc3\xa9 \xc4\xb0", "\xc3\x89t\xc3\xa9 \xc4\xb0", "\xc3\x89T\xc3\xa9 \xc4\xb0"},
      {"0-9_~\x7f", "0-9_~\x7f", "0-9_~\x7f"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(asciiLowered(c.text), c.lower) << c.text;
    EXPECT_EQ(asciiUppered(c.text), c.upper) << c.text;
  }
  EXPECT_TRUE(equalsIgnoringCase("X-Api-KEY", "x-api-key"));
  EXPECT_FALSE(equalsIgnoringCase("\xc3\x89", "\xc3\xa9"));
  EXPECT_FALSE(equalsIgnoringCase("[", "{"));  // 0x5b and 0x7b differ by 0x20 but are not letters
}

}  // namespace
}  // namespace tessary
