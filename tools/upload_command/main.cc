// tessary-upload: runs an upload script by hand; see --help.

#include <cstdio>
#include <string>
#include <vector>

#include "upload_command/upload_command.h"

int main(int argc, char** argv) {
  std::vector<std::string> arguments(argv + 1, argv + argc);
  auto parsed = tessary::parseUploadArguments(arguments);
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
  return tessary::runUploadCommand(std::get<tessary::UploadCommandOptions>(parsed));
}
