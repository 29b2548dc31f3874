#pragma once

// --clipboard: what the session's clipboard holds, read with the session's clipboard command as
// --copy chooses it (wl-paste on Wayland, WAYLAND_DISPLAY set, with xclip when it is missing;
// xclip elsewhere). Each command is bounded in time and in the bytes it may give, and cancelled by
// a signal, so that a clipboard owner that never answers cannot hang a run. Used from one thread.

#include <chrono>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tessary {

class InterruptSignals;  // upload_command/interrupt_signals.h

// The most a clipboard's content may hold; more is refused, not cut.
constexpr std::size_t kClipboardMaxBytes = std::size_t{512} << 20;
// How long one clipboard command may take: the owner of the clipboard hands its content over at
// once, so a longer wait means one that does not answer.
constexpr std::chrono::seconds kClipboardReadWait{10};

enum class ClipboardContentKind { image, text, files };

struct ClipboardContent {
  ClipboardContentKind kind = ClipboardContentKind::text;
  // The type it was read as: "image/png", "UTF8_STRING", "text/uri-list"...
  std::string type;
  // The image's or the text's bytes; for files, the URI list as read.
  std::string bytes;
  // files: the local paths the list names, in its order.
  std::vector<std::string> paths;
};

enum class ClipboardState {
  holds,        // content is set
  empty,        // nothing to upload: nothing copied, an empty text, or no type that can be uploaded
  interrupted,  // a signal arrived (`signals` holds it)
  failed,       // the command could not read it; sentence says why
};

struct ClipboardReading {
  ClipboardState state = ClipboardState::failed;
  std::optional<ClipboardContent> content;
  // For standard error, plain text: why it is empty or failed ("" when interrupted).
  std::string sentence;
};

struct ClipboardTypes {
  ClipboardState state = ClipboardState::failed;  // holds when `types` is the list (never empty then)
  std::vector<std::string> types;
  std::string sentence;
  std::string program;  // the command that answered: "wl-paste" or "xclip"
};

// The types the clipboard offers, in the owner's order (X11's own TARGETS, TIMESTAMP and the like
// left out).
ClipboardTypes clipboardTypes(InterruptSignals& signals, std::chrono::milliseconds wait = kClipboardReadWait);

// The local paths of a text/uri-list (RFC 2483: CRLF or LF lines, # comments), percent-decoded.
// None when the list names nothing, or anything but file: URIs on this machine (no host, or
// localhost): a list of web links is text, not files.
std::optional<std::vector<std::string>> localFilePaths(std::string_view uriList);

// What the clipboard holds, the first of: an image (image/png first, then another image type), the
// files of a list of local file URIs (text/uri-list), a text (UTF-8 first; a list of other URIs is
// text too). At most `maxBytes`, and an empty text is empty. Each command it runs is killed after
// `wait`.
ClipboardReading readClipboard(InterruptSignals& signals, std::size_t maxBytes = kClipboardMaxBytes,
                               std::chrono::milliseconds wait = kClipboardReadWait);

}  // namespace tessary
