// What Tab offers, from the command's own help texts and a person's destinations.

#include "upload_command/completion.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

namespace tessary {
namespace {

using Words = std::vector<std::string>;

TEST(CompleteArguments, OffersCommandsOptionsFilesAndDestinationsWhereEachFits) {
  const CompletionSources sources{{"home", "work"}, {"demo-host", "s3", "tus", "webdav"}};
  struct Case {
    Words words;  // after the program's name, the one being completed last
    Words offered;
    bool files;
  };
  const std::vector<Case> cases = {
      {{""}, {"describe", "destination", "history", "delete"}, true},
      {{"des"}, {"describe", "destination"}, true},
      {{"--sc"}, {"--screenshot"}, false},
      {{"photo.png", "--no"}, {"--notify", "--no-notify", "--no-history"}, false},
      {{"-"}, {}, false},  // checked below: every option
      {{"--to", ""}, {"home", "work"}, false},
      {{"--to", "w"}, {"work"}, false},
      {{"--copy", "--to", "h"}, {"home"}, false},
      {{"--screenshot", ""}, {}, true},
      {{"--sxcu", ""}, {}, true},
      {{"--settings", ""}, {}, true},
      {{"--name", ""}, {}, false},
      {{"--set", ""}, {}, false},
      {{"--to", "home", ""}, {}, true},
      {{"script.js", ""}, {}, true},
      {{"describe", ""}, {}, true},
      {{"destination", ""}, {"add", "list", "show", "remove", "default"}, false},
      {{"destination", "re"}, {"remove"}, false},
      {{"destination", "show", ""}, {"home", "work"}, false},
      {{"destination", "default", "wo"}, {"work"}, false},
      {{"destination", "default", "work", ""}, {}, false},
      {{"destination", "add", ""}, {}, false},
      {{"destination", "add", "mine", ""}, {"demo-host", "s3", "tus", "webdav"}, true},
      {{"destination", "add", "--set", "a=b", "mine", "s"}, {"s3"}, true},
      {{"destination", "add", "mine", "s3", "--set", ""}, {}, false},
      {{"destination", "add", "mine", "s3", "--"}, {"--set", "--secret", "--notify", "--require-keyring"}, false},
      {{"destination", "list", ""}, {}, false},
      {{"history", "--"}, {"--json", "--search", "--forget"}, false},
      {{"history", "-n", ""}, {}, false},
      {{"delete", "--o"}, {"--open"}, false},
      {{"delete", "abc", "--settings", ""}, {}, true},
  };
  for (const Case& test : cases) {
    std::string line;
    for (const std::string& word : test.words) line += "[" + word + "]";
    SCOPED_TRACE(line);
    const Completions completions = completeArguments(test.words, sources);
    EXPECT_EQ(completions.files, test.files);
    if (test.words == Words{"-"}) continue;
    EXPECT_EQ(completions.words, test.offered);
  }
  const Words options = completeArguments({"-"}, sources).words;
  for (const char* option : {"--screenshot", "--to", "--set", "-v", "--verbose", "--copy", "--json", "-h", "--help"}) {
    EXPECT_NE(std::find(options.begin(), options.end(), option), options.end()) << option;
  }
}

// An option line of a help text is offered as soon as it is written there; the lines that go on
// describing an option, and the usage lines' bracketed options, are read for what they are.
TEST(OptionsOfHelp, ReadsTheOptionLinesAndTheUsageLinesBrackets) {
  const char help[] = "usage: tool [options] FILE\n"
                      "       tool history [-n N] [--json]\n"
                      "\n"
                      "options:\n"
                      "  --to NAME            run NAME (see destination\n"
                      "                       --help); and more\n"
                      "  -v, --verbose        say more\n"
                      "  --set NAME=VALUE     a setting\n"
                      "  --no-history         keep no record\n"
                      "  --capture-type TYPE  how\n"
                      "prose with --mentioned options\n";
  std::vector<std::string> seen;
  for (const HelpOption& option : optionsOfHelp(help)) seen.push_back(option.name + " " + option.value.value_or("-"));
  EXPECT_EQ(seen, (Words{"-n N", "--json -", "--to NAME", "-v -", "--verbose -", "--set NAME=VALUE", "--no-history -",
                         "--capture-type TYPE"}));
  EXPECT_EQ(commandsOfHelp(help, "tool"), (Words{"history"}));
}

}  // namespace
}  // namespace tessary
