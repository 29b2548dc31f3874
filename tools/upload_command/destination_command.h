#pragma once

// tessary-upload destination ...: a person's named destinations, set up once and run by name or
// as the default (see docs/destinations.md).

#include <span>
#include <string>
#include <vector>

#include "upload_command/option_table.h"

namespace tessary {

struct Command;  // upload_command/command.h

// Runs `tessary-upload destination ARGUMENTS...` (the words after "destination"). Returns the
// exit status: 0, 1 when a file or the secret store failed, 2 on a usage error or a refused name.
int runDestinationCommand(const std::vector<std::string>& arguments, std::span<const Command> commands);

// The text of `destination --help`, and the options it lists.
std::string destinationCommandHelp();
std::vector<OptionInfo> destinationCommandOptions();
// The words after "destination" that name what it does: add, list, show, remove, default.
std::vector<std::string> destinationActions();

}  // namespace tessary
