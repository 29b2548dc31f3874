#pragma once

// tessary-upload history: the uploads that answered, listed and searched, newest first, and one
// forgotten (see docs/destinations.md).

#include <span>
#include <string>
#include <vector>

#include "upload_command/option_table.h"

namespace tessary {

struct Command;  // upload_command/command.h

// `tessary-upload history ARGUMENTS...` (the words after the command word). Returns the exit
// status: 0, 1 when the history cannot be read or written, 2 on a usage error or an unknown ID.
int runHistoryCommand(const std::vector<std::string>& arguments, std::span<const Command> commands);

// The text of `history --help`, and the options it lists.
std::string historyCommandHelp();
std::vector<OptionInfo> historyCommandOptions();

}  // namespace tessary
