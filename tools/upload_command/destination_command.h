#pragma once

// tessary-upload destination ...: a person's named destinations, set up once and run by name or
// as the default (see docs/destinations.md).

#include <filesystem>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "base/status.h"
#include "upload_command/upload_command.h"

namespace tessary {

// Runs `tessary-upload destination ARGUMENTS...` (the words after "destination"). Returns the
// exit status: 0, 1 when a file or the secret store failed, 2 on a usage error or a refused name.
int runDestinationCommand(const std::vector<std::string>& arguments);

// The text of `destination --help`.
const char* destinationCommandHelp();

struct DestinationSource {
  std::filesystem::path file;
  bool shipped = false;
};

// What SOURCE names, for `destination add NAME SOURCE` and `describe`: a file when it has a '/' in
// it or ends in .js or .sxcu (in any letter case), else always the shipped destination of that name,
// whatever files the current directory holds. An invalidArgument saying how to name a file when it
// is neither.
Result<DestinationSource> resolveDestinationSource(const std::string& source);

// The names of the shipped destinations (and, from the build tree, the examples) that
// `destination add NAME SOURCE` finds as SOURCE, sorted.
std::vector<std::string> shippedDestinationNames();

// The default destination's name; none when none is set or the configuration directory is unknown.
std::optional<std::string> defaultDestinationName();

// Whether a run notifies without --notify: {"notify": true} in config.json. A config.json that
// cannot be read is said on standard error, and no run notifies by it.
bool notifyByDefault();

// The run of `options.destination` as a run of its kept source: SCRIPT.js or --sxcu CONFIG, with
// its settings and secrets under the --set of the command line. An exit status when it cannot be,
// said on standard error.
std::variant<UploadCommandOptions, int> destinationRun(UploadCommandOptions options);

}  // namespace tessary
