#pragma once

// tessary-upload describe SCRIPT.js|CONFIG.sxcu|NAME: what a script declares at its top, as one
// JSON document for hosts that draw a form.

#include <span>
#include <string>
#include <vector>

#include "upload_command/option_table.h"

namespace tessary {

struct Command;  // upload_command/command.h

// Prints the declaration of the script, the shipped destination NAME, or for a name ending in .sxcu
// the custom uploader file (its Name, no settings), on standard output. Returns the exit status: 1
// when the file cannot be read, 2 when its declaration or the file itself is malformed.
int runDescribeCommand(const std::vector<std::string>& arguments, std::span<const Command> commands);

// Its options: --help alone.
std::vector<OptionInfo> describeCommandOptions();

}  // namespace tessary
