// The command's pure functions, called directly: the parsing of its arguments and the text made
// safe for a terminal.

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "upload_command/reporter.h"
#include "upload_command/run_command.h"

namespace tessary {
namespace {

using Arguments = std::vector<std::string>;
using Settings = std::vector<std::pair<std::string, std::string>>;

// For command lines that have to parse. ADD_FAILURE records a usage error without ending the test,
// and default options are returned then, so that the caller never reads the options of a failed
// result.
UploadCommandOptions parsedOptions(const Arguments& arguments) {
  auto parsed = parseUploadArguments(arguments);
  if (!parsed.ok()) ADD_FAILURE() << "usage error: " << parsed.status().message();
  return parsed.ok() ? parsed->options : UploadCommandOptions{};
}

// A run given what to upload and no script goes to --to NAME or to the default destination, and
// without a default stays the usage error it was; a script given wins over the default.
TEST(ParseUploadArguments, ChoosesANamedDestinationOnlyWithoutAScript) {
  // No case sets both destination and scriptPath; one that sets neither expects a refusal.
  struct Case {
    Arguments arguments;
    std::optional<std::string> defaultDestination;
    std::optional<std::string> destination;  // none: a usage error, or a script run when scriptPath
    std::string scriptPath;
  };
  // What a lone word means depends on what else is given. `file` with a default destination is the
  // file to upload, but after --screenshot or --clipboard, which already name the upload, it is
  // the script. Of two words the first is a script even when a default exists, while after --to
  // both are files. --to is refused when nothing is left to upload, when a screenshot and a file
  // are both given, and together with --sxcu.
  const std::vector<Case> cases = {
      {{"file"}, "home", "home", ""},
      {{"--screenshot", "p"}, "home", "home", ""},
      {{"--text", "hi"}, "home", "home", ""},
      {{"--to", "other", "file"}, "home", "other", ""},
      {{"--to", "other", "--text", "hi"}, std::nullopt, "other", ""},
      {{"script", "file"}, "home", std::nullopt, "script"},
      {{"--screenshot", "p", "script"}, "home", std::nullopt, "script"},
      {{"file"}, std::nullopt, std::nullopt, ""},
      {{"--to", "other"}, std::nullopt, std::nullopt, ""},
      {{"--to", "other", "a", "b"}, std::nullopt, "other", ""},
      {{"--clipboard"}, "home", "home", ""},
      {{"--clipboard", "script"}, "home", std::nullopt, "script"},
      {{"--to", "other", "--screenshot", "p", "file"}, std::nullopt, std::nullopt, ""},
      {{"--to", "other", "--sxcu", "c", "file"}, std::nullopt, std::nullopt, ""},
  };
  for (const Case& test : cases) {
    // Adds the arguments to the message of a failure in this round of the loop.
    SCOPED_TRACE(::testing::PrintToString(test.arguments));
    auto parsed = parseUploadArguments(test.arguments, test.defaultDestination);
    // An ASSERT, because the lines below read the options, which exist only after a successful
    // parse. That a case is refused is all this table checks; the sentences have a test of their
    // own.
    ASSERT_EQ(parsed.ok(), test.destination || !test.scriptPath.empty());
    if (!parsed.ok()) continue;
    const UploadCommandOptions* options = &parsed->options;
    EXPECT_EQ(options->destination, test.destination);
    EXPECT_EQ(options->scriptPath, test.scriptPath);
  }
  // The value of --set is not counted as a positional word, so `file` is still the only one and no
  // script is looked for.
  const UploadCommandOptions options = parsedOptions({"--to", "d", "--set", "a=b", "file"});
  EXPECT_EQ(options.filePath, "file");
  EXPECT_EQ(options.settings, (Settings{{"a", "b"}}));
}

TEST(ParseUploadArguments, ReadsEachRunShapeAndItsOptions) {
  {
    // The first word is the script, the second goes to filePath and the others to moreFiles in
    // their order, so code that handles all files has to read both fields.
    const UploadCommandOptions options =
        parsedOptions({"--jobs", "3", "--then", "short", "--fallback", "spare", "script", "a", "b", "c"});
    EXPECT_EQ(options.filePath, "a");
    EXPECT_EQ(options.moreFiles, (std::vector<std::string>{"b", "c"}));
    EXPECT_EQ(options.jobs, 3);
    EXPECT_EQ(options.then, "short");
    EXPECT_EQ(options.fallback, "spare");
  }
  {
    const UploadCommandOptions options = parsedOptions({"script", "file"});
    EXPECT_EQ(options.scriptPath, "script");
    EXPECT_EQ(options.filePath, "file");
    // A plain run leaves all of these unset. The check is a single one, so a failure does not tell
    // which of them was on.
    EXPECT_FALSE(options.screenshotPath || options.sxcuPath || options.json || options.verbose || options.copy);
  }
  {
    // A value follows its option or its "="; the next argument is a value even when it looks like
    // an option.
    const UploadCommandOptions options =
        parsedOptions({"--name=a b=c.png", "--mime", "image/png", "--capture-type", "--json", "script", "file"});
    // Only the first `=` separates the option from its value; the second one belongs to the name.
    EXPECT_EQ(options.name, "a b=c.png");
    EXPECT_EQ(options.mimeType, "image/png");
    EXPECT_EQ(options.captureType, "--json");
    // The word was used up as the value of --capture-type, so it must not switch the JSON output
    // on as well.
    EXPECT_FALSE(options.json);
  }
  {
    // After "--" everything is positional, and "-" alone always is.
    const UploadCommandOptions options = parsedOptions({"--", "-script", "--help"});
    // The `--` itself is dropped and does not take the script's place.
    EXPECT_EQ(options.scriptPath, "-script");
    EXPECT_EQ(options.filePath, "--help");
    // The first `-` is the value of --screenshot, the second is the script.
    EXPECT_EQ(parsedOptions({"--screenshot", "-", "-"}).scriptPath, "-");
  }
  {
    const UploadCommandOptions options = parsedOptions({"--json", "-v", "--copy", "--verbose", "script", "file"});
    // `-v` and `--verbose` are both given, which shows that a repeated switch is accepted, but not
    // that each spelling works alone.
    EXPECT_TRUE(options.json && options.verbose && options.copy);
  }
  {
    // Settings keep their order; a value may hold "=" or be empty.
    const UploadCommandOptions options =
        parsedOptions({"--set", "a=b=c", "--settings", "s.json", "--set=x=", "--set", "a=again", "script", "file"});
    // Both values of `a` are kept, in order, so the settings are a list of pairs and not a map;
    // the parser leaves it to its caller which one counts.
    EXPECT_EQ(options.settings, (Settings{{"a", "b=c"}, {"x", ""}, {"a", "again"}}));
    EXPECT_EQ(options.settingsPath, "s.json");
  }
  {
    const UploadCommandOptions options = parsedOptions({"--screenshot", "shot.png", "script"});
    EXPECT_EQ(options.screenshotPath, "shot.png");
    EXPECT_EQ(options.scriptPath, "script");
    // With a screenshot the only word is the script, and filePath has no value.
    EXPECT_FALSE(options.filePath);
  }
  {
    // --sxcu takes SCRIPT.js's place: a FILE, a text alone, or nothing with --print-script.
    EXPECT_EQ(parsedOptions({"--sxcu", "c.sxcu", "file"}).filePath, "file");
    const UploadCommandOptions text = parsedOptions({"--sxcu", "c.sxcu", "--text", "hi"});
    EXPECT_EQ(text.sxcuPath, "c.sxcu");
    EXPECT_EQ(text.text, "hi");
    // A missing script is an empty string, while a missing file is an optional without a value, so
    // the two are tested differently.
    EXPECT_EQ(text.scriptPath, "");
    EXPECT_FALSE(text.filePath);
    EXPECT_TRUE(parsedOptions({"--print-script", "--sxcu=c.sxcu"}).printScript);
  }
}

TEST(ParseUploadArguments, HelpAndVersionWinOverWhatFollowsThem) {
  // `--bogus` would be refused by itself, so this holds only if the words after --help are not
  // checked.
  EXPECT_TRUE(parseUploadArguments({"script", "--help", "--bogus"})->help);
  EXPECT_TRUE(parseUploadArguments({"-h"})->help);
  EXPECT_TRUE(parseUploadArguments({"--version", "a", "b", "c"})->version);
  auto afterTheEnd = parseUploadArguments({"--", "--version", "file"});
  // `--version` is the script's name here and `file` the upload, which makes this a complete run.
  ASSERT_TRUE(afterTheEnd.ok());
  EXPECT_FALSE(afterTheEnd->version);
}

// Every option that takes a value takes it in the next word or after "=", alike.
TEST(ParseUploadArguments, TakesEveryValueAfterAnEqualsSignToo) {
  // Walks the command's own table of options, so an option added there is tested without a change
  // here.
  for (const OptionInfo& option : uploadCommandOptions()) {
    if (!option.takesValue() || option.name.empty()) continue;
    SCOPED_TRACE(std::string(option.name));
    // A plain `v` would be refused for --set in both spellings, and its settings would never be
    // compared. The joined form becomes `--set=a=b`.
    const std::string value = option.name == "--set" ? "a=b" : "v";
    // The words after the option complete the run. Some options do not go with them, as
    // --screenshot does not go with --text; then both spellings have to be refused with the same
    // sentence.
    auto spaced = parseUploadArguments({std::string(option.name), value, "--sxcu", "c.sxcu", "--text", "t"});
    auto joined = parseUploadArguments({std::string(option.name) + "=" + value, "--sxcu", "c.sxcu", "--text", "t"});
    ASSERT_EQ(spaced.ok(), joined.ok());
    if (!spaced.ok()) {
      EXPECT_EQ(spaced.status().message(), joined.status().message());
      continue;
    }
    // Values are compared for these four fields. For other options the test shows only that both
    // spellings are accepted or refused alike.
    EXPECT_EQ(spaced->options.settings, joined->options.settings);
    EXPECT_EQ(spaced->options.destination, joined->options.destination);
    EXPECT_EQ(spaced->options.name, joined->options.name);
    EXPECT_EQ(spaced->options.screenshotPath, joined->options.screenshotPath);
  }
}

TEST(ParseUploadArguments, RefusesWithOneSentenceThatNeverRepeatsASetting) {
  // What was typed as a value stays out of the message: `--bogus=hunter2` is reported as
  // `--bogus`, and a malformed --set only gets the form it should have. `--set==hunter2` has an
  // equals sign but an empty name, so it is refused too. The sentence for a screenshot with a file
  // depends on whether a script or --sxcu is used.
  const std::vector<std::pair<Arguments, std::string>> cases = {
      {{"--bogus", "script", "file"}, "unknown option --bogus"},
      {{"--bogus=hunter2", "script", "file"}, "unknown option --bogus"},
      {{"-x", "script", "file"}, "unknown option -x"},
      {{"script", "file", "--name"}, "--name needs a value"},
      {{"script", "file", "--set"}, "--set needs a value"},
      {{"--set", "hunter2", "script", "file"}, "--set takes NAME=VALUE"},
      {{"--set==hunter2", "script", "file"}, "--set takes NAME=VALUE"},
      {{"--print-script", "script", "file"}, "--print-script goes with --sxcu"},
      {{"--screenshot", "p", "--text", "t", "script"},
       "--mime, --text and --capture-type describe a FILE and do not go with --screenshot"},
      {{"--screenshot", "p", "script", "file"},
       "a screenshot run takes no FILE: --screenshot PNG names the image, SCRIPT.js comes alone"},
      {{"--sxcu", "c", "--screenshot", "p", "file"},
       "a screenshot run takes no FILE: --screenshot PNG names the image"},
      {{"--screenshot", "p"}, "the upload script is missing: a screenshot run is --screenshot PNG SCRIPT.js"},
      {{"--sxcu", "c", "--print-script", "file"}, "too many arguments"},
      {{"--clipboard", "--text", "t", "script"},
       "--clipboard names what to upload, so --screenshot, --text and --print-script do not go with it"},
      {{"--clipboard", "script", "file"}, "--clipboard names what to upload: give no FILE"},
      {{"--name", "n", "script", "a", "b"}, "--name names one file, so it does not go with several FILEs"},
      {{"--json", "--then", "short", "script", "a"},
       "--json passes one worker's lines through, so several FILEs, --then and --fallback do not go with it"},
      {{"--jobs", "0", "script", "a", "b"}, "--jobs needs a number from 1 to 64"},
      {{"--sxcu", "c"}, "what to upload is missing: give FILE, --screenshot PNG or --text TEXT after --sxcu CONFIG"},
      {{}, "the upload script and the file to upload are missing: the order is SCRIPT.js FILE"},
      {{"script"}, "the file to upload is missing: the order is SCRIPT.js FILE"},
      // A sole argument named as a file to upload, which does not exist here, is taken for one.
      {{"later.jpg"},
       "the upload script is missing: later.jpg is a file to upload (image/jpeg by its name), not a script; the order "
       "is SCRIPT.js FILE"},
  };
  for (const auto& [arguments, sentence] : cases) {
    auto parsed = parseUploadArguments(arguments);
    ASSERT_FALSE(parsed.ok()) << sentence;
    // The whole sentence is compared, so new wording in the parser has to be repeated in the
    // table. Where several rules are broken at once, the order of the parser's checks matters as
    // well.
    EXPECT_EQ(parsed.status().message(), sentence);
  }
}

// describe is a command only as the first word, which the table of commands sees; to the upload's
// parser it is a script or a file named describe.
TEST(ParseUploadArguments, DescribeElsewhereIsAFileName) {
  // Neither line has describe as its first word: here `--` stands before it, below it follows the
  // script.
  EXPECT_EQ(parsedOptions({"--", "describe", "file"}).scriptPath, "describe");
  EXPECT_EQ(parsedOptions({"script", "describe"}).filePath, "describe");
}

TEST(LooksLikeUrl, WantsAnHttpSchemeAndNoWhiteSpace) {
  for (const char* answer : {"https://x.test/a", "http://x", "https://x.test/a?b=c#d"}) {
    EXPECT_TRUE(looksLikeUrl(answer)) << answer;
  }
  // The scheme is matched in lower case only, and white space is refused at the start, inside and
  // at the end. The function does not trim, so an answer that still has its line break is not
  // taken for a URL.
  for (const char* answer :
       {"", "x.test/a", "ftp://x.test/", "HTTPS://x.test/", "https://x.test/a b", "https://x\n", " https://x.test/"}) {
    EXPECT_FALSE(looksLikeUrl(answer)) << answer;
  }
}

}  // namespace
}  // namespace tessary
