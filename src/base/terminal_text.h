#pragma once

// Text that a script, a server or a file chose, made safe to write to a terminal. Pure; safe from
// any thread.

#include <string>
#include <string_view>

namespace tessary {

// `text` with every control character but tab written as a JSON-style escape \u00NN (lower-case
// hex): the C0 controls, DEL and the C1 controls (U+0080 to U+009F), so that a line cannot move
// the cursor, set a title or rewrite earlier lines. Everything else, invalid UTF-8 included, is
// kept. Applied to a JSON string, it keeps the string valid JSON of the same value.
std::string terminalSafeText(std::string_view text);

// `text` as it is to be written to `descriptor`: terminalSafeText(text) when the descriptor is a
// terminal, else `text` byte for byte, so that a pipe or a file still gets exactly what was chosen.
std::string terminalSafeTextOn(int descriptor, std::string_view text);

}  // namespace tessary
