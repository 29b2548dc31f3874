#include "upload_command/clipboard.h"

#include <poll.h>

#include <cctype>
#include <chrono>
#include <cstdlib>
#include <string_view>
#include <vector>

#include <tessary/client/child_process.h>
#include "upload_command/interrupt_signals.h"
#include "upload_command/reporter.h"

namespace tessary {

namespace {

// How long a clipboard command may take before it is killed. Both hand the text to a process of
// their own and end at once, so a longer wait means one that hangs (an X server that does not
// answer).
constexpr std::chrono::seconds kClipboardWait{5};
// How much of a clipboard command's standard error is kept for the sentence that says why it failed.
constexpr std::size_t kClipboardErrorBytes = 4096;
constexpr std::size_t kClipboardErrorShown = 200;

// The clipboard commands tried in turn, with their arguments.
struct ClipboardCommand {
  const char* program;
  std::vector<std::string> arguments;
};

}  // namespace

std::string clipboardComplaint(std::string_view errors) {
  std::string line;
  for (std::size_t start = 0; start < errors.size();) {
    std::size_t end = std::min(errors.find('\n', start), errors.size());
    std::string_view piece = errors.substr(start, end - start);
    while (!piece.empty() && std::isspace(static_cast<unsigned char>(piece.back()))) piece.remove_suffix(1);
    while (!piece.empty() && std::isspace(static_cast<unsigned char>(piece.front()))) piece.remove_prefix(1);
    if (!piece.empty()) line += (line.empty() ? "" : "; ") + std::string(piece);
    start = end + 1;
  }
  if (line.size() > kClipboardErrorShown) line = line.substr(0, kClipboardErrorShown) + "...";
  return forStandardError(line);
}

bool onWaylandSession() {
  const char* wayland = std::getenv("WAYLAND_DISPLAY");
  return wayland && *wayland;
}

CopyOutcome copyToClipboard(const std::string& text, InterruptSignals& signals) {
  // wl-copy on a Wayland session, with xclip (through XWayland) when it is missing; xclip elsewhere.
  const bool onWayland = onWaylandSession();
  std::vector<ClipboardCommand> commands;
  if (onWayland) commands.push_back({"wl-copy", {}});
  commands.push_back({"xclip", {"-selection", "clipboard"}});
  for (const ClipboardCommand& command : commands) {
    ChildProcessOptions options;
    options.arguments = command.arguments;
    options.input = text;
    options.errors = ErrorStream::capture;
    auto started = ChildProcess::start(command.program, std::move(options));
    if (!started.ok()) continue;  // not installed
    ChildProcess& process = **started;
    const auto deadline = std::chrono::steady_clock::now() + kClipboardWait;
    pollfd ready[] = {{process.descriptor(), POLLIN, 0}, {signals.descriptor(), POLLIN, 0}};
    bool late = false;
    while (!process.step()) {
      if (process.errors().size() > kClipboardErrorBytes) process.errors().resize(kClipboardErrorBytes);
      if (signals.take()) return {};  // the command is killed as `started` goes
      const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) {
        late = true;
        break;
      }
      ::poll(ready, 2, static_cast<int>(left.count()));
    }
    if (!late && process.end()->exitCode == 0 && process.end()->signal == 0) {
      return {true, std::string("the URL is on the clipboard (") + command.program + ")"};
    }
    std::string sentence = std::string("the URL could not be copied: ") + command.program + " ";
    sentence += late ? "did not finish within " + std::to_string(kClipboardWait.count()) + " seconds and was killed"
                     : process.end()->description();
    if (const std::string complaint = clipboardComplaint(process.errors()); !complaint.empty()) {
      sentence += ": " + complaint;
    }
    return {false, std::move(sentence)};
  }
  return {false, onWayland ? "the URL could not be copied: neither wl-copy nor xclip is installed"
                           : "the URL could not be copied: xclip is not installed"};
}

}  // namespace tessary
