#include "base/utf8.h"

#include <gtest/gtest.h>

#include <string>

namespace tessary {
namespace {

// The text decoded step by step and encoded again: ill-formed input replaced.
std::string replaced(std::string_view text) {
  std::string out;
  for (std::size_t i = 0; i < text.size();) {
    const Utf8Step step = decodeUtf8Step(text.substr(i));
    appendUtf8(out, step.codePoint);
    i += step.length;
  }
  return out;
}

const std::string kR = "\xEF\xBF\xBD";

TEST(Utf8, EachMaximalSubpartOfAnIllFormedSequenceBecomesOneReplacement) {
  struct Case {
    std::string text;
    std::string expected;
  };
  const Case cases[] = {
      {"", ""},
      {"plain", "plain"},
      {std::string("nul \0 kept", 10), std::string("nul \0 kept", 10)},
      {"caf\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80 \xF4\x8F\xBF\xBF",
       "caf\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80 \xF4\x8F\xBF\xBF"},
      {"a\xFFz", "a" + kR + "z"},
      {"\x80\xBF", kR + kR},                    // lone continuation bytes
      {"\xC0\x80", kR + kR},                    // overlong: C0 never starts a sequence
      {"\xE0\x80\x80", kR + kR + kR},           // overlong three-byte form
      {"\xED\xA0\x80", kR + kR + kR},           // an encoded surrogate
      {"\xF4\x90\x80\x80", kR + kR + kR + kR},  // beyond U+10FFFF
      {"\xF5\x80", kR + kR},
      {"\xE2\x82", kR},         // cut short at the end: one
      {"\xE2\x82z", kR + "z"},  // cut short before ASCII: one
      {"\xF0\x9F\x98z\xF0\x9F", kR + "z" + kR},
      {"\xE2\xE2\x82\xAC", kR + "\xE2\x82\xAC"},  // a new lead ends the subpart
      {"\xC3\xC3\xA9", kR + "\xC3\xA9"},
  };
  for (const auto& [text, expected] : cases) {
    EXPECT_EQ(replaced(text), expected) << text;
    EXPECT_EQ(isValidUtf8(text), text == expected) << text;
    EXPECT_EQ(utf8TextOrEmpty(text), text == expected ? text : "") << text;
  }
}

TEST(Utf8, DecodesCodePointsAtEveryLength) {
  EXPECT_EQ(decodeUtf8Step("A").codePoint, U'A');
  EXPECT_EQ(decodeUtf8Step("\xC3\xA9").codePoint, U'\u00E9');
  EXPECT_EQ(decodeUtf8Step("\xE2\x80\xA8").codePoint, U'\u2028');
  const Utf8Step astral = decodeUtf8Step("\xF0\x9F\x98\x80!");
  EXPECT_TRUE(astral.wellFormed);
  EXPECT_EQ(astral.codePoint, U'\U0001F600');
  EXPECT_EQ(astral.length, 4u);
}

// "caf\u00e9\u20ac\U0001F600": code points of one to four bytes, and ill-formed input counted as
// the replacements it decodes to.
TEST(Utf8, CountsAndCutsByCodePoints) {
  struct Case {
    std::string_view text;
    std::size_t length;
    std::size_t prefixOfFour;  // bytes of the first four code points
    std::size_t boundaryAtSix;
  };
  const Case cases[] = {
      {"", 0, 0, 0},
      {"abc", 3, 3, 3},
      {"caf\xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80", 6, 5, 5},  // six bytes end inside the euro sign
      {"abcde\xf0\x9f\x98\x80", 6, 4, 5},
      {"abcdef\xf0\x9f\x98\x80", 7, 4, 6},
      {"\x80\x80"
       "abcdef",
       8, 4, 6},                           // stray continuation bytes, one each
      {"ab\xe2\x82", 3, 4, 4},             // cut short at the end: one, kept whole
      {"\xc0\x80\xed\xa0\x80z", 6, 4, 6},  // overlong, surrogate: one per byte
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::PrintToString(std::string(c.text)));
    EXPECT_EQ(utf8Length(c.text), c.length);
    EXPECT_EQ(utf8PrefixBytes(c.text, 4), c.prefixOfFour);
    EXPECT_EQ(utf8BoundaryAtOrBefore(c.text, 6), c.boundaryAtSix);
  }
  EXPECT_EQ(utf8BoundaryAtOrBefore("caf\xc3\xa9", 4), 3u);
  EXPECT_EQ(utf8BoundaryAtOrBefore("caf\xc3\xa9", 0), 0u);
}

TEST(Utf8, PlacesAnOffsetByLineAndColumnInCodePoints) {
  struct Case {
    std::string_view text;
    std::size_t offset;
    std::string_view place;
  };
  const Case cases[] = {
      {"", 0, "line 1, column 1"},       {"abc", 2, "line 1, column 3"},
      {"a\nbc", 2, "line 2, column 1"},  {"a\n\xc3\xa4x", 4, "line 2, column 2"},  // ä is one column, two bytes
      {"a\n\nb", 3, "line 3, column 1"}, {"ab", 99, "line 1, column 3"},           // past the end: its end
  };
  for (const Case& c : cases) {
    EXPECT_EQ(lineAndColumnOf(c.text, c.offset), c.place) << c.text << " @" << c.offset;
  }
}

}  // namespace
}  // namespace tessary
