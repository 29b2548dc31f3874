#include "upload_command/clipboard_source.h"

#include <poll.h>

#include <algorithm>
#include <memory>
#include <utility>

#include <tessary/client/child_process.h>
#include "base/ascii_case.h"
#include "base/terminal_text.h"
#include "upload_command/clipboard.h"
#include "upload_command/interrupt_signals.h"

namespace tessary {

namespace {

// How much of a command's standard error is kept for the sentence that says why it failed.
constexpr std::size_t kErrorBytes = 4096;

// The text types, best first: UTF-8 by its MIME name or its X11 name before the legacy ones.
constexpr std::string_view kTextTypes[] = {"text/plain;charset=utf-8", "UTF8_STRING", "text/plain", "STRING", "TEXT"};
constexpr std::string_view kUriListType = "text/uri-list";
// The most a list of types may hold.
constexpr std::size_t kTypeListBytes = 64 * 1024;

// X11 targets that name no content.
constexpr std::string_view kX11MetaTargets[] = {"TARGETS", "TIMESTAMP", "MULTIPLE", "SAVE_TARGETS", "DELETE"};

// The session's clipboard reader: wl-paste on Wayland, falling back to xclip (through XWayland)
// when it is missing; xclip elsewhere.
class ClipboardCommand {
 public:
  explicit ClipboardCommand(std::chrono::milliseconds wait) : wait_(wait), onWayland_(onWaylandSession()) {}

  struct Run {
    ClipboardState state = ClipboardState::failed;  // holds: `output` is what it printed
    std::string output;
    std::string sentence;
    bool nothingCopied = false;  // it failed because the clipboard holds nothing
  };

  // The list of types, or the content of `type` when it is set.
  Run read(const std::optional<std::string>& type, std::size_t maxBytes, InterruptSignals& signals) {
    std::vector<std::string> programs;
    if (program_.empty()) {
      if (onWayland_) programs.push_back("wl-paste");
      programs.push_back("xclip");
    } else {
      programs.push_back(program_);
    }
    for (const std::string& program : programs) {
      ChildProcessOptions options;
      if (program == "wl-paste") {
        options.arguments =
            type ? std::vector<std::string>{"--no-newline", "--type", *type} : std::vector<std::string>{"--list-types"};
      } else {
        options.arguments = {"-selection", "clipboard", "-t", type ? *type : "TARGETS", "-o"};
      }
      options.errors = ErrorStream::capture;
      auto started = ChildProcess::start(program, std::move(options));
      if (!started.ok()) continue;  // not installed
      program_ = program;
      return finish(**started, maxBytes, signals);
    }
    return {ClipboardState::failed, "",
            onWayland_ ? "the clipboard could not be read: neither wl-paste nor xclip is installed"
                       : "the clipboard could not be read: xclip is not installed",
            false};
  }

  const std::string& program() const { return program_; }

 private:
  Run finish(ChildProcess& process, std::size_t maxBytes, InterruptSignals& signals) {
    const auto deadline = std::chrono::steady_clock::now() + wait_;
    pollfd ready[] = {{process.descriptor(), POLLIN, 0}, {signals.descriptor(), POLLIN, 0}};
    enum class Stop { none, late, tooLarge } stop = Stop::none;
    while (!process.step()) {
      if (process.errors().size() > kErrorBytes) process.errors().resize(kErrorBytes);
      if (signals.take()) return {ClipboardState::interrupted, "", "", false};  // killed as `process` goes
      if (process.output().size() > maxBytes) {
        stop = Stop::tooLarge;
        break;
      }
      const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) {
        stop = Stop::late;
        break;
      }
      ::poll(ready, 2, static_cast<int>(left.count()));
    }
    if (stop == Stop::none && process.output().size() > maxBytes) stop = Stop::tooLarge;
    if (stop == Stop::tooLarge) {
      return {ClipboardState::failed, "",
              "the clipboard holds more than the " + std::to_string(maxBytes) + " bytes that are uploaded from it",
              false};
    }
    if (stop == Stop::none && process.end()->exitCode == 0 && process.end()->signal == 0) {
      return {ClipboardState::holds, std::move(process.output()), "", false};
    }
    const std::string complaint = clipboardComplaint(process.errors());
    // What each says when nothing is copied (xclip: "Error: target TARGETS not available";
    // wl-paste: "No selection"): an empty clipboard, not a failure.
    if (stop == Stop::none &&
        (complaint.find("not available") != std::string::npos || complaint.find("No selection") != std::string::npos)) {
      return {ClipboardState::empty, "", "", true};
    }
    std::string sentence = "the clipboard could not be read: " + program_ + " ";
    sentence +=
        stop == Stop::late ? "did not answer within " + waitText() + " and was killed" : process.end()->description();
    if (!complaint.empty()) sentence += ": " + complaint;
    return {ClipboardState::failed, "", std::move(sentence), false};
  }

  // "10 seconds", or "500 ms" for a wait shorter than two seconds.
  std::string waitText() const {
    return wait_ < std::chrono::seconds(2) ? std::to_string(wait_.count()) + " ms"
                                           : std::to_string(wait_.count() / 1000) + " seconds";
  }

  std::chrono::milliseconds wait_;
  bool onWayland_ = false;
  std::string program_;  // the one that started first, used for every later read
};

bool isImageType(std::string_view type) { return asciiLowered(type).starts_with("image/"); }

// The first text type of kTextTypes that `types` offers, compared without case ("charset=UTF-8").
std::optional<std::string> bestTextType(const std::vector<std::string>& types) {
  for (std::string_view wanted : kTextTypes) {
    for (const std::string& type : types) {
      std::string plain = asciiLowered(type);
      std::erase(plain, ' ');
      if (plain == asciiLowered(wanted)) return type;
    }
  }
  return std::nullopt;
}

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  c = asciiLower(c);
  return c >= 'a' && c <= 'f' ? c - 'a' + 10 : -1;
}

// The local path of one file: URI, percent-decoded; none for another scheme or host, or a path that
// holds a NUL or is not absolute.
std::optional<std::string> localFilePath(std::string_view uri) {
  if (!asciiLowered(uri.substr(0, 5)).starts_with("file:")) return std::nullopt;
  std::string_view rest = uri.substr(5);
  if (rest.starts_with("//")) {
    rest.remove_prefix(2);
    const std::size_t slash = rest.find('/');
    if (slash == std::string_view::npos) return std::nullopt;
    const std::string host = asciiLowered(rest.substr(0, slash));
    if (!host.empty() && host != "localhost") return std::nullopt;
    rest.remove_prefix(slash);
  }
  if (!rest.starts_with('/')) return std::nullopt;
  // A query or fragment has no meaning for a local file, and a '#' in a name is written %23.
  rest = rest.substr(0, rest.find_first_of("?#"));
  std::string path;
  for (std::size_t i = 0; i < rest.size(); ++i) {
    if (rest[i] == '%' && i + 2 < rest.size() && hexValue(rest[i + 1]) >= 0 && hexValue(rest[i + 2]) >= 0) {
      path += static_cast<char>(hexValue(rest[i + 1]) * 16 + hexValue(rest[i + 2]));
      i += 2;
    } else {
      path += rest[i];
    }
  }
  if (path.find('\0') != std::string::npos) return std::nullopt;
  return path;
}

// What is said of a clipboard that holds nothing at all.
constexpr std::string_view kNothingCopied = "nothing is on the clipboard";

ClipboardTypes listTypes(ClipboardCommand& command, InterruptSignals& signals) {
  ClipboardCommand::Run run = command.read(std::nullopt, kTypeListBytes, signals);
  ClipboardTypes listed{
      run.state, {}, run.nothingCopied ? std::string(kNothingCopied) : std::move(run.sentence), command.program()};
  if (run.state != ClipboardState::holds) return listed;
  for (std::size_t start = 0; start < run.output.size();) {
    const std::size_t end = std::min(run.output.find('\n', start), run.output.size());
    std::string type = run.output.substr(start, end - start);
    start = end + 1;
    if (!type.empty() && type.back() == '\r') type.pop_back();
    const bool meta =
        std::find(std::begin(kX11MetaTargets), std::end(kX11MetaTargets), type) != std::end(kX11MetaTargets);
    if (!type.empty() && !meta && std::find(listed.types.begin(), listed.types.end(), type) == listed.types.end()) {
      listed.types.push_back(std::move(type));
    }
  }
  if (listed.types.empty()) {
    listed.state = ClipboardState::empty;
    listed.sentence = kNothingCopied;
  }
  return listed;
}

}  // namespace

std::optional<std::vector<std::string>> localFilePaths(std::string_view uriList) {
  std::vector<std::string> paths;
  for (std::size_t start = 0; start < uriList.size();) {
    const std::size_t end = std::min(uriList.find('\n', start), uriList.size());
    std::string_view line = uriList.substr(start, end - start);
    start = end + 1;
    if (line.ends_with('\r')) line.remove_suffix(1);
    while (!line.empty() && (line.back() == ' ' || line.back() == '\t')) line.remove_suffix(1);
    if (line.empty() || line.starts_with('#')) continue;
    auto path = localFilePath(line);
    if (!path) return std::nullopt;
    paths.push_back(std::move(*path));
  }
  if (paths.empty()) return std::nullopt;
  return paths;
}

ClipboardTypes clipboardTypes(InterruptSignals& signals, std::chrono::milliseconds wait) {
  ClipboardCommand command(wait);
  return listTypes(command, signals);
}

ClipboardReading readClipboard(InterruptSignals& signals, std::size_t maxBytes, std::chrono::milliseconds wait) {
  ClipboardCommand command(wait);
  ClipboardTypes offered = listTypes(command, signals);
  if (offered.state != ClipboardState::holds) return {offered.state, std::nullopt, std::move(offered.sentence)};
  const std::vector<std::string>& types = offered.types;

  // Reads `type`; a clipboard emptied meanwhile is empty too.
  auto readType = [&](const std::string& type, ClipboardContentKind kind) -> ClipboardReading {
    ClipboardCommand::Run run = command.read(type, maxBytes, signals);
    if (run.state != ClipboardState::holds) {
      return {run.state, std::nullopt, run.nothingCopied ? std::string(kNothingCopied) : std::move(run.sentence)};
    }
    return {ClipboardState::holds, ClipboardContent{kind, type, std::move(run.output), {}}, ""};
  };

  auto image = std::find(types.begin(), types.end(), "image/png");
  if (image == types.end()) image = std::find_if(types.begin(), types.end(), isImageType);
  if (image != types.end()) return readType(*image, ClipboardContentKind::image);

  std::optional<ClipboardReading> uriList;
  if (std::find(types.begin(), types.end(), kUriListType) != types.end()) {
    uriList = readType(std::string(kUriListType), ClipboardContentKind::files);
    if (uriList->state != ClipboardState::holds) return std::move(*uriList);
    if (auto paths = localFilePaths(uriList->content->bytes)) {
      uriList->content->paths = std::move(*paths);
      return std::move(*uriList);
    }
    // Links to elsewhere are a text, the list's own when nothing else is offered.
    uriList->content->kind = ClipboardContentKind::text;
  }
  const std::optional<std::string> textType = bestTextType(types);
  ClipboardReading text = textType  ? readType(*textType, ClipboardContentKind::text)
                          : uriList ? std::move(*uriList)
                                    : ClipboardReading{ClipboardState::empty, std::nullopt, ""};
  if (text.state == ClipboardState::holds && text.content->bytes.empty()) {
    return {ClipboardState::empty, std::nullopt, "the clipboard holds an empty text"};
  }
  if (text.state == ClipboardState::empty && text.sentence.empty()) {
    std::string list;
    for (const std::string& type : types) list += (list.empty() ? "" : ", ") + type;
    text.sentence = terminalSafeText("the clipboard holds no image, text or file, only " + list);
  }
  return text;
}

}  // namespace tessary
