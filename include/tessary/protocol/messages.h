#pragma once

// The JSON form of the records exchanged with the host, in both directions: the worker reads a
// WorkerInput and writes WorkerMessage lines; a host does the reverse.
//
// Both directions walk each record's table of fields (kFieldsOf in worker_records.h), so its keys
// are read and written as the table names them, in its order.
//
// Reading: the document must be one JSON object (a nested record one object too), valid UTF-8.
// Keys that a record does not define are ignored at every level. A required key that is absent or
// null, or any value of the wrong JSON type, fails the whole read; an optional key that is absent
// or null reads as none. When a key repeats, every occurrence must have the right type and the
// last one wins. `size` must be an integer within the signed 64-bit range (12.5, 1e3 and "12"
// fail). `settings` is an object whose values are all strings.
//
// Writing: by json_writer.h (compact, one line, every line written reads back), empty optionals
// left out. The encoders add no line feed; the output channel does.
//
// All functions are pure and safe to call from any thread.

#include <cstddef>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <tessary/base/status.h>
#include <tessary/protocol/worker_records.h>

namespace tessary {

inline constexpr std::string_view kProgressMessageType = "progress";
inline constexpr std::string_view kResultMessageType = "result";
inline constexpr std::string_view kTraceMessageType = "trace";
inline constexpr std::string_view kResumeMessageType = "resume";

// One line of standard output: a progress fraction, the run's outcome, (when the host asked for
// the trace) a trace event, whose fields are written beside "type" in the same object, or what the
// script asked the host to keep for resuming this upload (only from a script that asks).
struct WorkerMessage {
  static WorkerMessage progress(double fraction);
  static WorkerMessage resultOf(WorkerOutput output);
  static WorkerMessage traceOf(TraceEvent event);
  static WorkerMessage resumeOf(std::map<std::string, std::string> resume);

  std::string type{};  // "progress", "result", "trace" or "resume"
  std::optional<double> fraction{};
  std::optional<WorkerOutput> result{};
  std::optional<TraceEvent> trace{};
  std::optional<std::map<std::string, std::string>> resume{};

  bool operator==(const WorkerMessage&) const = default;
};

// Readable bytes after a document's end that let decodeWorkerInput parse it where it lies.
inline constexpr std::size_t kDecodePadding = 64;

// The read of a WorkerInput document. None when the document does not decode. When at least
// kDecodePadding bytes after the document's end may be read (`readableAfterEnd`; their values do
// not matter), it is parsed in place; otherwise it is copied first.
std::optional<WorkerInput> decodeWorkerInput(std::string_view document, std::size_t readableAfterEnd = 0);

// The same read, the worker's of standard input, given the document's own buffer: an imageBase64 that makes up most of
// the document and holds no backslash (a screenshot's base64 never does) becomes the record's text in that buffer,
// moved to its front, instead of a copy. Parsed in place when the spare capacity holds at least kDecodePadding bytes.
std::optional<WorkerInput> decodeOwnedWorkerInput(std::string document);

// A settings document on its own, as WorkerInput's `settings` reads: an object whose values are
// all strings; null is refused too. A refusal is an invalidArgument whose message is one phrase,
// for a person, that follows "the settings FILE are", such as "not valid JSON at line 3, column 1
// (a comma before a closing brace)" or "not a JSON object of strings: the value of \"port\" is a
// number". It names keys, never a value.
Result<std::map<std::string, std::string>> decodeSettings(std::string_view document);

// The worker's write. None when the message cannot be encoded (a fraction that is not finite).
std::optional<std::string> encodeWorkerMessage(const WorkerMessage& message);

// The host's write of standard input.
std::string encodeWorkerInput(const WorkerInput& input);

// The same document with imageBase64 made from the image's bytes, given in pieces in their order of
// any sizes (`input.imageBase64` is not used): the document is sized once, each piece is encoded
// straight into it and released as soon as it is, so that a large screenshot is never held as
// bytes, text and document at once.
std::string encodeWorkerInputWithImage(const WorkerInput& input, std::vector<std::string> imagePieces);

// The host's read of one output line (a trailing line feed is allowed). None when it does not
// decode; a result object without `logs` does not decode, nor a trace line without `event`.
std::optional<WorkerMessage> decodeWorkerMessage(std::string_view line);

}  // namespace tessary
