#pragma once

// tessary-upload [options] ...: one upload through the worker, of a SCRIPT.js, a .sxcu file or a
// named destination, shown in words a person reads (see --help).

#include <optional>
#include <span>
#include <string>
#include <vector>

#include <tessary/base/status.h>
#include "upload_command/option_table.h"
#include "upload_command/run_options.h"

namespace tessary {

struct Command;  // upload_command/command.h

struct UploadArguments {
  UploadCommandOptions options;
  bool help = false;     // --help: the rest is not read
  bool version = false;  // --version
};

// The words of an upload run. `defaultDestination` is the person's default destination, if one is
// set: a run given FILE (or --screenshot PNG, or --text TEXT) and no SCRIPT.js, --sxcu or --to runs
// it. An invalidArgument, one sentence that never repeats a setting's value, for a usage error.
Result<UploadArguments> parseUploadArguments(const std::vector<std::string>& arguments,
                                             const std::optional<std::string>& defaultDestination = std::nullopt);

// Runs `tessary-upload ARGUMENTS...` as an upload: the URL on standard output, the rest on standard
// error. Returns the exit status; SIGINT, SIGTERM or SIGHUP cancels the run, and this process then
// ends by the same signal (so it does not return).
int runUploadCommand(const std::vector<std::string>& arguments, std::span<const Command> commands);

// The text of --help, with the usage lines of the other `commands`, and the options it lists.
std::string uploadCommandHelp(std::span<const Command> commands);
std::vector<OptionInfo> uploadCommandOptions();

}  // namespace tessary
