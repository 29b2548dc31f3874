#pragma once

// Options are data: one table per command gives the parser, the options part of --help and the
// shell completion, so that an option cannot reach one without the others. The parser takes
// `--name VALUE`, `--name=VALUE`, `-x VALUE` and `-xVALUE` for every option that takes a value,
// `--` to end the options, and `-` alone as an argument (standard input). Not shared between
// threads.

#include <functional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <tessary/base/status.h>

namespace tessary {

// What fits as an option's value, for the shells' completion.
enum class ValueCompletion { none, file, destination, choices };

// What --help and completion read of an option.
struct OptionInfo {
  std::string_view name;  // "--verbose"; empty for an option that has only its short name (-n)
  char shortName = 0;     // 'v' for -v; 0 for none
  // The value's name in --help ("FILE", "NAME=VALUE"); empty for an option that takes none.
  std::string_view value;
  // The help text, broken into lines with '\n' where --help breaks them.
  std::string_view help;
  ValueCompletion completion = ValueCompletion::none;
  // --help and --version: what follows is not read, so that nothing after them can be refused.
  bool endsOptions = false;
  // With ValueCompletion::choices: the values it takes, separated by spaces ("png jpeg webp avif").
  std::string_view choices = {};

  bool takesValue() const { return !value.empty(); }
};

// One row of a command's table: what it is and what it does to the command's options, `Target`.
// `apply` is given the value ("" for an option that takes none) and refuses a bad one with an
// invalidArgument whose sentence names it.
template <typename Target>
struct Option {
  OptionInfo info;
  std::function<Status(Target&, std::string_view value)> apply;
};

// The arguments that are not options, in order; or an invalidArgument naming the option that is
// unknown ("unknown option --x for COMMAND"), lacks its value ("--x needs a value"), or was given
// one it does not take. `command` names the command in those sentences; empty for the upload.
Result<std::vector<std::string>> parseOptionInfos(
    std::span<const OptionInfo> options, const std::vector<std::string>& arguments, std::string_view command,
    const std::function<Status(std::size_t row, std::string_view value)>& apply);

// What --help and completion read of a table of Option<Target> rows (an array or a vector).
template <typename Table>
std::vector<OptionInfo> infosOf(const Table& table) {
  std::vector<OptionInfo> infos;
  infos.reserve(std::size(table));
  for (const auto& option : table) infos.push_back(option.info);
  return infos;
}

template <typename Table, typename Target>
Result<std::vector<std::string>> parseOptions(const Table& table, const std::vector<std::string>& arguments,
                                              std::string_view command, Target& target) {
  return parseOptionInfos(infosOf(table), arguments, command,
                          [&](std::size_t row, std::string_view value) { return table[row].apply(target, value); });
}

// The options part of --help: a line per option, "  -v, --verbose  help", each help text in one
// column that starts two spaces after the widest option, its further lines in that column too.
std::string optionsHelp(std::span<const OptionInfo> options);

}  // namespace tessary
