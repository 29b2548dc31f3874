// tessary-upload: uploads a file through the worker, as a host would; see --help.

#include <algorithm>
#include <array>
#include <span>
#include <string>
#include <vector>

#include "upload_command/command.h"
#include "upload_command/completion.h"
#include "upload_command/delete_command.h"
#include "upload_command/describe_command.h"
#include "upload_command/destination_command.h"
#include "upload_command/history_command.h"
#include "upload_command/interrupt_signals.h"
#include "upload_command/run_command.h"

namespace {

using tessary::Command;

std::vector<tessary::OptionInfo> noOptions() { return {}; }

const std::array<Command, 6> kCommands = {{
    {"", tessary::runUploadCommand, "", tessary::uploadCommandOptions, true},
    {"describe", tessary::runDescribeCommand, "describe SCRIPT.js|CONFIG.sxcu", tessary::describeCommandOptions, false},
    {"destination", tessary::runDestinationCommand,
     "destination add|list|show|remove|default ... (see destination --help)", tessary::destinationCommandOptions,
     false},
    {"history", tessary::runHistoryCommand, "history [options] | --forget ID (see history --help)",
     tessary::historyCommandOptions, false},
    {"delete", tessary::runDeleteCommand, "delete ID|URL [options] (see delete --help)", tessary::deleteCommandOptions,
     true},
    // The shells' completion asks here; --help does not list it.
    {"--complete", tessary::runCompletion, "", noOptions, false},
}};

}  // namespace

int main(int argc, char** argv) {
  // Before anything can start a thread: a run cancels by these signals only if no thread takes them.
  tessary::blockInterruptSignals();
  const std::vector<std::string> arguments(argv + 1, argv + argc);
  const auto named = std::find_if(kCommands.begin() + 1, kCommands.end(), [&](const Command& command) {
    return !arguments.empty() && arguments[0] == command.name;
  });
  const Command& command = named == kCommands.end() ? kCommands[0] : *named;
  // Commands that run no worker take the signals by their default actions.
  if (!command.runsWorker) tessary::unblockInterruptSignals();
  const int status = command.run(
      named == kCommands.end() ? arguments : std::vector<std::string>(arguments.begin() + 1, arguments.end()),
      kCommands);
  tessary::unblockInterruptSignals();
  return status;
}
