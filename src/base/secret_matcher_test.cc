#include "base/secret_matcher.h"

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <utility>
#include <vector>

namespace tessary {
namespace {

using Cases = std::vector<std::pair<std::string, std::string>>;

// A matcher of the values, each replaced by "(setting NAME)".
SecretMatcher named(const std::map<std::string, std::string>& settings) {
  std::vector<SecretValue> values;
  for (const auto& [name, value] : settings) values.push_back(SecretValue{value, "(setting " + name + ")"});
  return SecretMatcher(values);
}

// Each case replaced as expected, and found exactly when the replacement changed the text.
void expectMasked(const SecretMatcher& mask, const Cases& cases, TextEnd end = TextEnd::complete) {
  for (const auto& [text, masked] : cases) {
    EXPECT_EQ(mask.replace(text, end), masked) << text;
    if (end == TextEnd::complete) {
      EXPECT_EQ(mask.holdsAny(text), masked != text) << text;
    }
  }
}

TEST(SecretMatcher, ReplacesEveryValueWithTheSettingsName) {
  const SecretMatcher mask =
      named({{"password", "hunter2"}, {"token", "hunter2-extra"}, {"user", "al"}, {"empty", ""}});
  expectMasked(mask, {
                         {"nothing to hide", "nothing to hide"},
                         {"hunter2", "(setting password)"},
                         {"a=hunter2&b=hunter2;", "a=(setting password)&b=(setting password);"},
                         // The longer value wins where one holds the other.
                         {"Bearer hunter2-extra", "Bearer (setting token)"},
                         {"al:hunter2", "(setting user):(setting password)"},
                         {"", ""},
                     });
  EXPECT_EQ(SecretMatcher().replace("hunter2"), "hunter2");
  EXPECT_FALSE(SecretMatcher().holdsAny("hunter2"));
}

// Each form a message may carry a value in: the worker's and the script's percent-encoding, a
// form's "+", and JSON's escapes, mixed as encoders mix them.
TEST(SecretMatcher, FindsTheValueInItsEncodedAndEscapedForms) {
  const SecretMatcher mask = named({{"pw", "p\u00e4ssw\u00f6rd"},
                                    {"token", "Tr0ub4dor&3"},
                                    {"phrase", "correct horse"},
                                    {"quoted", "say \"hi\\now\"/"},
                                    {"percent", "50%off-now"},
                                    {"emoji", "fun\U0001F600times"}});
  expectMasked(mask,
               {
                   {"p\u00e4ssw\u00f6rd", "(setting pw)"},
                   {"?q=p%c3%a4ssw%c3%b6rd&x", "?q=(setting pw)&x"},
                   {"p%C3%A4ssw%C3%B6rd", "(setting pw)"},
                   {"p%C3%a4ssw\u00f6rd", "(setting pw)"},
                   {"%70%C3%A4ssw%C3%B6rd", "(setting pw)"},
                   {R"t({"p":"p\u00e4ssw\u00F6rd"})t", R"t({"p":"(setting pw)"})t"},
                   {"Tr0ub4dor%263", "(setting token)"},
                   // Encoded twice and three times: a URL inside a query.
                   {"to=%2Fa%3Fq%3Dp%25c3%25a4ssw%25C3%25B6rd%26x", "to=%2Fa%3Fq%3D(setting pw)%26x"},
                   {"p%2525C3%2525A4ssw%2525C3%2525B6rd", "(setting pw)"},
                   {"Tr0ub4dor%263x", "(setting token)x"},
                   {"correct+horse correct%20horse", "(setting phrase) (setting phrase)"},
                   {R"t({"q":"say \"hi\\now\"\/"})t", R"t({"q":"(setting quoted)"})t"},
                   {R"t("say \u0022hi\u005Cnow\"/")t", R"t("(setting quoted)")t"},
                   {"say%20%22hi%5Cnow%22%2F", "(setting quoted)"},
                   // A JSON text inside a JSON string: escaped twice.
                   {R"t({"b": "{\"q\": \"say \\\"hi\\\\now\\\"/\"}"})t", R"t({"b": "{\"q\": \"(setting quoted)\"}"})t"},
                   {"50%off-now 50%25off-now 50%2525off-now", "(setting percent) (setting percent) (setting percent)"},
                   {R"t(fun\ud83d\ude00times)t", "(setting emoji)"},
                   {"fun%F0%9F%98%80times", "(setting emoji)"},
                   // Not a form of any value.
                   {"p%c3%a5ssw%c3%b6rd correct-horse", "p%c3%a5ssw%c3%b6rd correct-horse"},
               });
}

// The start of a long value, as an engine quotes it or a cut leaves it, when no letter or digit
// follows it; shorter starts, and starts that run on into other text, are only text.
TEST(SecretMatcher, ReplacesTheBeginningOfALongValue) {
  const SecretMatcher mask = named({{"token", "Tr0ub4dor&3"}, {"seven", "abcdefg"}});
  expectMasked(mask, {
                         {R"t(JSON Parse error: Unexpected identifier "Tr0ub4dor")t",
                          R"t(JSON Parse error: Unexpected identifier "(setting token)")t"},
                         {"cut at Tr0ub4do", "cut at (setting token)"},
                         {"cut at Tr0ub4do\u2026", "cut at (setting token)\u2026"},
                         {"Tr0ub4dor&", "(setting token)"},
                         {"cut at Tr0ub4d", "cut at Tr0ub4d"},
                         {"Tr0ub4dorian", "Tr0ub4dorian"},
                         {"abcdef.", "abcdef."},
                     });
}

// Short values stand for themselves only as whole words, so that ordinary words stay readable
// and the value cannot be read off what was garbled. From six characters on a value is found
// anywhere.
TEST(SecretMatcher, FindsAShortValueOnlyAsAWholeWord) {
  const SecretMatcher mask = named({{"username", "u"}, {"password", "p"}, {"pin", "12345"}, {"six", "abcdef"}});
  expectMasked(mask, {
                         {"Could not connect to the server: connection refused",
                          "Could not connect to the server: connection refused"},
                         {"OpenSSL", "OpenSSL"},
                         {"http://u:p@host/", "http://(setting username):(setting password)@host/"},
                         {"user=u&pass=p", "user=(setting username)&pass=(setting password)"},
                         {"name%3Du", "name%3D(setting username)"},
                         {"%75", "(setting username)"},
                         {"\u00fcu\u00e9", "\u00fc(setting username)\u00e9"},
                         {"pin 12345, not 123456 or 012345", "pin (setting pin), not 123456 or 012345"},
                         {"xabcdefx", "x(setting six)x"},
                     });
}

// A text that was cut loses a value's beginning at its end instead of showing it.
TEST(SecretMatcher, ACutTextLosesAValuesBeginningAtItsEnd) {
  const SecretMatcher mask = named({{"pw", "p\u00e4ssw\u00f6rd"}, {"user", "al"}});
  expectMasked(mask,
               {
                   {"body: p\u00e4ss", "body: "},
                   {"body: p%C3%A", "body: "},
                   {"body: p\u00e4ssw\u00f6rd and p", "body: (setting pw) and "},
                   {"body: pa", "body: pa"},
                   {"name a", "name "},
                   {"name xa", "name xa"},
                   {"name al", "name (setting user)"},
               },
               TextEnd::cut);
  EXPECT_EQ(mask.replace("body: p\u00e4ss"), "body: p\u00e4ss") << "a complete text is only text";
}

}  // namespace
}  // namespace tessary
