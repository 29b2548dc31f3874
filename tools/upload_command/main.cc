// tessary-upload: runs an upload script by hand; see --help.

#include <cstdio>
#include <string>
#include <vector>

#include "upload_command/completion.h"
#include "upload_command/destination_command.h"
#include "upload_command/history_command.h"
#include "upload_command/upload_command.h"

int main(int argc, char** argv) {
  std::vector<std::string> arguments(argv + 1, argv + argc);
  // The shells' completion asks here; --help does not list it.
  if (!arguments.empty() && arguments[0] == "--complete") {
    return tessary::runCompletion(std::vector<std::string>(arguments.begin() + 1, arguments.end()));
  }
  if (!arguments.empty() && (arguments[0] == "destination" || arguments[0] == "history" || arguments[0] == "delete")) {
    const std::vector<std::string> rest(arguments.begin() + 1, arguments.end());
    if (arguments[0] == "history") return tessary::runHistoryCommand(rest);
    if (arguments[0] == "delete") return tessary::runDeleteCommand(rest);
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
