// The declaration at the top of a script: what it reads, what it refuses and with which line, and
// the settings a script then receives.

#include <tessary/protocol/script_declaration.h>

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

namespace tessary {
namespace {

using Settings = std::map<std::string, std::string>;

// The script puts every tolerated form in one input: a byte order mark, CR LF, bare and blank
// lines, no space after the slashes, indentation and a tab after the tag. Reading ends at the
// first line of code, so the last @setting must not show up.
TEST(ReadScriptDeclaration, ReadsTheLeadingCommentOnly) {
  // E2 80 94 is the em dash in UTF-8. A hex escape swallows all hex digits that follow it, so text
  // starting with a letter from a to f must not touch the \x94.
  const std::string script = "\xEF\xBB\xBF// Uploads somewhere.\r\n"
                             "//\n"
                             "// @destination  S3-compatible storage \n"
                             "// @author someone, a tag of other tools\n"
                             "\n"
                             "//@setting endpoint required \xE2\x80\x94 the service's address \xE2\x80\x94 https://x\n"
                             "   // @setting\tsecretKey secret required - the key's secret\n"
                             "// @setting addressing default=path \xE2\x80\x94 path or virtual\n"
                             "// @settings is not a tag of ours\n"
                             "var x = 1;\n"
                             "// @setting late \xE2\x80\x94 after the code, not read\n";
  auto read = readScriptDeclaration(script);
  ASSERT_TRUE(read.ok()) << read.status().message();
  EXPECT_EQ(read->destination, "S3-compatible storage");
  // Three, because @settings is a different tag and "late" stands below the code. The assertion
  // stops the test here, before the indexing below could run past the end.
  ASSERT_EQ(read->settings.size(), 3u);
  const DeclaredSetting& endpoint = read->settings[0];
  EXPECT_EQ(endpoint.name, "endpoint");
  EXPECT_TRUE(endpoint.required);
  EXPECT_FALSE(endpoint.secret);
  // Only the first dash separates the words from the description; the second one stays in the
  // text.
  EXPECT_EQ(endpoint.description, "the service's address \xE2\x80\x94 https://x");
  EXPECT_FALSE(endpoint.defaultValue);
  EXPECT_TRUE(read->settings[1].required && read->settings[1].secret);
  // This line separates with a plain hyphen, which works like the em dash.
  EXPECT_EQ(read->settings[1].description, "the key's secret");
  EXPECT_EQ(read->settings[2].defaultValue, "path");
  EXPECT_FALSE(read->settings[2].required || read->settings[2].secret);

  // True needs a setting that is both declared and not secret: secretKey fails on the second
  // condition, late on the first.
  EXPECT_TRUE(read->showsValueOf("endpoint"));
  EXPECT_FALSE(read->showsValueOf("secretKey"));
  EXPECT_FALSE(read->showsValueOf("late"));

  // A script without a declaration is no error. An empty script, a tag below code and a tag in a
  // block comment each give an empty declaration.
  for (const char* none : {"", "var a = 1;\n// @setting a \xE2\x80\x94 below code\n", "/* @setting a - b */\n"}) {
    auto nothing = readScriptDeclaration(none);
    ASSERT_TRUE(nothing.ok()) << none;
    EXPECT_FALSE(nothing->destination);
    EXPECT_TRUE(nothing->settings.empty());
    EXPECT_FALSE(nothing->showsValueOf("a"));
  }
}

TEST(ReadScriptDeclaration, RefusesAMalformedLineByItsNumber) {
  // Each pair holds a script and its whole error sentence, so any change of wording must be made
  // here too. A dash separates only when spaces set it apart: in secret—x it is part of one
  // unknown word. A description of nothing but spaces counts as missing.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"// @destination\n", "line 1: @destination needs the destination's name"},
      {"// @destination A\n//\n// @destination B\n", "line 3: a second @destination (the first is on line 1)"},
      {"\n// @setting\n", "line 2: @setting needs a name"},
      {"// @setting \xE2\x80\x94 text\n", "line 1: @setting needs a name"},
      {"// @setting 9lives - text\n",
       "line 1: @setting \"9lives\": a name is ASCII letters, digits, _, - and ., starting with a letter or _"},
      {"// @setting __proto__ - x\n",
       "line 1: @setting __proto__: a script cannot read a setting named __proto__ (settings.__proto__ is the "
       "object's prototype)"},
      {"// @setting a - x\n// @setting a - y\n", "line 2: @setting a is declared twice (first on line 1)"},
      {"// @setting a optional - x\n",
       "line 1: @setting a: unknown word \"optional\" (before \xE2\x80\x94 come only required, secret and "
       "default=VALUE)"},
      {"// @setting a secret\xE2\x80\x94x\n",
       "line 1: @setting a: unknown word \"secret\xE2\x80\x94x\" (before \xE2\x80\x94 come only required, secret "
       "and default=VALUE)"},
      {"// @setting a required\n", "line 1: @setting a needs \xE2\x80\x94 and a one-line description"},
      {"// @setting a required -   \n", "line 1: @setting a needs \xE2\x80\x94 and a one-line description"},
      {"// @setting a secret secret - x\n", "line 1: @setting a says secret twice"},
      {"// @setting a default=1 default=2 - x\n", "line 1: @setting a gives default= twice"},
      {"// @setting a default= - x\n", "line 1: @setting a: default= needs a value"},
      {"// @setting a required default=1 - x\n", "line 1: @setting a: a required setting takes no default"},
      {"// @setting a secret default=1 - x\n",
       "line 1: @setting a: a secret takes no default (everyone who reads the script would know it)"},
  };
  for (const auto& [script, sentence] : cases) {
    auto read = readScriptDeclaration(script);
    // A script that is wrongly accepted ends the whole test, since there is no message to compare;
    // a wrong sentence below only fails its own case and the loop goes on.
    ASSERT_FALSE(read.ok()) << script;
    EXPECT_EQ(read.status().message(), sentence);
  }
}

TEST(SettingsForScript, FillsDefaultsOfAbsentSettingsAndNamesMissingRequiredOnes) {
  auto read = readScriptDeclaration(
      "// @setting a required - x\n// @setting b required - x\n// @setting mode default=path - x\n");
  ASSERT_TRUE(read.ok());
  // With no settings from the host, the default alone still creates the map. The required a and b
  // are not put in; missingRequiredSettings reports them.
  EXPECT_EQ(settingsForScript(*read, std::nullopt), (Settings{{"mode", "path"}}));
  // An empty value counts as given, so it keeps the default path out. The undeclared extra passes
  // through unchanged.
  EXPECT_EQ(settingsForScript(*read, Settings{{"mode", ""}, {"extra", "1"}}), (Settings{{"mode", ""}, {"extra", "1"}}));
  EXPECT_EQ(missingRequiredSettings(*read, std::nullopt), (std::vector<std::string>{"a", "b"}));
  // For a required setting an empty value counts as missing, unlike for a default: a is named
  // although the host sent it.
  EXPECT_EQ(missingRequiredSettings(*read, Settings{{"b", "1"}, {"a", ""}}), std::vector<std::string>{"a"});
  EXPECT_TRUE(missingRequiredSettings(*read, Settings{{"b", "1"}, {"a", "2"}}).empty());

  // A script that declares nothing receives what the host gave, none included.
  const ScriptDeclaration nothing;
  // None must stay none and not become an empty map, because without settings the script has no
  // such global at all.
  EXPECT_EQ(settingsForScript(nothing, std::nullopt), std::nullopt);
  EXPECT_EQ(settingsForScript(nothing, Settings{{"a", "1"}}), (Settings{{"a", "1"}}));
}

TEST(EncodeScriptDeclaration, WritesEveryFieldWithNullsForNone) {
  auto read = readScriptDeclaration("// @destination \"Q\"\n// @setting k secret - the \"key\"\n// @setting m "
                                    "default=v - mode\n");
  ASSERT_TRUE(read.ok());
  // The comparison is of text, so key order and the lack of spaces are part of what is checked.
  // Quotes inside values come out escaped, and a setting without a default still writes the key,
  // as null.
  EXPECT_EQ(encodeScriptDeclaration(*read),
            R"({"destination":"\"Q\"","settings":[{"name":"k","required":false,"secret":true,)"
            R"("description":"the \"key\"","default":null},{"name":"m","required":false,"secret":false,)"
            R"("description":"mode","default":"v"}]})");
  EXPECT_EQ(encodeScriptDeclaration(ScriptDeclaration{}), R"({"destination":null,"settings":[]})");
}

}  // namespace
}  // namespace tessary
