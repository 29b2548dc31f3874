#pragma once

// A link drawn as a QR code for a terminal, to be read by a phone's camera.

#include <string>
#include <string_view>

#include <tessary/base/status.h>

namespace tessary {

// `text` as a QR code (error correction level M) in lines of half-block characters, two modules a
// character cell, with a quiet zone of two modules. Dark modules are drawn in black on bright white
// whatever the terminal's colours, so that the code reads the same in light and dark themes; each
// line ends its colours and a line feed. An invalidArgument when the text is too long for a code.
Result<std::string> qrCodeForTerminal(std::string_view text);

}  // namespace tessary
