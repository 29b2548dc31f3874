// The template parser on its own: each syntax's valid forms as their JSON trees, and each malformed
// form with its sentence.

#include "sxcu/sxcu_template.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/test_files.h"

namespace tessary {
namespace {

using testing::repeated;

struct TemplateCase {
  std::string text;
  std::string expected;  // the tree's JSON, or the error's sentence
};

// The tree's JSON, or "error: " and the sentence.
std::string parsed(const std::string& text, TemplateSyntax syntax, const std::vector<std::string>& regexList = {}) {
  // Folds both outcomes into one string, so that valid and malformed forms can share a table. The
  // two cannot be confused, because a tree's JSON starts with `[`.
  auto result = parseTemplate(text, syntax, regexList);
  if (auto* error = std::get_if<TemplateError>(&result)) return "error: " + error->message;
  return templateJson(std::get<Template>(result));
}

TEST(ParseTemplateTest, CurrentSyntax) {
  // The expected text is JSON, so a backslash that the parser keeps appears doubled: `\d` in a
  // pattern is written `\\d`. In `{json:{response|a}` the only `}` closes the inner call, so the
  // error quotes the outer one. The case with 30 letters shows that the quoted text is cut at 20
  // characters.
  const std::vector<TemplateCase> cases = {
      {"", "[]"},
      {"https://a.test/x", R"(["https://a.test/x"])"},
      {"a}b|c:d", R"(["a}b|c:d"])"},
      {"{response}", R"([{"f":"response"}])"},
      {"x{JSON:data.link}y", R"(["x",{"f":"json","a":[["data.link"]]},"y"])"},
      {"{json|a}", R"([{"f":"json","a":[["a"]]}])"},
      {"{regex:a:b|1}", R"([{"f":"regex","a":[["a:b"],["1"]]}])"},
      {"{random:|a|}", R"([{"f":"random","a":[[],["a"],[]]}])"},
      {"{json:{response}|files[0].url}", R"([{"f":"json","a":[[{"f":"response"}],["files[0].url"]]}])"},
      {"{regex:{header:X-Id}|p{input}q|1}",
       R"([{"f":"regex","a":[[{"f":"header","a":[["X-Id"]]}],["p",{"f":"input"},"q"],["1"]]}])"},
      // A backslash before { } | \ is the character; before any other it stays.
      {R"(\{\}\|\\)", R"(["{}|\\"])"},
      {R"({regex:id=(\d+)\|x|1})", R"([{"f":"regex","a":[["id=(\\d+)|x"],["1"]]}])"},
      {R"({json:a\}b})", R"([{"f":"json","a":[["a}b"]]}])"},
      {R"(end\)", R"(["end\\"])"},
      // Malformed forms.
      {"{json:a", R"(error: the { before "json:a" has no closing })"},
      {"{", R"(error: the { before "" has no closing })"},
      {"{json:{response|a}", R"(error: the { before "json:{response|a}" has no closing })"},
      {"{" + std::string(30, 'n'), "error: the { before \"" + std::string(20, 'n') + "\" has no closing }"},
      {"{}", "error: a call names no function"},
      {"{:a}", "error: a call names no function"},
      {"a{|b}", "error: a call names no function"},
      {"{a{b}}", R"(error: the function name "a{" is not a name)"},
      {R"({a\}})", R"(error: the function name "a\\" is not a name)"},
      {"{a\x7f{", R"(error: the function name "a\u007f{" is not a name)"},
  };
  for (const TemplateCase& testCase : cases) {
    EXPECT_EQ(parsed(testCase.text, TemplateSyntax::current), testCase.expected) << testCase.text;
  }
}

TEST(ParseTemplateTest, NestingIsRefusedJustPastItsBound) {
  // For a depth of 2 this is `{random:{random:x}}`: each call holds the next as its sole argument,
  // and the innermost holds `x`.
  auto nested = [](std::size_t depth) { return repeated("{random:", depth) + "x" + std::string(depth, '}'); };
  const std::string atBound = parsed(nested(kMostCallNesting), TemplateSyntax::current);
  // rfind with position 0 can match only at the start, which makes this a test of the prefix. A
  // failure prints the first 80 characters instead of the whole nested tree.
  EXPECT_EQ(atBound.rfind(R"([{"f":"random","a":[[{"f":"random")", 0), 0u) << atBound.substr(0, 80);
  // The sentence spells the bound out, so a change of kMostCallNesting needs a change here too.
  const std::string tooDeep = "error: its calls nest more than 100 deep";
  EXPECT_EQ(parsed(nested(kMostCallNesting + 1), TemplateSyntax::current), tooDeep);
  // Siblings do not add up: only calls open at once count.
  EXPECT_EQ(parsed(repeated(nested(kMostCallNesting), 3), TemplateSyntax::current).rfind("[{", 0), 0u);
  // Calls without arguments close as they open.
  EXPECT_EQ(parsed(repeated("{response}", kMostCallNesting + 1), TemplateSyntax::current).rfind("[{", 0), 0u);
  // 101 calls in all, but the depth only goes from 1 to 2 and back for each `{response}`, as the
  // outer call stays open around them.
  EXPECT_EQ(parsed("{json:" + repeated("{response}", kMostCallNesting) + "|a}", TemplateSyntax::current).rfind("[{", 0),
            0u);
  // Unclosed calls far past the bound are refused at the bound, not read to the end.
  EXPECT_EQ(parsed(repeated("{base64:", 200000), TemplateSyntax::current), tooDeep);
}

TEST(ParseTemplateTest, LegacySyntax) {
  // With two entries, 1 and 2 are valid, and 0 and 3 are the nearest numbers out of range on
  // either side.
  const std::vector<std::string> regexList = {"id=(\\w+)", "del=(?<d>\\w+)"};
  // `$json:a|b$` keeps its bar, because json takes the rest as one argument, while random splits
  // there except at the escaped bar. The number with seven digits is refused for its length before
  // it is converted, hence the sentence about its form and not about the size of the list. The
  // regex trees use the raw string delimiter `j`, since they contain `)"`, which would end a plain
  // raw string.
  const std::vector<TemplateCase> cases = {
      {"{json:a}|x", R"(["{json:a}|x"])"},
      {"a$JSON:files[0].url$b", R"(["a",{"f":"json","a":[["files[0].url"]]},"b"])"},
      {"$response$", R"([{"f":"response"}])"},
      {"$json:a|b$", R"([{"f":"json","a":[["a|b"]]}])"},
      {"$random:a|b\\|c$", R"([{"f":"random","a":[["a"],["b|c"]]}])"},
      {R"(\$5 \\ \x)", R"(["$5 \\ x"])"},
      {R"($json:a\$b$)", R"([{"f":"json","a":[["a$b"]]}])"},
      {"$regex:1$", R"j([{"f":"regex","a":[["id=(\\w+)"]]}])j"},
      {"$regex:2|d$", R"j([{"f":"regex","a":[["del=(?<d>\\w+)"],["d"]]}])j"},
      {"$regex:2,1$", R"j([{"f":"regex","a":[["del=(?<d>\\w+)"],["1"]]}])j"},
      // Malformed forms.
      {"$json:a", R"(error: the $ before "json:a" has no closing $)"},
      {"a$", R"(error: the $ before "" has no closing $)"},
      {"$$", "error: a $$ names no function"},
      {"$:a$", "error: a $$ names no function"},
      {"$regex:x$", R"(error: the regex call "$regex:x$" does not start with the number of a RegexList entry)"},
      {"$regex:|1$", R"(error: the regex call "$regex:|1$" does not start with the number of a RegexList entry)"},
      {"$regex:1234567$",
       R"(error: the regex call "$regex:1234567$" does not start with the number of a RegexList entry)"},
      {"$regex:0$", R"(error: the regex call "$regex:0$" refers to RegexList entry 0, and the file has 2)"},
      {"$regex:3|1$", R"(error: the regex call "$regex:3|1$" refers to RegexList entry 3, and the file has 2)"},
  };
  for (const TemplateCase& testCase : cases) {
    EXPECT_EQ(parsed(testCase.text, TemplateSyntax::legacy, regexList), testCase.expected) << testCase.text;
  }
}

}  // namespace
}  // namespace tessary
