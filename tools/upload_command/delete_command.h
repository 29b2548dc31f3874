#pragma once

// tessary-upload delete ID|URL: an upload of the history deleted from its host by its script's
// deleteUpload, or its deletion link opened in the browser.

#include <span>
#include <string>
#include <vector>

#include "upload_command/option_table.h"

namespace tessary {

struct Command;  // upload_command/command.h

// `tessary-upload delete ARGUMENTS...` (the words after the command word). Returns the exit status:
// 0, 1 when the deletion or the history failed, 2 on a usage error, an unknown entry or a
// destination that cannot delete it. A signal cancels the run and then ends the process.
int runDeleteCommand(const std::vector<std::string>& arguments, std::span<const Command> commands);

// The text of `delete --help`, and the options it lists.
std::string deleteCommandHelp();
std::vector<OptionInfo> deleteCommandOptions();

}  // namespace tessary
