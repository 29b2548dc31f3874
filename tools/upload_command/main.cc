// tessary-upload: runs an upload script by hand; see --help.

#include <cstdio>
#include <string>
#include <vector>

#include "upload_command/completion.h"
#include "upload_command/destination_command.h"
#include "upload_command/history_command.h"
#include "upload_command/interrupt_signals.h"
#include "upload_command/upload_command.h"

namespace {

int runCommand(std::vector<std::string> arguments);

}  // namespace

int main(int argc, char** argv) {
  // Before anything can start a thread: a run cancels by these signals only if no thread takes them.
  tessary::blockInterruptSignals();
  const int status = runCommand(std::vector<std::string>(argv + 1, argv + argc));
  tessary::unblockInterruptSignals();
  return status;
}

namespace {

int runCommand(std::vector<std::string> arguments) {
  const std::string command = arguments.empty() ? "" : arguments[0];
  // Commands that run no worker take the signals by their default actions.
  if (command == "--complete" || command == "destination" || command == "history") {
    tessary::unblockInterruptSignals();
  }
  // The shells' completion asks here; --help does not list it.
  if (command == "--complete") {
    return tessary::runCompletion(std::vector<std::string>(arguments.begin() + 1, arguments.end()));
  }
  if (command == "destination" || command == "history" || command == "delete") {
    const std::vector<std::string> rest(arguments.begin() + 1, arguments.end());
    if (command == "history") return tessary::runHistoryCommand(rest);
    if (command == "delete") return tessary::runDeleteCommand(rest);
    return tessary::runDestinationCommand(rest);
  }
  auto parsed = tessary::parseUploadArguments(arguments, tessary::defaultDestinationName());
  if (std::holds_alternative<tessary::HelpRequested>(parsed)) {
    std::fputs(tessary::uploadCommandHelp(), stdout);
    return tessary::kExitSuccess;
  }
  if (std::holds_alternative<tessary::VersionRequested>(parsed)) {
    std::fputs(tessary::uploadCommandVersion().c_str(), stdout);
    return tessary::kExitSuccess;
  }
  if (auto* error = std::get_if<tessary::UsageError>(&parsed)) {
    std::fprintf(stderr, "tessary-upload: %s (see tessary-upload --help)\n", error->message.c_str());
    return tessary::kExitUsage;
  }
  if (auto* describe = std::get_if<tessary::DescribeOptions>(&parsed)) return tessary::runDescribeCommand(*describe);
  auto options = std::get<tessary::UploadCommandOptions>(std::move(parsed));
  if (options.destination) {
    auto run = tessary::destinationRun(std::move(options));
    if (auto* status = std::get_if<int>(&run)) return *status;
    options = std::get<tessary::UploadCommandOptions>(std::move(run));
  }
  if (options.noNotify) {
    options.notify = false;
  } else if (!options.notify) {
    options.notify = tessary::notifyByDefault();
  }
  if (!options.noHistory && !options.printScript) options.noHistory = !tessary::historyByDefault();
  return tessary::runUploadCommand(options);
}

}  // namespace
