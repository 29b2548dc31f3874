#pragma once

// What a shell's Tab offers on a tessary-upload command line. The shell scripts of
// packaging/completion ask the command itself (its internal `--complete WORDS...`, which --help
// does not list), so that they never read the configuration. The commands and options are read
// from the help texts, so that an option added to --help is offered at once.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tessary {

// An option as a help text lists it: "--name" or "-x", and the word naming its value, if any.
struct HelpOption {
  std::string name;
  std::optional<std::string> value;  // "FILE", "NAME=VALUE", ...
};

// The options of the option lines of `help` (two spaces, then the option and its value, then the
// description), and of the bracketed ones of its usage lines ("[--set NAME=VALUE]").
std::vector<HelpOption> optionsOfHelp(std::string_view help);

// The command words of the usage lines of `help` that follow `command` ("describe" after
// "tessary-upload"; "add" after "tessary-upload destination"); words joined by '|' count each.
std::vector<std::string> commandsOfHelp(std::string_view help, std::string_view command);

struct CompletionSources {
  std::vector<std::string> destinations;  // the person's, by name
  std::vector<std::string> shipped;       // what `destination add NAME SOURCE` finds by name
};

struct Completions {
  std::vector<std::string> words;  // those that start with the word being completed
  bool files = false;              // file names fit too
};

// `words` are the arguments after the program's name up to the one being completed, which is last
// (empty when nothing is typed yet).
Completions completeArguments(const std::vector<std::string>& words, const CompletionSources& sources);

// `tessary-upload --complete WORDS...`: prints "files" or "words" on the first line, then one
// candidate a line. The destinations come from the configuration directory; a failure to read it
// offers none. Returns the exit status.
int runCompletion(const std::vector<std::string>& words);

}  // namespace tessary
