#pragma once

// One of tessary-upload's commands as main.cc's table lists it. Dispatch, the usage lines of
// --help and the shells' completion all read that one table.

#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "upload_command/option_table.h"

namespace tessary {

struct Command {
  // The first word that names it; the upload, which has none, is the table's first row and runs
  // whenever the first word names no other.
  std::string_view name;
  // Runs it with the words after its name and the table it is in (for --help's usage lines and
  // the completion); returns the exit status.
  int (*run)(const std::vector<std::string>& arguments, std::span<const Command> commands);
  // Its usage line in --help, after "tessary-upload "; empty for none (the upload's own lines, and
  // the completion's hidden command).
  std::string_view usage;
  // Its table of options.
  std::vector<OptionInfo> (*options)();
  // Whether it runs the worker, so that SIGINT, SIGTERM and SIGHUP stay blocked to cancel it.
  bool runsWorker = false;
};

}  // namespace tessary
