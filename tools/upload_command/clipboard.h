#pragma once

// --copy: the URL put on the clipboard with the clipboard command of the session (wl-copy on
// Wayland, xclip otherwise), bounded in time and cancelled by a signal. Used from one thread.

#include <string>
#include <string_view>

namespace tessary {

class InterruptSignals;  // upload_command/interrupt_signals.h

struct CopyOutcome {
  bool copied = false;
  std::string sentence;  // for standard error; "" when a signal stopped the copy
};

// True on a Wayland session (WAYLAND_DISPLAY set and not empty), whose clipboard commands are
// wl-copy and wl-paste; xclip otherwise, and on Wayland when those are missing.
bool onWaylandSession();

// What a clipboard command said on standard error, for the sentence of a failed copy: its lines
// trimmed and joined with "; ", at most 200 bytes, escaped for a terminal.
std::string clipboardComplaint(std::string_view errors);

// Puts `text` on the clipboard with the first clipboard command installed, waiting 5 seconds at
// most (and less when a signal arrives, which `signals` then holds).
CopyOutcome copyToClipboard(const std::string& text, InterruptSignals& signals);

}  // namespace tessary
