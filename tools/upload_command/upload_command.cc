#include "upload_command/upload_command.h"

#include <fcntl.h>
#include <poll.h>
#include <string.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string_view>

#include "base/ascii_case.h"
#include "base/file_text.h"
#include "base/terminal_text.h"
#include "base/unique_fd.h"
#include "base/utf8.h"
#include "base/version.h"
#include "client/child_process.h"
#include "client/upload_job.h"
#include "destinations/destination_store.h"
#include "history/file_digest.h"
#include "history/resume_store.h"
#include "protocol/messages.h"
#include "protocol/script_declaration.h"
#include "sxcu/sxcu_conversion.h"
#include "upload_command/desktop_notification.h"
#include "upload_command/destination_command.h"
#include "upload_command/history_command.h"
#include "upload_command/interrupt_signals.h"
#include "upload_command/media_types.h"
#include "upload_command/progress_display.h"
#include "upload_command/temporary_text_file.h"
#include "upload_command/trace_display.h"

namespace tessary {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view kDefaultCaptureType = "file";
constexpr std::string_view kStandardInputName = "-";
constexpr std::string_view kStandardInputScreenshotName = "screenshot.png";
constexpr std::string_view kStandardInputSource = "from standard input";  // follows "the screenshot"
constexpr std::string_view kPngSignature = "\x89PNG\r\n\x1a\n";
// A screenshot is read in pieces of this size: a multiple of three bytes, so that no byte waits
// for the next piece as they are encoded, and large enough that a large image takes few.
constexpr std::size_t kScreenshotPieceBytes = 3 << 20;
// How much of a SCRIPT.js is looked at for signs that it is no script.
constexpr std::size_t kScriptHeadBytes = 4096;
// How often the bar's elapsed time is redrawn while no line arrives.
constexpr int kTickMilliseconds = 200;
// The name a text run's file reaches the service with, unless --name gives one: the temporary
// file's own name stays on this machine.
constexpr std::string_view kTextFileName = "text.txt";
// How long a clipboard command may take before it is killed. Both hand the text to a process of
// their own and end at once, so a longer wait means one that hangs (an X server that does not
// answer).
constexpr std::chrono::seconds kClipboardWait{5};
// How much of a clipboard command's standard error is kept for the sentence that says why it failed.
constexpr std::size_t kClipboardErrorBytes = 4096;
constexpr std::size_t kClipboardErrorShown = 200;
// How long --notify waits for the session bus and the notification service together.
constexpr std::chrono::seconds kNotificationWait{2};

const char kHelp[] = "usage: tessary-upload [options] SCRIPT.js FILE\n"
                     "       tessary-upload [options] --screenshot PNG SCRIPT.js\n"
                     "       tessary-upload [options] --sxcu CONFIG.sxcu (FILE | --screenshot PNG | --text TEXT)\n"
                     "       tessary-upload --sxcu CONFIG.sxcu --print-script\n"
                     "       tessary-upload describe SCRIPT.js|CONFIG.sxcu\n"
                     "       tessary-upload [options] [--to NAME] (FILE | --screenshot PNG | --text TEXT)\n"
                     "       tessary-upload destination add|list|show|remove|default ... (see destination --help)\n"
                     "       tessary-upload history [options] | --forget ID (see history --help)\n"
                     "       tessary-upload delete ID|URL [options] (see delete --help)\n"
                     "\n"
                     "Runs the upload script SCRIPT.js through the upload worker, as a host application would, to\n"
                     "upload FILE (its uploadFile function is called) or, with --screenshot, the image PNG (its\n"
                     "uploadImage function, or uploadFile with a temporary copy of the image).\n"
                     "\n"
                     "While the run goes on, the script's console lines are printed on standard error as they are\n"
                     "logged, and progress is drawn there: on a terminal a bar with the bytes sent, the rate and the\n"
                     "time left, otherwise a line whenever the whole percent the worker reports has risen (it\n"
                     "reports at most ten times a second, so a quick upload shows few lines, and the last at\n"
                     "100%). Then the uploaded item's URL alone goes to standard output (and the thumbnail and\n"
                     "deletion links the script reported to standard error); on a\n"
                     "failure, the kind of error and its message go to standard error instead, a script error\n"
                     "with its place (SCRIPT.js:LINE:COLUMN).\n"
                     "\n"
                     "options:\n"
                     "  --screenshot PNG     make a screenshot run: PNG is sent base64-encoded as imageBase64,\n"
                     "                       with its file name as fileName; no FILE is given. PNG - reads the\n"
                     "                       image from standard input (its name: screenshot.png); what does not\n"
                     "                       start as a PNG is refused on its first bytes\n"
                     "  --name NAME          the file name the script receives (default: FILE's own name; for a\n"
                     "                       screenshot, PNG's; for a text run, text.txt)\n"
                     "  --mime TYPE          the content type the script receives (default: from the file name\n"
                     "                       (--name, else FILE's), application/octet-stream when unknown)\n"
                     "  --text TEXT          text that accompanies the file (default: none)\n"
                     "  --capture-type TYPE  how the file was captured (default: file)\n"
                     "  --sxcu CONFIG        run the custom uploader file CONFIG (.sxcu) in place of SCRIPT.js; with\n"
                     "                       --text and no FILE, the text is uploaded as a file named text.txt\n"
                     "                       (or --name), written to a temporary file that is removed afterwards\n"
                     "  --print-script       with --sxcu: print the upload script made from CONFIG and upload nothing\n"
                     "  --to NAME            run the named destination NAME in place of SCRIPT.js (see destination\n"
                     "                       --help); without SCRIPT.js, --sxcu or --to, the default destination\n"
                     "                       runs, with its kept settings and secrets; --settings and --set win\n"
                     "                       over them\n"
                     "  --worker PATH        the worker to run (default: tessary-upload-worker beside this command,\n"
                     "                       else on PATH)\n"
                     "  --set NAME=VALUE     a setting the script reads as settings.NAME; repeat it for more\n"
                     "  --settings FILE      settings from FILE, a JSON object of strings; --set wins over it.\n"
                     "                       Keep secrets in a file: other users can see a command's arguments\n"
                     "  -v, --verbose        print every step of the run on standard error as it happens: each\n"
                     "                       request with its answer's status, size and time, redirects, exceptions\n"
                     "                       with their place, what the script answered when it was not a URL\n"
                     "  --copy               also put the URL on the clipboard, with wl-copy on Wayland\n"
                     "                       (WAYLAND_DISPLAY set) and xclip otherwise; one that has not\n"
                     "                       finished after 5 seconds is killed\n"
                     "  --notify             also post a desktop notification of the outcome: the URL (and whether\n"
                     "                       it was copied), or the reason of a failure. Without a notification\n"
                     "                       service on the session bus, or when it does not answer within 2\n"
                     "                       seconds, one line on standard error says so; the exit status stays\n"
                     "                       the upload's. It is the default for a destination added with\n"
                     "                       --notify, and for every run with {\"notify\": true} in\n"
                     "                       $XDG_CONFIG_HOME/tessary-upload/config.json\n"
                     "  --no-notify          no notification on this run, whatever the defaults say\n"
                     "  --no-history         do not write this upload to the history; every upload that answered\n"
                     "                       is written there otherwise, unless {\"history\": false} is in\n"
                     "                       config.json (see history --help)\n"
                     "  --json               pass the worker's output lines (trace lines included) through\n"
                     "                       unchanged to standard output, and draw nothing\n"
                     "  --version            print the version\n"
                     "  -h, --help           show this text\n"
                     "\n"
                     "--mime, --text and --capture-type describe FILE, so they do not go with --screenshot.\n"
                     "An answer that does not look like a URL (http:// or https:// at its start, no white space or\n"
                     "control character) is still printed, with a warning, and --copy does not copy it (exit\n"
                     "status 3). Whatever a script or a server chose is printed on a terminal with its control\n"
                     "characters escaped (\\u001b); a pipe gets it byte for byte.\n"
                     "\n"
                     "describe prints what SCRIPT.js declares at its top (its destination and settings, see\n"
                     "docs/scripting.md) as one JSON document for hosts that draw a form: {\"destination\": NAME\n"
                     "or null, \"settings\": [{\"name\", \"required\", \"secret\", \"description\", \"default\"}]};\n"
                     "for a name ending in .sxcu (in any letter case), the file's Name and no settings; a shipped\n"
                     "destination's name (s3) describes the shipped one. A SCRIPT.js ending in .sxcu runs as --sxcu.\n"
                     "A run of a script that declares\n"
                     "required settings is refused, naming them, when one is not given or empty; the worker gives\n"
                     "the script the declared default of a setting that is not given.\n"
                     "\n"
                     "SIGINT, SIGTERM and SIGHUP cancel the upload: the worker is ended, the temporary file of a\n"
                     "text run is removed, and the command then ends by the same signal (status 130, 143, 129).\n"
                     "A script that can resume an upload (tus.js) has what it needs kept in\n"
                     "$XDG_STATE_HOME/tessary-upload/resume/ (~/.local/state/...), so that the next run of the\n"
                     "same FILE, unchanged, through the same script or destination sends only the rest (it says\n"
                     "\"resuming at 130.9 MiB of 286.1 MiB\", and a cancelled or failed run that can be resumed\n"
                     "says so); it is removed once the upload succeeds, and by any later run once its file is gone\n"
                     "or changed, or it is a week old.\n"
                     "\n"
                     "exit status: 0 when the script answered, 1 on any failure, 2 on a usage error, a settings\n"
                     "FILE that is not a JSON object of strings (the line names the place or the key), a CONFIG\n"
                     "that cannot be converted, a malformed declaration (the line names its line) or a required\n"
                     "setting not given, 3 when the script answered but --copy could not put the URL on the\n"
                     "clipboard, or the answer is no URL (it is printed all the same, and why it was not\n"
                     "copied), 4 when there was\n"
                     "nothing to upload: --screenshot read an empty image (a capture tool gives nothing when\n"
                     "the capture is cancelled), which one line says and no notification reports.\n";

// The last failure's line, as printError wrote it or, with --json, would have: the reason a failed
// run's notification gives. The command runs on one thread.
std::string& lastErrorLine() {
  static std::string line;
  return line;
}

// Every line of the command's own on standard error goes through here, safe for a terminal.
void printError(const std::string& message) {
  lastErrorLine() = message;
  std::fprintf(stderr, "tessary-upload: %s\n", terminalSafeTextOn(STDERR_FILENO, message).c_str());
}

// A line for the person that is no failure, so that the notification still tells the failure.
void printNote(const std::string& message) { std::fprintf(stderr, "tessary-upload: %s\n", message.c_str()); }

// What a script or a server chose, made safe for standard error when that is a terminal.
std::string forStandardError(std::string_view text, bool toTerminal) {
  return toTerminal ? terminalSafeText(text) : std::string(text);
}

// Reads a screenshot to its end in pieces of kScreenshotPieceBytes, for encodeWorkerInputWithImage,
// and refuses it as soon as its first bytes differ from the PNG signature, so that a writer of
// something else is never read to its end. On a refusal, a Status with the whole sentence. No
// pieces when there was nothing to read: a capture that was cancelled.
Result<std::vector<std::string>> readPng(int fd, const std::string& source) {
  std::vector<std::string> pieces;
  std::size_t filled = 0;  // of the last piece
  std::size_t total = 0;
  for (;;) {
    if (pieces.empty() || filled == kScreenshotPieceBytes) {
      pieces.emplace_back(kScreenshotPieceBytes, '\0');
      filled = 0;
    }
    const ssize_t got = ::read(fd, pieces.back().data() + filled, kScreenshotPieceBytes - filled);
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) return Status::ioError("cannot read the screenshot " + source + ": " + std::strerror(errno));
    filled += static_cast<std::size_t>(got);
    total += static_cast<std::size_t>(got);
    const std::string_view start = std::string_view(pieces.front()).substr(0, std::min(total, kPngSignature.size()));
    if (got == 0 && total == 0) return std::vector<std::string>{};
    if (!kPngSignature.starts_with(start) || (got == 0 && total < kPngSignature.size())) {
      return Status::invalidArgument("the screenshot " + source +
                                     " is not a PNG image: it does not start with the PNG signature");
    }
    if (got == 0) break;
  }
  pieces.back().resize(filled);
  return pieces;
}

// Opens the screenshot PNG names (- is standard input) and reads it with readPng.
Result<std::vector<std::string>> readScreenshot(const std::string& path) {
  if (path == kStandardInputName) return readPng(STDIN_FILENO, std::string(kStandardInputSource));
  std::error_code error;
  if (fs::is_directory(path, error)) {
    return Status::invalidArgument("cannot read the screenshot " + path + ": it is a directory");
  }
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return Status::ioError("cannot read the screenshot " + path + ": " + std::strerror(errno));
  auto pieces = readPng(fd, path);
  ::close(fd);
  return pieces;
}

// What a SCRIPT.js holds instead of a script, when that shows in its first bytes: a PNG signature,
// or a NUL byte, which no text editor writes but images and archives hold at once. With `name`, a
// name that says it is a file to upload counts too. None when it may be a script.
std::optional<std::string> notAScript(std::string_view head, std::optional<std::string_view> name) {
  if (head.starts_with(kPngSignature)) return "a PNG image";
  if (head.substr(0, kScriptHeadBytes).find('\0') != std::string_view::npos) return "binary data (it holds a NUL byte)";
  if (!name) return std::nullopt;
  const std::string type = mediaTypeForFileName(fs::path(*name).filename().string());
  if (type == "application/octet-stream") return std::nullopt;
  return "a file to upload (" + type + " by its name)";
}

// The first bytes of a regular file; none for anything else (a FIFO would wait for a writer) or a
// file that cannot be read.
std::string fileHead(const std::string& path) {
  std::error_code error;
  if (!fs::is_regular_file(path, error)) return {};
  std::string head(kScriptHeadBytes, '\0');
  std::ifstream file(path, std::ios::binary);
  file.read(head.data(), static_cast<std::streamsize>(head.size()));
  head.resize(file ? head.size() : static_cast<std::size_t>(std::max<std::streamsize>(file.gcount(), 0)));
  return head;
}

// The usage error of a run given too few or too many arguments, in the words of what is missing.
std::string wrongArgumentCount(const std::vector<std::string>& positional, std::size_t scripts) {
  if (positional.size() > scripts + 1) return "too many arguments: a run uploads one FILE";
  if (!scripts) return "what to upload is missing: give FILE, --screenshot PNG or --text TEXT after --sxcu CONFIG";
  if (positional.empty()) return "the upload script and the file to upload are missing: the order is SCRIPT.js FILE";
  if (auto what = notAScript(fileHead(positional[0]), positional[0])) {
    return "the upload script is missing: " + positional[0] + " is " + *what +
           ", not a script; the order is SCRIPT.js FILE";
  }
  return "the file to upload is missing: the order is SCRIPT.js FILE";
}

// The clipboard commands tried in turn, with their arguments.
struct ClipboardCommand {
  const char* program;
  std::vector<std::string> arguments;
};

struct CopyOutcome {
  bool copied = false;
  std::string sentence;  // for standard error; "" when a signal stopped the copy
};

// What a clipboard command said on standard error, on one line and not too long.
std::string clipboardComplaint(std::string_view errors, bool toTerminal) {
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
  return forStandardError(line, toTerminal);
}

// Puts `text` on the clipboard with the first clipboard command installed, waiting kClipboardWait
// at most (and less when a signal arrives).
CopyOutcome copyToClipboard(const std::string& text, InterruptSignals& signals, bool toTerminal) {
  // wl-copy on a Wayland session, with xclip (through XWayland) when it is missing; xclip elsewhere.
  const char* wayland = std::getenv("WAYLAND_DISPLAY");
  const bool onWayland = wayland && *wayland;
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
    if (const std::string complaint = clipboardComplaint(process.errors(), toTerminal); !complaint.empty()) {
      sentence += ": " + complaint;
    }
    return {false, std::move(sentence)};
  }
  return {false, onWayland ? "the URL could not be copied: neither wl-copy nor xclip is installed"
                           : "the URL could not be copied: xclip is not installed"};
}

// Error kinds in the words a script author reads; a kind of another version is a failed upload.
std::string_view describeFailure(std::string_view kindName) {
  switch (errorKindNamed(kindName).value_or(ErrorKind::runtimeError)) {
    case ErrorKind::syntaxError:
      return "the script failed while it was evaluated";
    case ErrorKind::runtimeError:
      return "the upload failed";
    case ErrorKind::missingFunction:
      return "the script defines neither uploadImage nor uploadFile, so it cannot upload a screenshot";
    case ErrorKind::missingFileFunction:
      return "the script defines no uploadFile function, so it cannot upload a file";
    case ErrorKind::invalidReturnValue:
      return "the script did not answer with a URL: its entry function must return a non-blank string, or a "
             "promise fulfilled with one";
    case ErrorKind::missingDeleteFunction:
      return "the script defines no deleteUpload function, so it cannot delete an upload";
  }
  return "the upload failed";
}

}  // namespace

const char* uploadCommandHelp() { return kHelp; }

std::string uploadCommandVersion() { return "tessary-upload " + std::string(kVersion) + "\n"; }

bool looksLikeUrl(std::string_view answer) {
  const bool scheme = answer.starts_with("http://") || answer.starts_with("https://");
  // terminalSafeText changes exactly the control characters.
  return scheme && answer.find(' ') == std::string_view::npos && terminalSafeText(answer).size() == answer.size() &&
         answer.find('\t') == std::string_view::npos;
}

std::optional<UsageError> addSetting(std::string_view assignment,
                                     std::vector<std::pair<std::string, std::string>>& settings) {
  const std::size_t equals = assignment.find('=');
  if (equals == 0 || equals == std::string_view::npos) return UsageError{"--set takes NAME=VALUE"};
  if (!scriptCanReadSetting(assignment.substr(0, equals))) {
    return UsageError{"--set: " + std::string(kUnreadableSettingPhrase)};
  }
  settings.emplace_back(assignment.substr(0, equals), assignment.substr(equals + 1));
  return std::nullopt;
}

namespace {

// The arguments after the command word describe: one PATH, after "--" when it starts with "-".
ParsedArguments parseDescribeArguments(const std::vector<std::string>& arguments) {
  std::vector<std::string> positional;
  bool optionsEnded = false;
  for (std::size_t i = 1; i < arguments.size(); ++i) {
    const std::string& argument = arguments[i];
    if (optionsEnded || argument.size() < 2 || argument[0] != '-') {
      positional.push_back(argument);
    } else if (argument == "--") {
      optionsEnded = true;
    } else if (argument == "--help" || argument == "-h") {
      return HelpRequested{};
    } else {
      return UsageError{"unknown option " + argument.substr(0, argument.find('=')) + " for describe"};
    }
  }
  if (positional.size() != 1) return UsageError{"describe takes one SCRIPT.js or CONFIG.sxcu"};
  return DescribeOptions{positional[0]};
}

}  // namespace

ParsedArguments parseUploadArguments(const std::vector<std::string>& arguments,
                                     const std::optional<std::string>& defaultDestination) {
  if (!arguments.empty() && arguments[0] == "describe") return parseDescribeArguments(arguments);
  UploadCommandOptions options;
  std::vector<std::string> positional;
  const std::map<std::string_view, std::optional<std::string> UploadCommandOptions::*> valueOptions = {
      {"--screenshot", &UploadCommandOptions::screenshotPath},
      {"--name", &UploadCommandOptions::name},
      {"--mime", &UploadCommandOptions::mimeType},
      {"--text", &UploadCommandOptions::text},
      {"--capture-type", &UploadCommandOptions::captureType},
      {"--worker", &UploadCommandOptions::workerPath},
      {"--settings", &UploadCommandOptions::settingsPath},
      {"--sxcu", &UploadCommandOptions::sxcuPath},
      {"--to", &UploadCommandOptions::destination},
  };
  bool optionsEnded = false;
  for (std::size_t i = 0; i < arguments.size(); ++i) {
    const std::string& argument = arguments[i];
    if (optionsEnded || argument.size() < 2 || argument[0] != '-') {
      positional.push_back(argument);
      continue;
    }
    if (argument == "--") {
      optionsEnded = true;
      continue;
    }
    if (argument == "--help" || argument == "-h") return HelpRequested{};
    if (argument == "--version") return VersionRequested{};
    if (argument == "--json" || argument == "--verbose" || argument == "-v" || argument == "--copy") {
      (argument == "--json" ? options.json : argument == "--copy" ? options.copy : options.verbose) = true;
      continue;
    }
    if (argument == "--notify" || argument == "--no-notify" || argument == "--no-history") {
      (argument == "--notify"      ? options.notify
       : argument == "--no-notify" ? options.noNotify
                                   : options.noHistory) = true;
      continue;
    }
    if (argument == "--print-script") {
      options.printScript = true;
      continue;
    }
    // --option VALUE or --option=VALUE.
    std::string name = argument;
    std::optional<std::string> value;
    if (auto equals = argument.find('='); equals != std::string::npos) {
      name = argument.substr(0, equals);
      value = argument.substr(equals + 1);
    }
    auto found = valueOptions.find(name);
    if (found == valueOptions.end() && name != "--set") return UsageError{"unknown option " + name};
    if (!value) {
      if (i + 1 >= arguments.size()) return UsageError{name + " needs a value"};
      value = arguments[++i];
    }
    if (name == "--set") {
      if (auto error = addSetting(*value, options.settings)) return *error;
      continue;
    }
    options.*(found->second) = *value;
  }

  if (options.destination && (options.sxcuPath || options.printScript)) {
    return UsageError{"--to NAME names what to run, so --sxcu and --print-script do not go with it"};
  }
  // With a default destination, nothing given is a missing file, not a missing script.
  if (!options.destination && !options.sxcuPath && !options.printScript && defaultDestination && positional.empty() &&
      !options.screenshotPath && !options.text) {
    return UsageError{"the file to upload is missing: give FILE, --screenshot PNG or --text TEXT for the default "
                      "destination " +
                      *defaultDestination};
  }
  // Without SCRIPT.js, --sxcu or --to, what is given alone goes to the default destination.
  if (!options.destination && !options.sxcuPath && defaultDestination &&
      positional.size() == (options.screenshotPath || options.text ? 0 : 1)) {
    options.destination = defaultDestination;
  }
  if (options.destination) {
    if (options.screenshotPath && (options.mimeType || options.text || options.captureType)) {
      return UsageError{"--mime, --text and --capture-type describe a FILE and do not go with --screenshot"};
    }
    if (positional.size() > 1 || (positional.size() == 1 && options.screenshotPath)) {
      return UsageError{"too many arguments: a destination takes FILE, --screenshot PNG or --text TEXT"};
    }
    if (positional.empty() && !options.screenshotPath && !options.text) {
      return UsageError{"what to upload is missing: give FILE, --screenshot PNG or --text TEXT"};
    }
    if (!positional.empty()) options.filePath = positional[0];
    return options;
  }

  // --sxcu CONFIG takes the place of SCRIPT.js.
  const std::size_t scripts = options.sxcuPath ? 0 : 1;
  if (options.printScript && !options.sxcuPath) return UsageError{"--print-script goes with --sxcu"};
  if (options.screenshotPath) {
    if (options.mimeType || options.text || options.captureType) {
      return UsageError{"--mime, --text and --capture-type describe a FILE and do not go with --screenshot"};
    }
    if (positional.size() > scripts) {
      return UsageError{scripts
                            ? "a screenshot run takes no FILE: --screenshot PNG names the image, SCRIPT.js comes alone"
                            : "a screenshot run takes no FILE: --screenshot PNG names the image"};
    }
    if (positional.size() < scripts) {
      return UsageError{"the upload script is missing: a screenshot run is --screenshot PNG SCRIPT.js"};
    }
  } else if (options.sxcuPath && (options.printScript || (options.text && positional.empty()))) {
    if (!positional.empty()) return UsageError{"too many arguments"};
  } else if (positional.size() != scripts + 1) {
    return UsageError{wrongArgumentCount(positional, scripts)};
  }
  if (scripts == 1) (isSxcuFileName(positional[0]) ? options.sxcuPath.emplace() : options.scriptPath) = positional[0];
  if (positional.size() == scripts + 1) options.filePath = positional[scripts];
  return options;
}

namespace {

// The sentence and the status of a run that a signal stopped (`what` says what it stopped); the
// signal ends the process afterwards.
int interrupted(int signal, std::string_view what = "the upload was cancelled") {
  const char* name = sigabbrev_np(signal);
  printError("interrupted by " + (name ? "SIG" + std::string(name) : "signal " + std::to_string(signal)) + ": " +
             std::string(what));
  return 128 + signal;
}

// An exit status for a step that ends the run before the upload: it has said why on standard error.
struct EarlyExit {
  int status;
};

template <typename T>
using StepResult = std::variant<T, EarlyExit>;

// What the run's messages name: a destination by its name rather than the copy of its source.
std::string runSubject(const UploadCommandOptions& options) {
  if (options.destination) return "destination " + *options.destination;
  return options.sxcuPath ? *options.sxcuPath : options.scriptPath;
}

// The upload script: SCRIPT.js as read, or the script converted from --sxcu CONFIG. With
// --print-script the converted script is printed and the run ends there.
StepResult<std::string> loadScript(const UploadCommandOptions& options) {
  if (options.sxcuPath) {
    auto config = readWholeFile(*options.sxcuPath);
    if (!config.ok()) {
      printError("cannot read " + (options.destination ? runSubject(options) : "the config " + *options.sxcuPath) +
                 ": " + config.status().message());
      return EarlyExit{kExitFailure};
    }
    auto converted = scriptFromSxcu(*config);
    if (!converted.ok()) {
      printError("cannot convert " + runSubject(options) + ": " + converted.status().message());
      return EarlyExit{kExitUsage};
    }
    std::string script = std::move(converted).value();
    if (options.printScript) {
      std::fwrite(script.data(), 1, script.size(), stdout);
      return EarlyExit{std::fflush(stdout) == 0 ? kExitSuccess : kExitFailure};
    }
    return script;
  }
  auto script = readWholeFile(options.scriptPath);
  if (!script.ok()) {
    printError("cannot read " + (options.destination ? runSubject(options) : "the script " + options.scriptPath) +
               ": " + script.status().message());
    return EarlyExit{kExitFailure};
  }
  if (auto what = notAScript(*script, std::nullopt)) {
    printError(runSubject(options) + " is " + *what + ", not an upload script: the order is " +
               (options.screenshotPath ? "--screenshot PNG SCRIPT.js" : "SCRIPT.js FILE") +
               " (see tessary-upload --help)");
    return EarlyExit{kExitUsage};
  }
  return std::move(script).value();
}

// The script's declaration, refused with its line when malformed. A converted .sxcu declares none.
StepResult<ScriptDeclaration> readDeclaration(const std::string& script, const UploadCommandOptions& options) {
  auto declaration = readScriptDeclaration(script);
  if (!declaration.ok()) {
    printError("the settings declaration of " + runSubject(options) +
               " is malformed: " + forStandardError(declaration.status().message(), isatty(STDERR_FILENO) == 1));
    return EarlyExit{kExitUsage};
  }
  return std::move(declaration).value();
}

// The file of a file or text run as the worker is told of it: checked to be a readable regular
// file, its path resolved, its name and type from the options or the path.
StepResult<WorkerFileInfo> describeFile(const UploadCommandOptions& options, bool textRun) {
  const std::string& path = *options.filePath;
  std::error_code error;
  auto status = fs::status(path, error);
  if (error || !fs::is_regular_file(status)) {
    printError("cannot upload " + path + ": " + (error ? error.message() : std::string("it is not a regular file")));
    return EarlyExit{kExitFailure};
  }
  auto size = fs::file_size(path, error);
  if (error || access(path.c_str(), R_OK) != 0) {
    printError("cannot read " + path + ": " + (error ? error.message() : std::string(std::strerror(errno))));
    return EarlyExit{kExitFailure};
  }
  // The file the kernel opens for the path as given: `link/../x` is x beside the link's target,
  // which no rewriting of the text can know.
  fs::path opened = fs::canonical(path, error);
  if (error) {
    printError("cannot upload " + path + ": " + error.message());
    return EarlyExit{kExitFailure};
  }
  WorkerFileInfo file;
  file.path = opened.string();
  file.fileName = options.name.value_or(textRun ? std::string(kTextFileName) : fs::path(path).filename().string());
  file.mimeType = options.mimeType.value_or(mediaTypeForFileName(file.fileName));
  file.size = static_cast<std::int64_t>(size);
  file.captureType = options.captureType.value_or(std::string(kDefaultCaptureType));
  file.text = options.text;
  return file;
}

// A file whose path is not UTF-8, which the input's JSON cannot carry, opened for the worker to
// inherit: `file.path` becomes the name of the descriptor, which the worker opens as the same file.
Result<UniqueFd> openForWorker(WorkerFileInfo& file) {
  UniqueFd opened(::open(file.path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK));
  // Above the standard streams, which the worker receives as its own.
  if (opened.valid() && opened.get() < 3) opened = UniqueFd(::fcntl(opened.get(), F_DUPFD_CLOEXEC, 3));
  if (!opened.valid()) return Status::ioError(std::strerror(errno));
  file.path = "/proc/self/fd/" + std::to_string(opened.get());
  return opened;
}

// A destination's settings, those of --settings FILE.json over them and every --set NAME=VALUE
// over both; none without any.
StepResult<std::optional<std::map<std::string, std::string>>> readSettings(const UploadCommandOptions& options) {
  if (!options.settingsPath && options.settings.empty() && options.destinationSettings.empty()) return std::nullopt;
  std::map<std::string, std::string> settings;
  for (const auto& [name, value] : options.destinationSettings) settings[name] = value;
  if (options.settingsPath) {
    auto document = readWholeFile(*options.settingsPath);
    if (!document.ok()) {
      printError("cannot read the settings " + *options.settingsPath + ": " + document.status().message());
      return EarlyExit{kExitFailure};
    }
    auto read = decodeSettings(*document);
    if (!read.ok()) {
      printError("the settings " + *options.settingsPath + " are " + read.status().message());
      return EarlyExit{kExitUsage};
    }
    for (auto& [name, value] : *read) {
      if (!scriptCanReadSetting(name)) {
        printError("the settings " + *options.settingsPath + " are refused: " + std::string(kUnreadableSettingPhrase));
        return EarlyExit{kExitUsage};
      }
      settings[name] = std::move(value);
    }
  }
  for (const auto& [name, value] : options.settings) {
    settings[name] = value;
  }
  return settings;
}

// Where a file run keeps what its script asks to resume the upload with, and the upload it is kept
// under.
struct ResumeKeeping {
  ResumeStore store;
  ResumableUpload upload;
  // What an interrupted run of the same upload kept, given back to the script.
  std::optional<std::map<std::string, std::string>> given;
  // Whether a record is kept for the next run: the one given, or one this run wrote.
  bool kept = false;
};

// None for a text run, whose file is made for the run, and when the state directory is unknown.
// Every run that finds the state directory removes the records that can no longer be resumed.
std::optional<ResumeKeeping> resumeKeepingFor(const UploadCommandOptions& options, const WorkerFileInfo* file) {
  auto directory = stateDirectory();
  if (!directory.ok()) return std::nullopt;
  ResumeStore store(*directory);
  store.removeStale();
  if (file == nullptr) return std::nullopt;
  std::string destination;
  if (options.destination) {
    destination = "destination " + *options.destination;
  } else {
    const bool sxcu = options.sxcuPath.has_value();
    std::error_code error;
    const fs::path script = fs::canonical(sxcu ? *options.sxcuPath : options.scriptPath, error);
    if (error) return std::nullopt;
    destination = (sxcu ? "sxcu " : "script ") + script.string();
  }
  auto upload = resumableUpload(std::move(destination), file->path);
  if (!upload.ok()) return std::nullopt;
  auto given = store.load(*upload);
  if (!given.ok()) {
    printError("warning: the upload is neither resumed nor kept for resuming: " + given.status().message());
    return std::nullopt;
  }
  const bool kept = given->has_value();
  return ResumeKeeping{std::move(store), std::move(upload).value(), std::move(given).value(), kept};
}

// Says, once, where a resumed upload goes on: the first byte of its first upload of the file.
std::function<void(const TraceEvent&)> sayingWhereItResumes(std::function<void(const TraceEvent&)> next,
                                                            ProgressDisplay& display, std::int64_t fileSize) {
  return [next = std::move(next), &display, fileSize, said = false](const TraceEvent& event) mutable {
    if (!said && event.event == kTraceRequest && event.upload) {
      said = true;
      if (event.offset.value_or(0) > 0) {
        display.interrupt();
        printNote("resuming at " + ProgressDisplay::sizeText(static_cast<double>(*event.offset)) + " of " +
                  ProgressDisplay::sizeText(static_cast<double>(fileSize)));
      }
    }
    if (next) next(event);
  };
}

// The job's callbacks: with --json every line as it comes on standard output, else the bar and the
// trace on standard error.
UploadOptions uploadOptionsFor(const UploadCommandOptions& options, ProgressDisplay& display, TraceDisplay& trace) {
  UploadOptions upload;
  upload.workerPath = options.workerPath.value_or("");
  if (options.json) {
    upload.onLine = [](std::string_view chosen) {
      // JSON already escapes the C0 controls; a terminal is kept from the rest too.
      const std::string line = terminalSafeTextOn(STDOUT_FILENO, chosen);
      std::fwrite(line.data(), 1, line.size(), stdout);
      std::fputc('\n', stdout);
      std::fflush(stdout);
    };
  } else {
    upload.onProgress = [&display](double fraction) { display.update(fraction); };
    upload.onTrace = [&display, &trace](const TraceEvent& event) {
      trace.show(event);
      display.setTotalBytes(trace.uploadBytes());
    };
  }
  return upload;
}

// Polls the job to its end, so that the bar's elapsed time is redrawn while no line arrives and a
// signal cancels the job.
void pollUntilFinished(UploadJob& job, ProgressDisplay& display, InterruptSignals& signals) {
  pollfd ready[] = {{job.descriptor(), POLLIN, 0}, {signals.descriptor(), POLLIN, 0}};
  while (!job.poll()) {
    if (::poll(ready, 2, kTickMilliseconds) == 0) display.tick();
    if (signals.take()) job.cancel();
  }
  display.finish();
}

// The URL a run answered with and what became of its copy, for --notify.
struct AnsweredUrl {
  std::string url;
  std::optional<CopyOutcome> copy;  // with --copy
};

// The script's console lines that the trace has not shown already (a worker without the trace
// shows none), on standard error.
void printConsoleLinesNotShown(const WorkerOutput& output, const TraceDisplay& trace, bool errorsToTerminal) {
  for (std::size_t i = trace.consoleLinesShown(); i < output.logs.size(); ++i) {
    std::string text = "console: " + forStandardError(output.logs[i], errorsToTerminal) + "\n";
    std::fwrite(text.data(), 1, text.size(), stderr);
  }
}

// Reports the worker's answer: the URL on standard output (and on the clipboard with --copy), or
// the failure in words on standard error; with --json the lines have said it all already.
int reportOutput(const WorkerOutput& output, const UploadCommandOptions& options, const TraceDisplay& trace,
                 InterruptSignals& signals, bool errorsToTerminal, std::optional<AnsweredUrl>& answered) {
  if (!options.json) printConsoleLinesNotShown(output, trace, errorsToTerminal);
  if (output.url && !output.errorKind) {
    answered = AnsweredUrl{*output.url, std::nullopt};
    if (!options.json) {
      const bool urlLike = looksLikeUrl(*output.url);
      if (!urlLike) {
        printError("warning: the answer does not look like a URL (http:// or https:// at its start, no white "
                   "space or control character), but the script gave it");
      }
      // The answer as the server chose it, to a pipe; a terminal gets its control characters escaped.
      const std::string shown = terminalSafeTextOn(STDOUT_FILENO, *output.url) + "\n";
      std::fwrite(shown.data(), 1, shown.size(), stdout);
      std::fflush(stdout);
      // The links a script reported beside the URL, for the person; the history keeps them too.
      for (const auto& [label, link] :
           {std::pair{"Thumbnail URL: ", &output.thumbnailURL}, std::pair{"Deletion URL: ", &output.deletionURL}}) {
        if (!*link) continue;
        const std::string text = label + forStandardError(**link, errorsToTerminal) + "\n";
        std::fwrite(text.data(), 1, text.size(), stderr);
      }
      if (options.copy && !signals.received() && !urlLike) {
        // What is pasted may be run: only a URL goes onto the clipboard.
        answered->copy = CopyOutcome{false, "the answer was not copied: it does not look like a URL"};
        printError(answered->copy->sentence);
        return kExitNotCopied;
      }
      if (options.copy && !signals.received()) {
        const CopyOutcome copy = copyToClipboard(*output.url, signals, errorsToTerminal);
        if (signals.received()) return interrupted(*signals.received(), "the URL was not copied");
        printError(copy.sentence);
        answered->copy = copy;
        if (!copy.copied) return kExitNotCopied;
      }
    }
    return kExitSuccess;
  }
  std::string kind = output.errorKind.value_or("unknown");
  std::string message = "error (" + kind + "): " + std::string(describeFailure(kind));
  if (output.errorMessage) {
    message += ": " + forStandardError(trace.withExceptionPlace(*output.errorMessage), errorsToTerminal);
  }
  if (errorKindNamed(kind) == ErrorKind::invalidReturnValue && trace.returned()) {
    message += "; it answered " + forStandardError(*trace.returned(), errorsToTerminal);
  }
  if (options.json) {
    lastErrorLine() = std::move(message);
  } else {
    printError(message);
  }
  return kExitFailure;
}

// What a run needs before its input is made: the script, and its settings checked against what it
// declares.
struct PreparedScript {
  std::string script;
  std::optional<std::map<std::string, std::string>> settings;
  // The values of the settings the script declares secret, which the history never holds.
  std::vector<std::string> secretValues;
};

StepResult<PreparedScript> prepareScript(const UploadCommandOptions& options) {
  StepResult<std::string> script = loadScript(options);
  if (auto* exit = std::get_if<EarlyExit>(&script)) return *exit;
  StepResult<ScriptDeclaration> declaration = readDeclaration(std::get<std::string>(script), options);
  if (auto* exit = std::get_if<EarlyExit>(&declaration)) return *exit;
  auto settings = readSettings(options);
  if (auto* exit = std::get_if<EarlyExit>(&settings)) return *exit;
  const ScriptDeclaration& declared = std::get<ScriptDeclaration>(declaration);
  const std::vector<std::string> missing = missingRequiredSettings(declared, std::get<0>(settings));
  if (!missing.empty()) {
    std::string names;
    for (const std::string& name : missing) names += (names.empty() ? "" : ", ") + name;
    printError(runSubject(options) + " needs settings that were not given: " + names +
               (options.destination
                    ? " (give them with --set NAME=VALUE or --settings FILE, or add the destination again)"
                    : " (give them with --set NAME=VALUE or --settings FILE)"));
    return EarlyExit{kExitUsage};
  }
  PreparedScript prepared{std::get<std::string>(std::move(script)), std::get<0>(std::move(settings)), {}};
  for (const DeclaredSetting& setting : declared.settings) {
    if (!setting.secret || !prepared.settings) continue;
    if (auto value = prepared.settings->find(setting.name); value != prepared.settings->end()) {
      prepared.secretValues.push_back(value->second);
    }
  }
  return prepared;
}

int runUntilInterrupted(const UploadCommandOptions& givenOptions, InterruptSignals& signals,
                        std::optional<AnsweredUrl>& answered) {
  UploadCommandOptions options = givenOptions;
  StepResult<PreparedScript> prepared = prepareScript(options);
  if (auto* exit = std::get_if<EarlyExit>(&prepared)) return exit->status;
  PreparedScript& script = std::get<PreparedScript>(prepared);

  const bool textRun = !options.filePath && !options.screenshotPath;
  // From before the text's file exists: no signal may leave it behind.
  if (textRun) signals.watch();
  std::optional<TemporaryTextFile> textFile;
  if (textRun) {
    auto created = TemporaryTextFile::create(*options.text);
    if (!created.ok()) {
      printError("cannot write the text to a temporary file: " + created.status().message());
      return kExitFailure;
    }
    textFile.emplace(std::move(created).value());
    options.filePath = textFile->path().string();
    options.captureType = options.captureType.value_or("text");
  }

  WorkerInput input;
  input.script = std::move(script.script);
  // What the history keeps of the uploaded bytes: a file is hashed on a thread of its own while the
  // worker uploads it.
  UploadedBytes uploaded;
  std::optional<FileDigest> fileDigest;
  // The screenshot's bytes, encoded into the input's document only when the job starts.
  std::vector<std::string> imagePieces;
  if (options.screenshotPath) {
    // The screenshot itself is read once the worker has started (below).
    const bool fromStandardInput = *options.screenshotPath == kStandardInputName;
    input.fileName = options.name.value_or(fromStandardInput ? std::string(kStandardInputScreenshotName)
                                                             : fs::path(*options.screenshotPath).filename().string());
    uploaded.fileName = input.fileName;
  } else {
    StepResult<WorkerFileInfo> file = describeFile(options, textRun);
    if (auto* exit = std::get_if<EarlyExit>(&file)) return exit->status;
    input.file = std::get<WorkerFileInfo>(std::move(file));
    uploaded.fileName = input.file->fileName;
    uploaded.size = input.file->size;
  }

  input.settings = std::move(script.settings);

  // What an interrupted run of the same upload kept, given back to the script.
  std::optional<ResumeKeeping> resumeKeeping =
      resumeKeepingFor(options, input.file && !textRun ? &*input.file : nullptr);
  if (resumeKeeping) input.resume = resumeKeeping->given;

  // The trace is always asked for: console lines live, the places of errors, -v.
  input.trace = true;

  auto start = std::chrono::steady_clock::now();
  const bool errorsToTerminal = isatty(STDERR_FILENO) == 1;
  ProgressDisplay display(stderr, !options.json && errorsToTerminal, start);
  const std::string scriptName = options.sxcuPath ? *options.sxcuPath : options.scriptPath;
  TraceDisplay trace(stderr, errorsToTerminal, options.verbose, scriptName, [&display] { display.interrupt(); });
  UploadOptions upload = uploadOptionsFor(options, display, trace);
  if (resumeKeeping) {
    // Written at once, so that a run ended by a signal or a crash leaves it.
    upload.onResume = [&resumeKeeping, &display,
                       complained = false](const std::map<std::string, std::string>& resume) mutable {
      Status saved = resumeKeeping->store.save(resumeKeeping->upload, resume);
      if (saved.ok()) resumeKeeping->kept = true;
      if (!saved.ok() && !complained) {
        complained = true;
        display.interrupt();
        printError("warning: a later run cannot resume this upload: " + saved.message());
      }
    };
    if (resumeKeeping->given) {
      upload.onTrace = sayingWhereItResumes(std::move(upload.onTrace), display, input.file->size);
    }
  }

  // Declared before the job, so that it stays open until the worker has ended.
  UniqueFd fileForWorker;
  if (input.file && !isValidUtf8(input.file->path)) {
    auto opened = openForWorker(*input.file);
    if (!opened.ok()) {
      printError("cannot read " + *options.filePath + ": " + opened.status().message());
      return kExitFailure;
    }
    fileForWorker = std::move(opened).value();
    upload.inheritedDescriptors.push_back(fileForWorker.get());
  }

  // From before the worker starts: no signal may leave it running.
  signals.watch();
  if (signals.take()) return interrupted(*signals.received());
  std::unique_ptr<UploadJob> job;
  if (options.screenshotPath) {
    // Started ahead of the screenshot, which a capture tool may still be writing, so that the
    // worker makes its engine ready while the image is read and encoded.
    job = UploadJob::prepare(std::move(upload));
    auto image = readScreenshot(*options.screenshotPath);
    if (!image.ok()) {
      printError(image.status().message());
      return kExitFailure;
    }
    // A capture tool gives nothing when the person cancelled it (Esc): no failure, nothing to say
    // beyond that.
    if (image->empty()) {
      printError(*options.screenshotPath == kStandardInputName
                     ? "nothing was read from standard input: there is no screenshot (was the capture cancelled?)"
                     : "nothing was read from the screenshot " + *options.screenshotPath + ": the file is empty");
      return kExitNothingToUpload;
    }
    if (signals.take()) return interrupted(*signals.received());
    imagePieces = std::move(*image);
    for (const std::string& piece : imagePieces) uploaded.size += static_cast<std::int64_t>(piece.size());
    if (!options.noHistory) uploaded.sha256 = sha256Hex(imagePieces);
    job->supplyInputDocument(encodeWorkerInputWithImage(input, std::move(imagePieces)));
  } else {
    job = UploadJob::startPolled(input, std::move(upload));
  }
  // Once the worker is on its way, so that the hash takes nothing from its start.
  if (!options.noHistory && input.file) fileDigest.emplace(input.file->path);
  pollUntilFinished(*job, display, signals);

  const UploadResult& run = job->result();
  // Also a signal that ended the worker first, as Ctrl-C reaches the worker too. A result that came
  // before the signal could stop the worker is reported all the same.
  signals.take();
  const bool resumable = resumeKeeping && resumeKeeping->kept && !run.succeeded();
  if (signals.received() && run.status != UploadStatus::finished) {
    return interrupted(*signals.received(), resumable ? "the upload was cancelled; the same command resumes it"
                                                      : "the upload was cancelled");
  }
  if (run.status != UploadStatus::finished) {
    printError(forStandardError(run.failure, errorsToTerminal));
    if (resumable) printNote("the same command resumes the upload");
    return kExitFailure;
  }
  if (resumeKeeping && run.succeeded()) {
    if (Status forgotten = resumeKeeping->store.forget(resumeKeeping->upload); !forgotten.ok()) {
      printError("warning: " + forgotten.message());
    }
  }
  const int status = reportOutput(*run.output, options, trace, signals, errorsToTerminal, answered);
  if (resumable && status == kExitFailure) printNote("the same command resumes the upload");
  if (answered && !options.noHistory) {
    if (fileDigest) uploaded.sha256 = fileDigest->wait();
    recordUpload(options, *run.output, uploaded, script.secretValues);
  }
  return status;
}

// The notification of a run that ended with `status`: the URL, or the last failure's line.
DesktopNotification notificationOf(int status, const std::optional<AnsweredUrl>& answered) {
  if (!answered) return {"Upload failed", terminalSafeText(lastErrorLine())};
  if (!answered->copy) return {"Uploaded", answered->url};
  if (status == kExitNotCopied) return {"Uploaded, not copied", answered->url + "\n" + answered->copy->sentence};
  return {"Uploaded and copied", answered->url};
}

}  // namespace

int runDescribeCommand(const DescribeOptions& options) {
  const bool toTerminal = isatty(STDERR_FILENO) == 1;
  auto source = resolveDestinationSource(options.path);
  if (!source.ok()) {
    printError(forStandardError(source.status().message(), toTerminal));
    return kExitUsage;
  }
  const std::string path = source->file.string();
  auto text = readWholeFile(path);
  if (!text.ok()) {
    printError("cannot read " + path + ": " + text.status().message());
    return kExitFailure;
  }
  ScriptDeclaration declaration;
  if (isSxcuFileName(path)) {
    auto name = sxcuName(*text);
    if (!name.ok()) {
      printError("cannot read " + path + ": " + forStandardError(name.status().message(), toTerminal));
      return kExitUsage;
    }
    declaration.destination = std::move(name).value();
  } else {
    auto read = readScriptDeclaration(*text);
    if (!read.ok()) {
      printError("the settings declaration of " + path +
                 " is malformed: " + forStandardError(read.status().message(), toTerminal));
      return kExitUsage;
    }
    declaration = std::move(read).value();
  }
  const std::string document = terminalSafeTextOn(STDOUT_FILENO, encodeScriptDeclaration(declaration)) + "\n";
  std::fwrite(document.data(), 1, document.size(), stdout);
  return std::fflush(stdout) == 0 ? kExitSuccess : kExitFailure;
}

namespace {

// The run of a deletion, from its input to the script's settlement.
int deleteUntilInterrupted(const UploadCommandOptions& options, const WorkerDeleteRequest& request,
                           InterruptSignals& signals) {
  StepResult<PreparedScript> prepared = prepareScript(options);
  if (auto* exit = std::get_if<EarlyExit>(&prepared)) return exit->status;
  PreparedScript& script = std::get<PreparedScript>(prepared);
  WorkerInput input;
  input.script = std::move(script.script);
  input.settings = std::move(script.settings);
  input.deleteRequest = request;
  input.trace = true;

  const bool errorsToTerminal = isatty(STDERR_FILENO) == 1;
  ProgressDisplay display(stderr, false, std::chrono::steady_clock::now());
  const std::string scriptName = options.sxcuPath ? *options.sxcuPath : options.scriptPath;
  TraceDisplay trace(stderr, errorsToTerminal, options.verbose, scriptName, [&display] { display.interrupt(); });
  UploadCommandOptions shown = options;
  shown.json = false;
  UploadOptions upload = uploadOptionsFor(shown, display, trace);
  signals.watch();
  if (signals.take()) return interrupted(*signals.received(), "nothing was deleted");
  auto job = UploadJob::startPolled(input, std::move(upload));
  pollUntilFinished(*job, display, signals);
  const UploadResult& run = job->result();
  signals.take();
  if (signals.received() && run.status != UploadStatus::finished) {
    return interrupted(*signals.received(), "the deletion was cancelled");
  }
  if (run.status != UploadStatus::finished) {
    printError(forStandardError(run.failure, errorsToTerminal));
    return kExitFailure;
  }
  const WorkerOutput& output = *run.output;
  printConsoleLinesNotShown(output, trace, errorsToTerminal);
  if (!output.errorKind) return kExitSuccess;
  const std::string& kind = *output.errorKind;
  if (kind == errorKindName(ErrorKind::missingDeleteFunction)) {
    printError(runSubject(options) + " cannot delete: it defines no deleteUpload function");
    return kExitUsage;
  }
  std::string message = "the deletion failed (" + kind + ")";
  if (kind == errorKindName(ErrorKind::syntaxError)) message += ": " + std::string(describeFailure(kind));
  if (output.errorMessage) {
    message += ": " + forStandardError(trace.withExceptionPlace(*output.errorMessage), errorsToTerminal);
  }
  printError(message);
  return kExitFailure;
}

}  // namespace

int runDeletionCommand(const UploadCommandOptions& options, const WorkerDeleteRequest& request) {
  InterruptSignals signals;
  const int status = deleteUntilInterrupted(options, request, signals);
  signals.endByReceivedSignal();
  return status;
}

int runUploadCommand(const UploadCommandOptions& options) {
  InterruptSignals signals;
  std::optional<AnsweredUrl> answered;
  const int status = runUntilInterrupted(options, signals, answered);
  // A cancelled run, or a cancelled capture, tells the one who cancelled it nothing new;
  // --print-script uploads nothing.
  if (options.notify && !signals.received() && !options.printScript && status != kExitNothingToUpload) {
    // Blocked before the bus library starts a thread, so that the thread never takes them.
    signals.watch();
    if (Status shown = postDesktopNotification(notificationOf(status, answered), kNotificationWait); !shown.ok()) {
      printError("the notification was not shown: " + shown.message());
    }
  }
  signals.endByReceivedSignal();
  return status;
}

}  // namespace tessary
