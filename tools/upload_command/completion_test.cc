// What Tab offers, from the commands' tables and a person's destinations.

#include "upload_command/completion.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <string>
#include <vector>

#include "upload_command/command.h"
#include "upload_command/delete_command.h"
#include "upload_command/describe_command.h"
#include "upload_command/destination_command.h"
#include "upload_command/history_command.h"
#include "upload_command/run_command.h"

namespace tessary {
namespace {

using Words = std::vector<std::string>;

// Fills the handler slot of each row, so the table can be built without linking in what the real
// commands run.
int notRun(const std::vector<std::string>&, std::span<const Command>) { return 0; }
// The --complete row has no options of its own, and the table still wants a function there.
std::vector<OptionInfo> noOptions() { return {}; }

// main.cc's table, as completion reads it: names, usage lines and options.
const std::array<Command, 6> kCommands = {{
    {"", notRun, "", uploadCommandOptions, true},
    {"describe", notRun, "describe SCRIPT.js|CONFIG.sxcu", describeCommandOptions, false},
    {"destination", notRun, "destination add|list|show|remove|default ...", destinationCommandOptions, false},
    {"history", notRun, "history [options]", historyCommandOptions, false},
    {"delete", notRun, "delete ID|URL [options]", deleteCommandOptions, true},
    {"--complete", notRun, "", noOptions, false},
}};

// Each row goes through completeArguments with the same table and sources. The offered words are
// compared as whole lists, so their order counts too, and an option added to a command's table
// changes each row whose prefix it fits.
TEST(CompleteArguments, OffersCommandsOptionsFilesAndDestinationsWhereEachFits) {
  // The first list is offered after --to, show and default, the second as the SOURCE of
  // destination add.
  const CompletionSources sources{{"home", "work"}, {"demo-host", "s3", "tus", "webdav"}};
  struct Case {
    Words words;  // after the program's name, the one being completed last
    Words offered;
    bool files;
  };
  // An empty last word is Tab after a space. Options and their values are not counted as
  // positional words: in `destination add --set a=b mine s`, mine is the NAME, so s completes the
  // SOURCE to s3.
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
      {{"describe", "-"}, {"-h", "--help"}, false},
      {{"destination", ""}, {"add", "list", "show", "remove", "default"}, false},
      {{"destination", "re"}, {"remove"}, false},
      {{"destination", "show", ""}, {"home", "work"}, false},
      {{"destination", "default", "wo"}, {"work"}, false},
      {{"destination", "default", "work", ""}, {}, false},
      {{"destination", "add", ""}, {}, false},
      {{"destination", "add", "mine", ""}, {"demo-host", "s3", "tus", "webdav"}, true},
      {{"destination", "add", "--set", "a=b", "mine", "s"}, {"s3"}, true},
      {{"destination", "add", "mine", "s3", "--set", ""}, {}, false},
      {{"destination", "add", "mine", "s3", "--copy-as", "m"}, {"markdown"}, false},
      {{"--convert", ""}, {"png", "jpeg", "webp", "avif"}, false},
      {{"--copy-as", "b"}, {"bbcode"}, false},
      {{"destination", "add", "mine", "s3", "--"},
       {"--set", "--secret", "--notify", "--strip-metadata", "--keep-metadata", "--convert", "--max-size", "--quality",
        "--copy-as", "--then", "--fallback", "--require-keyring", "--help"},
       false},
      {{"destination", "list", ""}, {}, false},
      {{"history", "--"}, {"--search", "--json", "--forget", "--help"}, false},
      {{"history", "-n=3", "--j"}, {"--json"}, false},
      {{"history", "-n", ""}, {}, false},
      {{"delete", "--o"}, {"--open"}, false},
      {{"delete", "abc", "--settings", ""}, {}, true},
  };
  for (const Case& test : cases) {
    std::string line;
    // The brackets keep an empty last word visible in a failure: {"--to", ""} is traced as
    // [--to][].
    for (const std::string& word : test.words) line += "[" + word + "]";
    SCOPED_TRACE(line);
    const Completions completions = completeArguments(test.words, kCommands, sources);
    EXPECT_EQ(completions.files, test.files);
    // That row's empty list is only a placeholder. Its files flag is real, so the skip has to come
    // after the files check.
    if (test.words == Words{"-"}) continue;
    EXPECT_EQ(completions.words, test.offered);
  }
  // Only membership is checked here, so the options of an upload may be added to or reordered
  // without touching this part.
  const Words options = completeArguments({"-"}, kCommands, sources).words;
  for (const char* option : {"--screenshot", "--to", "--set", "-v", "--verbose", "--copy", "--json", "-h", "--help"}) {
    EXPECT_NE(std::find(options.begin(), options.end(), option), options.end()) << option;
  }
}

}  // namespace
}  // namespace tessary
