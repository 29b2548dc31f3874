#pragma once

// Reading what `destination add` asks for: a line of standard input, or a setting asked for on the
// terminal, a secret without echo. Used from one thread.

#include <optional>
#include <string>

#include <tessary/protocol/script_declaration.h>

namespace tessary {

// One line of standard input, its line feed dropped; none at its end.
std::optional<std::string> readLine();

// Asks for `setting` on the terminal, without echo for a secret, and reads one line; none at the
// end of input. A signal (Ctrl-C) ends the process by that signal once the terminal is as it was.
std::optional<std::string> ask(const DeclaredSetting& setting);

}  // namespace tessary
