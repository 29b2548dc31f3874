#pragma once

// What a shell's Tab offers on a tessary-upload command line. The shell scripts of
// packaging/completion ask the command itself (its internal `--complete WORDS...`, which --help
// does not list), so that they never read the configuration. The commands and their options come
// from the tables that dispatch and parse them, so that an option added to a table is offered at once.

#include <span>
#include <string>
#include <vector>

namespace tessary {

struct Command;  // upload_command/command.h

struct CompletionSources {
  std::vector<std::string> destinations;  // the person's, by name
  std::vector<std::string> shipped;       // what `destination add NAME SOURCE` finds by name
};

struct Completions {
  std::vector<std::string> words;  // those that start with the word being completed
  bool files = false;              // file names fit too
};

// `words` are the arguments after the program's name up to the one being completed, which is last
// (empty when nothing is typed yet); `commands` is the table of commands, the upload first.
Completions completeArguments(const std::vector<std::string>& words, std::span<const Command> commands,
                              const CompletionSources& sources);

// `tessary-upload --complete WORDS...`: prints "files" or "words" on the first line, then one
// candidate a line. The destinations come from the configuration directory; a failure to read it
// offers none. Returns the exit status.
int runCompletion(const std::vector<std::string>& words, std::span<const Command> commands);

}  // namespace tessary
