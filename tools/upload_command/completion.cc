#include "upload_command/completion.h"

#include <algorithm>
#include <cstdio>
#include <regex>
#include <set>

#include "destinations/destination_store.h"
#include "files/user_directories.h"
#include "upload_command/destination_command.h"
#include "upload_command/history_command.h"
#include "upload_command/upload_command.h"

namespace tessary {
namespace {

// The one option whose value is a destination's name.
constexpr std::string_view kDestinationOption = "--to";

// The value names that stand for a file or a directory.
bool valueIsAFile(std::string_view value) {
  static const std::set<std::string_view> kFileValues = {"FILE", "PNG", "CONFIG", "PATH", "DIR"};
  return kFileValues.contains(value);
}

std::vector<std::string_view> linesOf(std::string_view text) {
  std::vector<std::string_view> lines;
  for (std::size_t start = 0; start < text.size();) {
    const std::size_t end = std::min(text.find('\n', start), text.size());
    lines.push_back(text.substr(start, end - start));
    start = end + 1;
  }
  return lines;
}

// The usage lines: those before the first empty one.
std::vector<std::string_view> usageLines(std::string_view help) {
  std::vector<std::string_view> lines;
  for (std::string_view line : linesOf(help)) {
    if (line.empty()) break;
    lines.push_back(line);
  }
  return lines;
}

bool startsWith(std::string_view word, std::string_view prefix) { return word.substr(0, prefix.size()) == prefix; }

void addMatching(Completions& completions, const std::vector<std::string>& candidates, std::string_view typed) {
  for (const std::string& candidate : candidates) {
    if (startsWith(candidate, typed)) completions.words.push_back(candidate);
  }
}

void addOptions(Completions& completions, const std::vector<HelpOption>& options, std::string_view typed) {
  std::vector<std::string> names;
  for (const HelpOption& option : options) names.push_back(option.name);
  addMatching(completions, names, typed);
}

const HelpOption* findOption(const std::vector<HelpOption>& options, std::string_view name) {
  for (const HelpOption& option : options) {
    if (option.name == name) return &option;
  }
  return nullptr;
}

// What fits as the value of `option`.
Completions valueOf(const HelpOption& option, std::string_view typed, const CompletionSources& sources) {
  Completions completions;
  if (option.name == kDestinationOption) {
    addMatching(completions, sources.destinations, typed);
  } else {
    completions.files = valueIsAFile(*option.value);
  }
  return completions;
}

// The words after "history" or "delete": their options, and a value's file where one fits. An
// upload's ID is not offered: the history is the person's own, and reading it is not a Tab's work.
Completions completeHistoryCommand(const char* help, const std::vector<std::string>& words,
                                   const CompletionSources& sources) {
  const std::vector<HelpOption> options = optionsOfHelp(help);
  const std::string& typed = words.back();
  if (words.size() > 1) {
    const HelpOption* previous = findOption(options, words[words.size() - 2]);
    if (previous && previous->value) return valueOf(*previous, typed, sources);
  }
  Completions completions;
  if (startsWith(typed, "-")) addOptions(completions, options, typed);
  return completions;
}

// The words after "destination": the action, then its names and options.
Completions completeDestination(const std::vector<std::string>& words, const CompletionSources& sources) {
  Completions completions;
  const std::string& typed = words.back();
  const std::vector<HelpOption> options = optionsOfHelp(destinationCommandHelp());
  if (words.size() == 1) {
    addMatching(completions, commandsOfHelp(destinationCommandHelp(), "tessary-upload destination"), typed);
    return completions;
  }
  // The names and sources given so far, after the action, option values skipped.
  std::size_t positional = 0;
  for (std::size_t i = 1; i + 1 < words.size(); ++i) {
    if (const HelpOption* option = findOption(options, words[i])) {
      if (option->value && i + 2 == words.size()) return {};  // a setting's or a secret's name
      if (option->value) ++i;
    } else if (!startsWith(words[i], "-")) {
      ++positional;
    }
  }
  if (startsWith(typed, "-")) {
    addOptions(completions, options, typed);
    return completions;
  }
  const std::string& action = words[0];
  if (action == "add" && positional == 1) {
    addMatching(completions, sources.shipped, typed);
    completions.files = true;
  } else if ((action == "show" || action == "remove" || action == "default") && positional == 0) {
    addMatching(completions, sources.destinations, typed);
  }
  return completions;
}

}  // namespace

std::vector<HelpOption> optionsOfHelp(std::string_view help) {
  // "  -v, --verbose        ..." and "  --set NAME=VALUE     ...": the option column ends at two spaces.
  static const std::regex kOptionLine(R"(^  ((?:-[A-Za-z], )?-[-A-Za-z0-9]+)(?: ([A-Z][-A-Za-z0-9=._]*))?(?:  |$))");
  static const std::regex kUsageOption(R"(\[(--?[A-Za-z][-A-Za-z0-9]*)(?: ([A-Z][-A-Za-z0-9=._]*))?\])");
  std::vector<HelpOption> options;
  auto add = [&options](std::string name, std::optional<std::string> value) {
    if (!findOption(options, name)) options.push_back({std::move(name), std::move(value)});
  };
  for (std::string_view line : usageLines(help)) {
    const std::string text(line);
    for (auto match = std::sregex_iterator(text.begin(), text.end(), kUsageOption); match != std::sregex_iterator();
         ++match) {
      add((*match)[1].str(), (*match)[2].matched ? std::optional((*match)[2].str()) : std::nullopt);
    }
  }
  for (std::string_view line : linesOf(help)) {
    std::cmatch match;
    if (!std::regex_search(line.begin(), line.end(), match, kOptionLine)) continue;
    std::optional<std::string> value = match[2].matched ? std::optional(match[2].str()) : std::nullopt;
    std::string names = match[1].str();
    if (const std::size_t comma = names.find(", "); comma != std::string::npos) {
      add(names.substr(0, comma), value);
      names = names.substr(comma + 2);
    }
    add(names, value);
  }
  return options;
}

std::vector<std::string> commandsOfHelp(std::string_view help, std::string_view command) {
  static const std::regex kCommand(R"(^[a-z][-a-z]*(\|[a-z][-a-z]*)*$)");
  const std::string lead = std::string(command) + " ";
  std::vector<std::string> commands;
  for (std::string_view line : usageLines(help)) {
    const std::size_t at = line.find(lead);
    if (at == std::string_view::npos) continue;
    std::string_view rest = line.substr(at + lead.size());
    const std::string word(rest.substr(0, rest.find(' ')));
    if (!std::regex_match(word, kCommand)) continue;
    for (std::size_t start = 0; start <= word.size();) {
      const std::size_t end = std::min(word.find('|', start), word.size());
      std::string each = word.substr(start, end - start);
      if (std::find(commands.begin(), commands.end(), each) == commands.end()) commands.push_back(std::move(each));
      start = end + 1;
    }
  }
  return commands;
}

Completions completeArguments(const std::vector<std::string>& words, const CompletionSources& sources) {
  if (words.empty()) return completeArguments({""}, sources);
  const std::string& typed = words.back();
  if (words.size() > 1 && words[0] == "destination") {
    return completeDestination(std::vector<std::string>(words.begin() + 1, words.end()), sources);
  }
  if (words.size() > 1 && words[0] == "history") {
    return completeHistoryCommand(historyCommandHelp(), std::vector<std::string>(words.begin() + 1, words.end()),
                                  sources);
  }
  if (words.size() > 1 && words[0] == "delete") {
    return completeHistoryCommand(deleteCommandHelp(), std::vector<std::string>(words.begin() + 1, words.end()),
                                  sources);
  }
  Completions completions;
  if (words.size() > 1 && words[0] == "describe") {
    if (startsWith(typed, "-")) addMatching(completions, {"--help"}, typed);
    completions.files = !startsWith(typed, "-");
    return completions;
  }
  const std::vector<HelpOption> options = optionsOfHelp(uploadCommandHelp());
  if (words.size() > 1) {
    const HelpOption* previous = findOption(options, words[words.size() - 2]);
    if (previous && previous->value) return valueOf(*previous, typed, sources);
  }
  if (startsWith(typed, "-")) {
    addOptions(completions, options, typed);
    return completions;
  }
  // A run's first word may be a command; the rest are scripts and files.
  if (words.size() == 1) addMatching(completions, commandsOfHelp(uploadCommandHelp(), "tessary-upload"), typed);
  completions.files = true;
  return completions;
}

int runCompletion(const std::vector<std::string>& words) {
  CompletionSources sources;
  if (auto directory = configDirectory(); directory.ok()) {
    if (auto names = DestinationStore(*directory).list(); names.ok()) sources.destinations = std::move(names).value();
  }
  sources.shipped = shippedDestinationNames();
  const Completions completions = completeArguments(words, sources);
  std::string out = completions.files ? "files\n" : "words\n";
  for (const std::string& word : completions.words) out += word + "\n";
  std::fputs(out.c_str(), stdout);
  return kExitSuccess;
}

}  // namespace tessary
