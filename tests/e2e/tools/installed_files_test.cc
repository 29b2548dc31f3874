// What is installed beside the programs, checked against the programs themselves: the manual
// pages describe exactly the options and commands each --help lists, the shells' completions offer
// what tessary-upload says fits (each shell's script driven as its Tab drives it), and the file
// managers' actions are valid entries whose command uploads a file to the default destination, and
// never the default application for opening a file.

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <iterator>
#include <map>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "demo_host_process.h"
#include "support/test_files.h"
#include "support/worker_process.h"
#include "upload_command/delete_command.h"
#include "upload_command/destination_command.h"
#include "upload_command/exit_status.h"
#include "upload_command/history_command.h"
#include "upload_command/option_table.h"
#include "upload_command/run_command.h"

#if !defined(TESSARY_UPLOAD_COMMAND) || !defined(TESSARY_DEMO_HOST) || !defined(TESSARY_SOURCE_DIR) ||                 \
    !defined(TESSARY_BASH) || !defined(TESSARY_ZSH) || !defined(TESSARY_FISH) ||                                       \
    !defined(TESSARY_DESKTOP_FILE_VALIDATE) || !defined(TESSARY_SHIPPED_DESTINATIONS) || !defined(TESSARY_XDG_MIME) || \
    !defined(TESSARY_UPDATE_DESKTOP_DATABASE)
#error "the programs, the source tree and the shells must be named"
#endif

namespace tessary::testing {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

const fs::path kSource = TESSARY_SOURCE_DIR;

// The section headings of an scdoc page ("# OPTIONS") with their lines.
std::map<std::string, std::vector<std::string>> sectionsOf(const fs::path& page) {
  std::map<std::string, std::vector<std::string>> sections;
  std::istringstream text(readFile(page));
  std::string heading;
  for (std::string line; std::getline(text, line);) {
    if (line.starts_with("# ")) {
      heading = line.substr(2);
    } else {
      sections[heading].push_back(line);
    }
  }
  return sections;
}

// The bold words of the terms of a section's definitions: its lines that are not indented and
// start with one ("*--copy*", "*-v*, *--verbose*", "*destination add* _NAME_").
// With `firstOnly`, the first bold word of each term alone.
std::vector<std::string> termsOf(const std::vector<std::string>& lines, bool firstOnly = false) {
  static const std::regex kBold(R"(\*([^*]+)\*)");
  std::vector<std::string> terms;
  for (const std::string& line : lines) {
    if (!line.starts_with("*")) continue;
    for (auto match = std::sregex_iterator(line.begin(), line.end(), kBold); match != std::sregex_iterator(); ++match) {
      terms.push_back((*match)[1].str());
      if (firstOnly) break;
    }
  }
  return terms;
}

std::set<std::string> optionsOf(const std::vector<std::string>& terms) {
  std::set<std::string> options;
  for (const std::string& term : terms) {
    if (term.starts_with("-")) options.insert(term);
  }
  return options;
}

// A term of an options section that is no option is the second half of a paragraph cut in two.
void expectOnlyOptionTerms(const std::vector<std::string>& section, const std::string& where) {
  for (const std::string& term : termsOf(section, true)) {
    EXPECT_TRUE(term.starts_with("-")) << where << " have the term " << term << ", which is no option";
  }
}

// Each spelling of the options of a table: "-v", "--verbose".
std::set<std::string> spellingsOf(const std::vector<OptionInfo>& options) {
  std::set<std::string> spellings;
  for (const OptionInfo& option : options) {
    if (option.shortName) spellings.insert(std::string("-") + option.shortName);
    if (!option.name.empty()) spellings.insert(std::string(option.name));
  }
  return spellings;
}

// The options a program's --help lists in its option lines: two spaces, the option, its value,
// then its description.
std::set<std::string> optionsOfHelp(const std::string& help) {
  static const std::regex kOptionLine(R"(^  ((?:-[A-Za-z], )?-[-A-Za-z0-9]+)(?: [A-Z][-A-Za-z0-9=._]*)?(?:  |$))");
  std::set<std::string> options;
  std::istringstream text(help);
  for (std::string line; std::getline(text, line);) {
    std::smatch match;
    if (!std::regex_search(line, match, kOptionLine)) continue;
    std::string names = match[1].str();
    if (const std::size_t comma = names.find(", "); comma != std::string::npos) {
      options.insert(names.substr(0, comma));
      names = names.substr(comma + 2);
    }
    options.insert(names);
  }
  return options;
}

// The command words of a help's usage lines that follow `command` ("history" after
// "tessary-upload", "add" after "tessary-upload destination"); words joined by '|' count each.
std::vector<std::string> commandsOfHelp(const std::string& help, const std::string& command) {
  static const std::regex kCommand(R"(^[a-z][-a-z]*(\|[a-z][-a-z]*)*$)");
  std::vector<std::string> commands;
  std::istringstream text(help);
  for (std::string line; std::getline(text, line) && !line.empty();) {
    const std::size_t at = line.find(command + " ");
    if (at == std::string::npos) continue;
    std::string rest = line.substr(at + command.size() + 1);
    const std::string word = rest.substr(0, rest.find(' '));
    if (!std::regex_match(word, kCommand)) continue;
    for (std::size_t start = 0; start <= word.size();) {
      const std::size_t end = std::min(word.find('|', start), word.size());
      commands.push_back(word.substr(start, end - start));
      start = end + 1;
    }
  }
  return commands;
}

// What `tessary-upload --complete WORDS...` offers.
std::set<std::string> completionOf(const std::vector<std::string>& words) {
  std::vector<std::string> arguments = {"--complete"};
  arguments.insert(arguments.end(), words.begin(), words.end());
  const ProcessResult completed = runProcess(TESSARY_UPLOAD_COMMAND, arguments, "", 30s);
  std::set<std::string> offered;
  std::istringstream text(completed.standardOutput);
  std::string line;
  std::getline(text, line);  // "files" or "words"
  while (std::getline(text, line)) offered.insert(line);
  return offered;
}

struct CommandOfTable {
  std::vector<std::string> words;  // before the options: the command and what it needs first
  std::vector<OptionInfo> options;
  std::vector<std::string> help;  // the arguments that print its help
  std::string section;            // of docs/man/tessary-upload.1.scd that describes its options
};

// Each command's table of options is what its --help lists, what Tab offers after it, and what the
// manual page describes.
TEST(ManualPages, DescribeExactlyTheOptionsOfEachCommandsTable) {
  const std::vector<CommandOfTable> commands = {
      {{}, uploadCommandOptions(), {"--help"}, "OPTIONS"},
      {{"destination", "add", "x", "s3"},
       destinationCommandOptions(),
       {"destination", "--help"},
       "DESTINATION OPTIONS"},
      {{"history"}, historyCommandOptions(), {"history", "--help"}, "HISTORY OPTIONS"},
      {{"delete", "ID"}, deleteCommandOptions(), {"delete", "--help"}, "DELETE OPTIONS"},
  };
  const auto sections = sectionsOf(kSource / "docs/man/tessary-upload.1.scd");
  for (const CommandOfTable& command : commands) {
    std::string name = "tessary-upload";
    for (const std::string& argument : command.help) name += " " + argument;
    SCOPED_TRACE(name);
    const std::set<std::string> table = spellingsOf(command.options);
    ASSERT_FALSE(table.empty());
    const ProcessResult help = runProcess(TESSARY_UPLOAD_COMMAND, command.help, "", 30s);
    ASSERT_EQ(help.exitStatus, 0) << help.standardError;
    EXPECT_EQ(optionsOfHelp(help.standardOutput), table) << help.standardOutput;
    std::vector<std::string> words = command.words;
    words.push_back("-");
    EXPECT_EQ(completionOf(words), table);
    ASSERT_TRUE(sections.contains(command.section)) << "tessary-upload.1.scd has no section " << command.section;
    EXPECT_EQ(optionsOf(termsOf(sections.at(command.section))), table)
        << "the " << command.section << " of docs/man/tessary-upload.1.scd";
    expectOnlyOptionTerms(sections.at(command.section), "the " + command.section + " of docs/man/tessary-upload.1.scd");
  }
}

struct PageOfHelp {
  std::string program;
  std::vector<std::string> arguments;  // that print the help
  std::string page;                    // under docs/man
  std::string section;                 // that describes the help's options
};

// The other programs, whose options their --help lists.
TEST(ManualPages, DescribeExactlyTheOptionsEachHelpLists) {
  const std::vector<PageOfHelp> pages = {
      {TESSARY_WORKER_BINARY, {"--help"}, "tessary-upload-worker.1.scd", "OPTIONS"},
      {TESSARY_DEMO_HOST, {"--help"}, "tessary-demo-host.1.scd", "OPTIONS"},
  };
  for (const PageOfHelp& each : pages) {
    std::string command = fs::path(each.program).filename().string();
    for (const std::string& argument : each.arguments) command += " " + argument;
    SCOPED_TRACE(command);
    const ProcessResult help = runProcess(each.program, each.arguments, "", 30s);
    ASSERT_EQ(help.exitStatus, 0) << help.standardError;
    const std::set<std::string> listed = optionsOfHelp(help.standardOutput);
    ASSERT_FALSE(listed.empty()) << help.standardOutput;
    const auto sections = sectionsOf(kSource / "docs/man" / each.page);
    ASSERT_TRUE(sections.contains(each.section)) << each.page << " has no section " << each.section;
    EXPECT_EQ(optionsOf(termsOf(sections.at(each.section))), listed) << each.page;
    expectOnlyOptionTerms(sections.at(each.section), "the " + each.section + " of docs/man/" + each.page);
  }
}

// ENVIRONMENT names exactly the variables that tessary-upload and the libraries it links read: each
// one its sources ask getenv for or take an XDG base directory from, and those that the programs
// and the library it uses for --copy and --notify read.
TEST(ManualPages, TessaryUploadsEnvironmentIsWhatItReads) {
  std::set<std::string> read = {"DISPLAY", "DBUS_SESSION_BUS_ADDRESS"};  // xclip's, and GLib's for the bus
  static const std::regex kRead(R"re(getenv\("([A-Z_]+)"\)|"(XDG_[A-Z]+_HOME)")re");
  for (const fs::path& folder : {kSource / "tools", kSource / "src/client", kSource / "src/base"}) {
    for (const auto& entry : fs::recursive_directory_iterator(folder)) {
      const fs::path& file = entry.path();
      if (file.extension() != ".cc" || file.stem().string().ends_with("_test") ||
          file.string().find("/demo_host/") != std::string::npos) {
        continue;
      }
      const std::string text = readFile(file);
      for (auto match = std::sregex_iterator(text.begin(), text.end(), kRead); match != std::sregex_iterator();
           ++match) {
        read.insert((*match)[1].matched ? (*match)[1].str() : (*match)[2].str());
      }
    }
  }
  ASSERT_TRUE(read.contains("XDG_STATE_HOME") && read.contains("TMPDIR")) << "the sources were not read";
  std::set<std::string> described;
  for (std::string term : termsOf(sectionsOf(kSource / "docs/man/tessary-upload.1.scd").at("ENVIRONMENT"), true)) {
    described.insert(std::regex_replace(term, std::regex(R"(\\_)"), "_"));
  }
  EXPECT_EQ(described, read);
}

// Each shipped destination is named where destination add takes one by name, and in FILES.
TEST(ManualPages, NameEveryShippedDestination) {
  const auto sections = sectionsOf(kSource / "docs/man/tessary-upload.1.scd");
  auto textOf = [&](const std::string& section) {
    std::string text;
    for (const std::string& line : sections.at(section)) text += line + "\n";
    return text;
  };
  const std::string destinations = textOf("DESTINATIONS");
  const std::string files = textOf("FILES");
  std::istringstream shipped(TESSARY_SHIPPED_DESTINATIONS);
  std::vector<std::string> names;
  for (std::string file; std::getline(shipped, file, ',');) {
    const std::string name = fs::path(file).stem().string();
    names.push_back(name);
    EXPECT_NE(destinations.find("*" + name + "*"), std::string::npos) << "DESTINATIONS does not name " << name;
    const std::string quoted = std::regex_replace(file, std::regex(R"(\.)"), R"(\.)");
    EXPECT_TRUE(std::regex_search(files, std::regex("[ \t]" + quoted + "[ ,.]"))) << "FILES does not name " << file;
  }
  EXPECT_NE(std::find(names.begin(), names.end(), "s3"), names.end()) << TESSARY_SHIPPED_DESTINATIONS;
}

TEST(ManualPages, DescribeExactlyTheCommandsTessaryUploadHas) {
  const ProcessResult help = runProcess(TESSARY_UPLOAD_COMMAND, {"--help"}, "", 30s);
  const ProcessResult destinationHelp = runProcess(TESSARY_UPLOAD_COMMAND, {"destination", "--help"}, "", 30s);
  const auto sections = sectionsOf(kSource / "docs/man/tessary-upload.1.scd");
  struct Commands {
    std::vector<std::string> listed;
    std::string help;
    std::string section;
    std::string lead;  // of each term, before the command's word
  };
  const std::vector<Commands> all = {
      {commandsOfHelp(help.standardOutput, "tessary-upload"), "tessary-upload --help", "COMMANDS", ""},
      {commandsOfHelp(destinationHelp.standardOutput, "tessary-upload destination"),
       "tessary-upload destination --help", "DESTINATIONS", "destination "},
  };
  for (const Commands& commands : all) {
    ASSERT_FALSE(commands.listed.empty());
    const std::set<std::string> listed(commands.listed.begin(), commands.listed.end());
    std::set<std::string> described;
    for (const std::string& term : termsOf(sections.at(commands.section), true)) {
      if (term.starts_with(commands.lead) && !term.starts_with("-")) {
        std::string word = term.substr(commands.lead.size());
        described.insert(word.substr(0, word.find(' ')));
      }
    }
    for (const std::string& command : listed) {
      EXPECT_TRUE(described.contains(command))
          << commands.help << " lists the command " << commands.lead << command << ", but the " << commands.section
          << " of docs/man/tessary-upload.1.scd do not describe it";
    }
    for (const std::string& command : described) {
      EXPECT_TRUE(listed.contains(command)) << "docs/man/tessary-upload.1.scd describes the command " << commands.lead
                                            << command << ", which " << commands.help << " does not list";
    }
  }
}

class CompletionTest : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const char* name : {"home", "work"}) {
      const ProcessResult added =
          runProcess(TESSARY_UPLOAD_COMMAND, {"destination", "add", name, "demo-host"}, "", 30s, environment());
      ASSERT_EQ(added.exitStatus, 0) << added.standardError;
    }
    fs::create_directory(scratch_.path() / "files");
    scratch_.writeFile("files/shot.png", "png");
    scratch_.writeFile("files/notes.txt", "notes");
  }

  // The shells find tessary-upload on PATH, as an installed one is.
  std::vector<std::string> environment() const {
    return {"PATH=" + fs::path(TESSARY_UPLOAD_COMMAND).parent_path().string() + ":/usr/bin:/bin",
            "HOME=" + scratch_.path().string(), "XDG_CONFIG_HOME=" + (scratch_.path() / "config").string()};
  }

  // What bash's Tab offers for `line`, the last word being completed, in the scratch files' folder.
  std::set<std::string> bashOffers(const std::vector<std::string>& words) {
    std::string array;
    for (const std::string& word : words) array += " '" + word + "'";
    const std::string script = "cd '" + (scratch_.path() / "files").string() + "' && source '" +
                               (kSource / "packaging/completion/tessary-upload.bash").string() + "' && COMP_WORDS=(" +
                               array + ") && COMP_CWORD=" + std::to_string(words.size() - 1) +
                               " && _tessary_upload && printf '%s\\n' \"${COMPREPLY[@]}\"";
    const ProcessResult run = runProcess(TESSARY_BASH, {"--norc", "-c", script}, "", 30s, environment());
    EXPECT_EQ(run.exitStatus, 0) << run.standardError;
    EXPECT_EQ(run.standardError, "");
    std::set<std::string> offered;
    for (const std::string& line : run.lines()) {
      if (!line.empty()) offered.insert(line);
    }
    return offered;
  }

  ScratchDirectory scratch_;
};

TEST_F(CompletionTest, BashOffersCommandsOptionsFilesAndTheDestinationsNames) {
  struct Case {
    std::vector<std::string> words;
    std::set<std::string> offered;
  };
  const std::vector<Case> cases = {
      {{"tessary-upload", "destination", "show", ""}, {"home", "work"}},
      {{"tessary-upload", "destination", "default", "w"}, {"work"}},
      {{"tessary-upload", "--to", ""}, {"home", "work"}},
      {{"tessary-upload", "destination", ""}, {"add", "list", "show", "remove", "default"}},
      {{"tessary-upload", "destination", "add", "mine", "demo"}, {"demo-host", "demo-host-short"}},
      {{"tessary-upload", "--scr"}, {"--screenshot"}},
      {{"tessary-upload", "--screenshot", "s"}, {"shot.png"}},
      {{"tessary-upload", "--to", "home", ""}, {"shot.png", "notes.txt"}},
      {{"tessary-upload", "de"}, {"describe", "destination", "delete"}},
      {{"tessary-upload", "history", "--s"}, {"--search"}},
      {{"tessary-upload", "n"}, {"notes.txt"}},
      {{"tessary-upload", "--name", ""}, {}},
  };
  for (const Case& test : cases) {
    std::string line;
    for (const std::string& word : test.words) line += word + " ";
    SCOPED_TRACE(line);
    EXPECT_EQ(bashOffers(test.words), test.offered);
  }
}

// fish as Tab drives it; zsh with its completion system's two builtins standing in, printing what
// they are given.
TEST_F(CompletionTest, FishAndZshOfferTheDestinationsNames) {
  if (std::string(TESSARY_FISH).empty() || std::string(TESSARY_ZSH).empty()) {
    GTEST_SKIP() << "fish or zsh is not installed (scripts/setup installs them)";
  }
  const fs::path fish = kSource / "packaging/completion/tessary-upload.fish";
  const ProcessResult fished = runProcess(
      TESSARY_FISH, {"--no-config", "-c", "source '" + fish.string() + "'; complete -C 'tessary-upload --to '"}, "",
      30s, environment());
  EXPECT_EQ(fished.exitStatus, 0) << fished.standardError;
  EXPECT_EQ(fished.standardOutput, "home\nwork\n");

  const fs::path zsh = kSource / "packaging/completion/_tessary-upload";
  const std::string standIns = "compadd() { [[ $1 == -- ]] && shift; print -l -- \"$@\" }; _files() { print FILES }; ";
  struct Case {
    std::string words;
    std::string offered;
  };
  for (const Case& test : std::vector<Case>{{"tessary-upload --to ''", "home\nwork\n"},
                                            {"tessary-upload --screenshot ''", "FILES\n"},
                                            {"tessary-upload destination remove ''", "home\nwork\n"}}) {
    SCOPED_TRACE(test.words);
    const ProcessResult zshed = runProcess(
        TESSARY_ZSH,
        {"-f", "-c", standIns + "words=(" + test.words + "); CURRENT=${#words}; source '" + zsh.string() + "'"}, "",
        30s, environment());
    EXPECT_EQ(zshed.exitStatus, 0) << zshed.standardError;
    EXPECT_EQ(zshed.standardOutput, test.offered);
  }
}

// Opening a file never uploads it: with the entry alone installed, and the cache that the package's
// trigger builds from it, no type has it for its default application. The same entry naming the
// types is found, which shows that the query looks where the entry is.
TEST(DesktopEntry, IsTheDefaultApplicationOfNoType) {
  for (const bool namingTypes : {false, true}) {
    SCOPED_TRACE(namingTypes ? "naming the types" : "as installed");
    ScratchDirectory scratch;
    const fs::path applications = scratch.path() / "data/applications";
    fs::create_directories(applications);
    std::string entry = readFile(kSource / "packaging/org.tessary.Upload.desktop");
    if (namingTypes) {
      entry.insert(entry.find('\n') + 1, "MimeType=image/png;text/plain;application/octet-stream;\n");
    }
    scratch.writeFile("data/applications/org.tessary.Upload.desktop", entry);
    const ProcessResult cached = runProcess(TESSARY_UPDATE_DESKTOP_DATABASE, {applications.string()}, "", 30s);
    ASSERT_EQ(cached.exitStatus, 0) << cached.standardError;
    const std::string data = (scratch.path() / "data").string();
    const std::string config = (scratch.path() / "config").string();
    const std::vector<std::string> environment = {"PATH=/usr/bin:/bin",        "HOME=" + scratch.path().string(),
                                                  "XDG_DATA_HOME=" + data,     "XDG_DATA_DIRS=" + data,
                                                  "XDG_CONFIG_HOME=" + config, "XDG_CONFIG_DIRS=" + config};
    for (const char* type : {"image/png", "text/plain", "application/octet-stream"}) {
      const ProcessResult query = runProcess(TESSARY_XDG_MIME, {"query", "default", type}, "", 30s, environment);
      EXPECT_EQ(query.exitStatus, 0) << type << ": " << query.standardError;
      EXPECT_EQ(query.standardOutput, namingTypes ? "org.tessary.Upload.desktop\n" : "") << type;
    }
  }
}

// The file managers' action: a valid desktop entry, and its command, as a file manager runs it on
// a chosen file, uploads the file to the default destination and prints its URL.
TEST(DesktopEntry, IsValidAndItsCommandUploadsToTheDefaultDestination) {
  const fs::path entry = kSource / "packaging/org.tessary.Upload.desktop";
  const ProcessResult validated = runProcess(TESSARY_DESKTOP_FILE_VALIDATE, {entry.string()}, "", 30s);
  EXPECT_EQ(validated.exitStatus, 0) << validated.standardOutput << validated.standardError;
  EXPECT_EQ(validated.standardOutput + validated.standardError, "");

  std::vector<std::vector<std::string>> commands;
  std::istringstream lines(readFile(entry));
  for (std::string line; std::getline(lines, line);) {
    if (!line.starts_with("Exec=")) continue;
    std::istringstream words(line.substr(5));
    commands.emplace_back(std::istream_iterator<std::string>(words), std::istream_iterator<std::string>());
  }
  // The context actions of the file managers that read theirs from the system's data run the same.
  for (const char* action : {"org.tessary.Upload.servicemenu.desktop", "tessary-upload.nemo_action"}) {
    std::istringstream actionLines(readFile(kSource / "packaging/file-manager-actions" / action));
    for (std::string line; std::getline(actionLines, line);) {
      if (!line.starts_with("Exec=")) continue;
      std::istringstream words(line.substr(5));
      commands.emplace_back(std::istream_iterator<std::string>(words), std::istream_iterator<std::string>());
    }
  }
  ASSERT_EQ(commands.size(), 4u);  // the entry's and its action's, Dolphin's and Nemo's
  for (const auto& command : commands) EXPECT_EQ(command, commands[0]);
  const std::vector<std::string> expected = {"tessary-upload", "--copy", "--notify", "--", "%F"};
  ASSERT_EQ(commands[0], expected);

  ScratchDirectory scratch;
  DemoHostProcess host(scratch.path() / "uploads");
  ASSERT_FALSE(host.baseUrl().empty());
  // No display and no session bus: the copy and the notification fail, and say so, and the upload
  // stands.
  const std::vector<std::string> environment = {"PATH=/usr/bin:/bin", "HOME=" + scratch.path().string(),
                                                "XDG_CONFIG_HOME=" + (scratch.path() / "config").string()};
  for (const std::vector<std::string>& arguments :
       {std::vector<std::string>{"destination", "add", "local", "demo-host", "--set", "baseUrl=" + host.baseUrl()},
        std::vector<std::string>{"destination", "default", "local"}}) {
    const ProcessResult done = runProcess(TESSARY_UPLOAD_COMMAND, arguments, "", 30s, environment);
    ASSERT_EQ(done.exitStatus, 0) << done.standardError;
  }
  // %F: each file chosen, in one run.
  const std::vector<std::string> chosen = {scratch.writeFile("-report.txt", "from the file manager").string(),
                                           scratch.writeFile("photo.png", "and a second one").string()};
  std::vector<std::string> arguments(commands[0].begin() + 1, commands[0].end() - 1);
  arguments.insert(arguments.end(), chosen.begin(), chosen.end());
  const ProcessResult run = runProcess(TESSARY_UPLOAD_COMMAND, arguments, "", 30s, environment);
  EXPECT_EQ(run.exitStatus, kExitNotCopied) << run.standardError;
  std::istringstream urls(run.standardOutput);
  for (const char* body : {"from the file manager", "and a second one"}) {
    std::string url;
    ASSERT_TRUE(std::getline(urls, url) && url.starts_with(host.baseUrl() + "/f/"))
        << run.standardOutput << run.standardError;
    auto fetched = host.client().Get(url.substr(host.baseUrl().size()));
    ASSERT_TRUE(fetched);
    EXPECT_EQ(fetched->body, body);
  }
}

}  // namespace
}  // namespace tessary::testing
