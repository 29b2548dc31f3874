/*
 * Turns the trace events of a run into lines of text and remembers what the final report needs.
 * show is the entry: it prints console events at once, records the latest exception, returned
 * value and upload size from the others, and prints those through describe only when verbose.
 * withExceptionPlace later uses the recorded exception, so it is of use only after the events have
 * been shown. All printing goes through writeLine, which calls the beforeLine hook first and
 * flushes after each line.
 */
#include "upload_command/trace_display.h"

#include <cstdio>
#include <utility>

#include "base/terminal_text.h"
#include "base/utf8.h"
#include "protocol/json_writer.h"

namespace tessary {

namespace {

// The most characters of a failed answer's body that its response line quotes, the ellipsis
// included: enough for a service's reason, short enough for one line.
constexpr std::size_t kQuotedBodyCharacters = 200;

// The start of a body, quoted as a JSON string so that it stays on its line.
std::string quotedBodyStart(std::string_view body) {
  // Counts decoded characters, not bytes, so that a cut never splits a UTF-8 sequence. A body of
  // exactly 200 characters is quoted whole; with 201 the loop stops after the 200th, and cutting
  // at lastStart keeps 199 and leaves room for the ellipsis.
  std::size_t end = 0;
  std::size_t lastStart = 0;  // where the last character kept begins
  for (std::size_t characters = 0; end < body.size() && characters < kQuotedBodyCharacters; ++characters) {
    lastStart = end;
    end += decodeUtf8Step(body.substr(end)).length;
  }
  if (end == body.size()) return jsonQuoted(body);
  return jsonQuoted(std::string(body.substr(0, lastStart)) + "\xE2\x80\xA6");
}

std::string byteCount(std::int64_t bytes) { return std::to_string(bytes) + (bytes == 1 ? " byte" : " bytes"); }

std::string secondsText(double seconds) {
  char text[32];
  std::snprintf(text, sizeof text, "%.2f s", seconds);
  return text;
}

}  // namespace

TraceDisplay::TraceDisplay(std::FILE* output, bool toTerminal, bool verbose, std::string scriptName,
                           std::function<void()> beforeLine)
    : output_(output),
      toTerminal_(toTerminal),
      verbose_(verbose),
      scriptName_(std::move(scriptName)),
      beforeLine_(std::move(beforeLine)) {}

void TraceDisplay::show(const TraceEvent& event) {
  if (event.event == kTraceConsole) {
    // Counted so that the final report can print only the logs after these. The early return keeps
    // a verbose run from printing the line a second time.
    ++consoleLinesShown_;
    writeLine("console: " + event.text.value_or(""));
    return;
  }
  if (event.event == kTraceException) {
    // A later exception replaces an earlier one, so only the latest can lend its place to the
    // failure message.
    lastException_ = event;
  } else if (event.event == kTraceReturned) {
    returned_ = event.valueType.value_or("undefined");
    if (event.preview) *returned_ += " " + *event.preview;
  } else if (event.event == kTraceRequest && event.upload) {
    // The parts of an upload with a progress total share one fraction, of that total.
    uploadBytes_ = event.progressTotal ? event.progressTotal : event.bodyBytes;
  }
  if (verbose_) writeLine(describe(event));
}

std::string TraceDisplay::describe(const TraceEvent& event) const {
  const std::string id = event.id ? " #" + std::to_string(*event.id) : "";
  std::string line = event.event + id + ": ";
  // show prints console events itself and never gets here with one; this branch serves direct
  // calls of describe.
  if (event.event == kTraceConsole) {
    line += event.text.value_or("");
  } else if (event.event == kTraceRequest) {
    line += event.method.value_or("") + " " + event.url.value_or("");
    if (event.upload) {
      line += ", " + *event.upload + " upload of " + event.path.value_or("");
      if (event.offset && event.length) {
        // The range is inclusive: offset 100 with length 50 reads "bytes 100 to 149". An empty
        // part has no last byte, since the sum would fall before its own offset, so it is worded
        // apart.
        line += *event.length > 0 ? " bytes " + std::to_string(*event.offset) + " to " +
                                        std::to_string(*event.offset + *event.length - 1)
                                  : " no bytes, at byte " + std::to_string(*event.offset);
      }
      if (event.field) line += " as field \"" + *event.field + "\"";
      if (event.fields && !event.fields->empty()) {
        line += " with fields";
        for (std::size_t i = 0; i < event.fields->size(); ++i) line += (i ? ", " : " ") + (*event.fields)[i];
      }
    }
    line += ", " + byteCount(event.bodyBytes.value_or(0));
  } else if (event.event == kTraceRedirect) {
    line += std::to_string(event.status.value_or(0)) + " to " + event.url.value_or("") + ", " +
            event.method.value_or("") + " next";
    if (event.droppedHeaders && !event.droppedHeaders->empty()) {
      line += ", without";
      for (std::size_t i = 0; i < event.droppedHeaders->size(); ++i)
        line += (i ? ", " : " ") + (*event.droppedHeaders)[i];
      line += " (another server)";
    }
  } else if (event.event == kTraceResponse) {
    if (event.error) {
      line += "failed after " + secondsText(event.seconds.value_or(0)) + ": " + *event.error;
    } else {
      // A missing status becomes 0, which lies outside 200 to 299, so such an answer also shows
      // the start of its body.
      const std::int64_t status = event.status.value_or(0);
      line += std::to_string(status) + ", " + byteCount(event.bodyBytes.value_or(0)) + " in " +
              secondsText(event.seconds.value_or(0));
      // A service says why it refused in the body, so a failed answer shows where that begins.
      if ((status < 200 || status > 299) && event.body && !event.body->empty())
        line += ": " + quotedBodyStart(*event.body);
    }
  } else if (event.event == kTraceRetry) {
    line += "sent again in " + secondsText(event.seconds.value_or(0)) + ", attempt " +
            std::to_string(event.attempt.value_or(0));
  } else if (event.event == kTraceException) {
    line += place(event) + event.text.value_or("");
  } else if (event.event == kTraceReturned) {
    line += event.valueType.value_or("undefined");
    if (event.preview) line += " " + *event.preview;
  }
  return line;
}

std::string TraceDisplay::place(const TraceEvent& exception) const {
  // Without a line there is no place to name, and the empty result lets callers put it in front of
  // the text unconditionally.
  if (!exception.line) return "";
  std::string text = scriptName_ + ":" + std::to_string(*exception.line);
  if (exception.column) {
    text += ':';
    text += std::to_string(*exception.column);
  }
  text += ": ";
  return text;
}

std::string TraceDisplay::withExceptionPlace(const std::string& message) const {
  if (!lastException_ || !lastException_->text || !message.ends_with(*lastException_->text)) return message;
  const std::size_t at = message.size() - lastException_->text->size();
  return message.substr(0, at) + place(*lastException_) + message.substr(at);
}

void TraceDisplay::writeLine(std::string_view text) {
  if (beforeLine_) beforeLine_();
  // Escaping comes before the line feed is added, so control characters within the text are made
  // visible while the line's own ending stays real.
  std::string line = toTerminal_ ? terminalSafeText(text) : std::string(text);
  line.push_back('\n');
  std::fwrite(line.data(), 1, line.size(), output_);
  std::fflush(output_);
}

}  // namespace tessary
