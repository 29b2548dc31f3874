/*
 * Turns a half-typed command line into candidates for its last word and prints them for a shell
 * script to read. runCompletion gathers the destination names and passes them with the words to
 * completeArguments, which picks the command's row and looks at the word before the last: after an
 * option that takes a value it offers that option's values, otherwise option spellings, command
 * names or files. Words after "destination" go to completeDestination, which also counts
 * positions. Nothing is kept between calls.
 */
#include "upload_command/completion.h"

#include <algorithm>
#include <cstdio>

#include "destinations/destination_store.h"
#include "files/user_directories.h"
#include "upload_command/command.h"
#include "upload_command/destination_command.h"
#include "upload_command/destination_resolution.h"
#include "upload_command/exit_status.h"

namespace tessary {
namespace {

// Appends to what is already there, in the candidates' order. The prefix is compared with case,
// and an empty `typed` lets every candidate through.
void addMatching(Completions& completions, const std::vector<std::string>& candidates, std::string_view typed) {
  for (const std::string& candidate : candidates) {
    if (candidate.starts_with(typed)) completions.words.push_back(candidate);
  }
}

// Each option's spellings, the short one first: "-v", "--verbose".
std::vector<std::string> spellingsOf(const std::vector<OptionInfo>& options) {
  std::vector<std::string> spellings;
  for (const OptionInfo& option : options) {
    if (option.shortName) spellings.push_back(std::string("-") + option.shortName);
    if (!option.name.empty()) spellings.emplace_back(option.name);
  }
  return spellings;
}

// Compares whole words, so "--name=value" or a bundled "-vq" finds nothing. The pointer returned
// points into `options`, which must outlive it.
const OptionInfo* findOption(const std::vector<OptionInfo>& options, std::string_view word) {
  for (const OptionInfo& option : options) {
    if ((!option.name.empty() && option.name == word) ||
        (option.shortName && word.size() == 2 && word[0] == '-' && word[1] == option.shortName)) {
      return &option;
    }
  }
  return nullptr;
}

// What fits as the value of `option`.
Completions valueOf(const OptionInfo& option, std::string_view typed, const CompletionSources& sources) {
  Completions completions;
  if (option.completion == ValueCompletion::destination) addMatching(completions, sources.destinations, typed);
  if (option.completion == ValueCompletion::choices) {
    std::vector<std::string> choices;
    // Splits at single spaces: "png jpg" gives "png" (0 to 3), then "jpg" (4 to 7), where a
    // missing space is capped to the size; start becomes 8 and the loop ends.
    for (std::size_t start = 0; start < option.choices.size();) {
      const std::size_t end = std::min(option.choices.find(' ', start), option.choices.size());
      choices.emplace_back(option.choices.substr(start, end - start));
      start = end + 1;
    }
    addMatching(completions, choices, typed);
  }
  // Only a flag: `typed` is not matched against file names here.
  completions.files = option.completion == ValueCompletion::file;
  return completions;
}

// The words after "destination": the action, then its names and options.
Completions completeDestination(const std::vector<std::string>& words, const std::vector<OptionInfo>& options,
                                const CompletionSources& sources) {
  Completions completions;
  const std::string& typed = words.back();
  if (words.size() == 1) {
    addMatching(completions, destinationActions(), typed);
    return completions;
  }
  // The names and sources given so far, after the action, option values skipped.
  std::size_t positional = 0;
  // Stops before the last word, which is still being typed: {"add", "work", ""} counts only
  // "work", so positional is 1.
  for (std::size_t i = 1; i + 1 < words.size(); ++i) {
    if (const OptionInfo* option = findOption(options, words[i])) {
      // A setting's or a secret's name offers nothing; a choice its values.
      if (option->takesValue() && i + 2 == words.size()) return valueOf(*option, typed, sources);
      // Without this skip, an option's value would be counted as a name and shift the position.
      if (option->takesValue()) ++i;
    } else if (!words[i].starts_with("-")) {
      ++positional;
    }
  }
  if (typed.starts_with("-")) {
    addMatching(completions, spellingsOf(options), typed);
    return completions;
  }
  const std::string& action = words[0];
  // With no positional yet, the word is the new destination's name, for which nothing is offered.
  if (action == "add" && positional == 1) {
    addMatching(completions, sources.shipped, typed);
    completions.files = true;
  } else if ((action == "show" || action == "remove" || action == "default") && positional == 0) {
    addMatching(completions, sources.destinations, typed);
  }
  return completions;
}

}  // namespace

Completions completeArguments(const std::vector<std::string>& words, std::span<const Command> commands,
                              const CompletionSources& sources) {
  // The code below calls words.back(), which needs at least one word.
  if (words.empty()) return completeArguments({""}, commands, sources);
  const std::string& typed = words.back();
  // The search starts after the upload's row, so the table must not be empty. A lone word is still
  // being typed and selects no command yet; a command without a usage line falls back to the
  // upload.
  const auto named = std::find_if(commands.begin() + 1, commands.end(), [&](const Command& command) {
    return words.size() > 1 && words[0] == command.name && !command.usage.empty();
  });
  const Command& command = named == commands.end() ? commands[0] : *named;
  const std::vector<std::string> rest =
      named == commands.end() ? words : std::vector<std::string>(words.begin() + 1, words.end());
  const std::vector<OptionInfo> options = command.options();
  if (command.name == "destination") return completeDestination(rest, options, sources);

  // Comes before the dash test, so a value that begins with "-" is still completed as a value.
  if (rest.size() > 1) {
    const OptionInfo* previous = findOption(options, rest[rest.size() - 2]);
    if (previous && previous->takesValue()) return valueOf(*previous, typed, sources);
  }
  Completions completions;
  if (typed.starts_with("-")) {
    addMatching(completions, spellingsOf(options), typed);
    return completions;
  }
  // Only the first word can name a command. It may also be a file, so `files` is set below as
  // well.
  if (named == commands.end() && words.size() == 1) {
    std::vector<std::string> names;
    for (const Command& each : commands) {
      if (!each.usage.empty()) names.emplace_back(each.name);
    }
    addMatching(completions, names, typed);
  }
  // A run's words are scripts and files, and so is what describe describes; history and delete
  // take an ID, which a Tab does not read from the person's history.
  completions.files = command.name.empty() || command.name == "describe";
  return completions;
}

int runCompletion(const std::vector<std::string>& words, std::span<const Command> commands) {
  CompletionSources sources;
  // Either failure leaves the list empty and the run goes on, so shipped names, options and files
  // are still offered.
  if (auto directory = configDirectory(); directory.ok()) {
    if (auto names = DestinationStore(*directory).list(); names.ok()) sources.destinations = std::move(names).value();
  }
  sources.shipped = shippedDestinationNames();
  const Completions completions = completeArguments(words, commands, sources);
  // The first line is printed even when there are no candidates.
  std::string out = completions.files ? "files\n" : "words\n";
  for (const std::string& word : completions.words) out += word + "\n";
  std::fputs(out.c_str(), stdout);
  return kExitSuccess;
}

}  // namespace tessary
