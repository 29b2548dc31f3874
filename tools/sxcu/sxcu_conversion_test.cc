// The converter on its own: the configs it refuses and why, and the script it makes.

#include "sxcu/sxcu_conversion.h"

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "support/test_files.h"
#include "sxcu/sxcu_template.h"

namespace tessary {
namespace {

using testing::repeated;

TEST(SxcuConversionTest, ConfigsThatCannotRunAreRefusedNamingTheCause) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"{\n  \"RequestURL\": \"x\",\n  \"Body\" \"None\"\n}", "it is not JSON (line 3, column 10)"},
      {"", "it is not JSON (line 1, column 1)"},
      {"[1, 2]", "it is not a JSON object"},
      {R"({"Name": "no url"})", "it has no RequestURL"},
      {R"({"RequestURL": "  "})", "it has no RequestURL"},
      {R"({"RequestURL": 5})", "RequestURL is not text"},
      {R"({"RequestURL": "x", "Body": "Multipart"})", "its Body \"Multipart\" is not one of None"},
      {R"({"RequestURL": "x", "RequestMethod": "HEAD"})", "its RequestMethod \"HEAD\" is not one of GET"},
      {R"({"Version": "14.0.0", "RequestURL": "x", "URL": "{jsn:a}"})", "URL uses the unknown function \"jsn\""},
      {R"({"Version": "14.0.0", "RequestURL": "x", "URL": "{json:{response}|a"})",
       "URL holds a malformed template: the { before \"json:{response}|a\" has no closing }"},
      {R"({"RequestURL": "x", "URL": "$json:a"})", "URL holds a malformed template: the $ before \"json:a\""},
      {R"({"Version": "14.0.0", "RequestURL": "x", "Arguments": {"t": "{prompt:Title}"}})",
       "Arguments (t) asks for input with \"prompt\", and nobody can answer during an upload"},
      {R"({"RequestURL": "x", "Headers": {"A": "$inputbox$"}})", "Headers (A) asks for input with \"inputbox\""},
      {R"({"Version": "14.0.0", "RequestURL": "x/{response}"})",
       "RequestURL calls \"response\", which reads the response, before there is one"},
      {R"({"Version": "14.0.0", "RequestURL": "x", "URL": "{json:a|b|c}"})",
       "URL calls \"json\" with 3 arguments, and it takes 1 to 2"},
      {R"j({"RequestURL": "x", "RegexList": ["a(b)"], "URL": "$regex:2|1$"})j",
       "URL holds a malformed template: the regex call \"$regex:2|1$\" refers to RegexList entry 2, and the file has "
       "1"},
      {R"({"RequestURL": "x", "Body": "a\nb\u001b[2J"})", "its Body \"a\\nb\\u001b[2J\" is not one of"},
      {R"({"Version": "14.0.0", "RequestURL": "x", "Headers": {"X-\r\n": "{a\nb}"}})",
       "Headers (X-\\r\\n) uses the unknown function \"a\\nb\""},
  };
  for (const auto& [config, reason] : cases) {
    auto converted = scriptFromSxcu(config);
    ASSERT_EQ(converted.status().code(), StatusCode::invalidArgument) << config;
    const std::string& given = converted.status().message();
    // Searching backwards from position 0 can match only at the start, so this is a prefix test.
    EXPECT_EQ(given.rfind(reason, 0), 0u) << config << "\n  gave: " << given;
    // Messages must stay one line of plain text, even for names holding line breaks or an escape
    // character. Where char is signed, the bytes of non-ASCII letters are negative, and `c >= 0`
    // lets them pass.
    EXPECT_TRUE(std::none_of(given.begin(), given.end(), [](char c) { return c >= 0 && c < 0x20; })) << given;
  }
}

// The runner evaluates every call with all of its arguments: a call that reads the response
// implicitly converts to the one that names it.
TEST(SxcuConversionTest, TheImplicitResponseArgumentIsWrittenIntoTheTree) {
  // The line of the script that holds the URL's tree.
  auto urlTree = [](const std::string& url) {
    // The template is pasted into the JSON as it is, so it must not contain quotation marks or
    // backslashes.
    auto converted = scriptFromSxcu(R"({"Version": "15.0.0", "RequestURL": "x", "URL": ")" + url + R"("})");
    EXPECT_TRUE(converted.ok()) << url;
    const std::string script = converted.ok() ? *converted : "";
    // Relies on the script giving each key its own line. The search for the end starts one further
    // on, since the match itself begins with a line break.
    const std::size_t start = script.find("\n  \"url\": ");
    return script.substr(start, script.find('\n', start + 1) - start);
  };
  // The first three calls are one argument short and gain {response}; the last regex call already
  // has three and must stay untouched.
  EXPECT_EQ(urlTree("{json:a}/{xml:/b}/{regex:d|1}/{regex:$legacy$|e|2}"),
            urlTree("{json:{response}|a}/{xml:{response}|/b}/{regex:{response}|d|1}/{regex:$legacy$|e|2}"));
  // Only the number of arguments counts, not what they are: with two given, another {response}
  // goes in front even though the first already is one.
  EXPECT_EQ(urlTree("{regex:{response}|c}"), urlTree("{regex:{response}|{response}|c}"));
  // Shows that the comparison can fail: a call that names another text must not give the same
  // tree.
  EXPECT_NE(urlTree("{json:a}"), urlTree("{json:{input}|a}"));
}

TEST(SxcuConversionTest, AByteOrderMarkBeforeTheJsonIsSkipped) {
  // The hexadecimal escape ends at the brace, which is no hexadecimal digit, so the JSON follows
  // the mark directly.
  EXPECT_TRUE(scriptFromSxcu("\xEF\xBB\xBF{\"RequestURL\": \"x\"}").ok());
}

TEST(SxcuConversionTest, NestingPastItsBoundIsRefusedAndTheBoundItselfConverts) {
  // Exactly as many nested calls as are allowed, each closed, around a single letter.
  const std::string deepest = repeated("{random:", kMostCallNesting) + "x" + std::string(kMostCallNesting, '}');
  EXPECT_TRUE(scriptFromSxcu(R"({"Version": "15.0.0", "RequestURL": "x", "URL": ")" + deepest + R"("})").ok());

  // The 100 is written out here, so this text has to change along with kMostCallNesting.
  const std::string callsTooDeep = "URL holds a malformed template: its calls nest more than 100 deep";
  // The first case adds one call to the deepest allowed template. The very long ones show that
  // depth is reported before a missing closing brace or bracket is, and that great depth ends in a
  // refusal. For arrays the place is the 1025th bracket, whether or not they are closed.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {R"({"Version": "15.0.0", "RequestURL": "x", "URL": "{random:)" + deepest + R"(}"})", callsTooDeep},
      {R"({"Version": "15.0.0", "RequestURL": "x", "URL": ")" + repeated("{base64:", 20000) + "a" +
           std::string(20000, '}') + R"("})",
       callsTooDeep},
      {R"({"Version": "15.0.0", "RequestURL": "x", "URL": ")" + repeated("{base64:", 200000) + R"("})", callsTooDeep},
      {std::string(200000, '[') + std::string(200000, ']'), "its JSON nests more than 1024 deep (line 1, column 1025)"},
      {std::string(200000, '['), "its JSON nests more than 1024 deep (line 1, column 1025)"},
      {R"({"RequestURL": "x", "a": )" + repeated(R"({"a":)", 200000), "its JSON nests more than 1024 deep"},
  };
  for (const auto& [config, reason] : cases) {
    auto converted = scriptFromSxcu(config);
    // Some configs run to more than a million characters, so only their beginning is printed on
    // failure.
    ASSERT_EQ(converted.status().code(), StatusCode::invalidArgument) << config.substr(0, 80);
    EXPECT_EQ(converted.status().message().rfind(reason, 0), 0u) << converted.status().message();
  }
}

}  // namespace
}  // namespace tessary
