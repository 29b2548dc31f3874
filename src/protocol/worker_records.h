#pragma once

// The records exchanged with the host: the run reads a WorkerInput and ends with a WorkerOutput.
// Their JSON form is in protocol/messages.h.

#include <array>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tessary {

// Why a run failed; the result's errorKind is its name.
enum class ErrorKind { syntaxError, runtimeError, missingFunction, missingFileFunction, invalidReturnValue };

inline constexpr std::array kErrorKinds = {ErrorKind::syntaxError, ErrorKind::runtimeError, ErrorKind::missingFunction,
                                           ErrorKind::missingFileFunction, ErrorKind::invalidReturnValue};

constexpr std::string_view errorKindName(ErrorKind kind) {
  switch (kind) {
    case ErrorKind::syntaxError: return "syntaxError";
    case ErrorKind::runtimeError: return "runtimeError";
    case ErrorKind::missingFunction: return "missingFunction";
    case ErrorKind::missingFileFunction: return "missingFileFunction";
    case ErrorKind::invalidReturnValue: return "invalidReturnValue";
  }
  return "runtimeError";
}

// The kind of that name; none for a name this version does not know.
constexpr std::optional<ErrorKind> errorKindNamed(std::string_view name) {
  for (ErrorKind kind : kErrorKinds) {
    if (errorKindName(kind) == name) {
      return kind;
    }
  }
  return std::nullopt;
}

struct WorkerFileInfo {
  std::string path;
  std::string fileName;
  std::string mimeType;
  std::int64_t size = 0;
  std::string captureType;
  std::optional<std::string> text;

  bool operator==(const WorkerFileInfo&) const = default;
};

struct WorkerInput {
  std::string script;
  std::string imageBase64;
  std::string fileName;
  std::optional<WorkerFileInfo> file;
  // Values the script reads from its global `settings`; none: no such global.
  std::optional<std::map<std::string, std::string>> settings = std::nullopt;
  // The host asked for trace lines: only the JSON value true sets it.
  bool trace = false;

  bool operator==(const WorkerInput&) const = default;
};

struct WorkerOutput {
  // A successful run's output, without logs.
  static WorkerOutput success(std::string url) { return WorkerOutput{std::move(url), std::nullopt, std::nullopt, {}}; }
  // A failed run's output, without logs; some kinds carry no message.
  static WorkerOutput failure(ErrorKind kind, std::optional<std::string> errorMessage = std::nullopt) {
    return WorkerOutput{std::nullopt, std::string(errorKindName(kind)), std::move(errorMessage), {}};
  }

  std::optional<std::string> url;
  std::optional<std::string> errorKind;
  std::optional<std::string> errorMessage;
  std::vector<std::string> logs;

  bool operator==(const WorkerOutput&) const = default;
};

// One trace line's content: what happened during the run, written only when the host asked for the
// trace. Each event fills the fields it names; the others stay empty and are not written.
struct TraceEvent {
  using HeaderList = std::vector<std::pair<std::string, std::string>>;

  std::string event{};  // one of the kTrace… names below
  std::optional<std::int64_t> id{};       // request, redirect, response: the request's number
  std::optional<std::string> text{};      // console: the line; exception: the exception's text
  std::optional<std::string> method{};    // request; redirect: the method sent next
  std::optional<std::string> url{};       // request; redirect: the new URL; response: the final URL
  std::optional<std::int64_t> status{};   // redirect, response
  std::optional<HeaderList> headers{};    // request, response
  std::optional<std::int64_t> bodyBytes{};  // request: the body sent; response: the body received
  std::optional<std::string> path{};      // request of an upload: the file
  std::optional<std::string> upload{};    // request of an upload: "raw" or "multipart"
  std::optional<std::string> field{};     // multipart upload: the file's field
  std::optional<std::vector<std::string>> fields{};  // multipart upload: the extra fields' names
  std::optional<std::string> body{};      // response: the body's first bytes as text
  std::optional<double> seconds{};        // response: since the request started
  std::optional<std::string> error{};     // response: the error sentence the script receives
  std::optional<std::int64_t> line{};     // exception
  std::optional<std::int64_t> column{};   // exception
  std::optional<std::string> stack{};     // exception
  std::optional<std::string> valueType{};  // returned: "undefined", "string", "object", ...
  std::optional<std::string> preview{};    // returned: a short text of the value

  bool operator==(const TraceEvent&) const = default;
};

inline constexpr const char* kTraceConsole = "console";
inline constexpr const char* kTraceRequest = "request";
inline constexpr const char* kTraceRedirect = "redirect";
inline constexpr const char* kTraceResponse = "response";
inline constexpr const char* kTraceException = "exception";
inline constexpr const char* kTraceReturned = "returned";

}  // namespace tessary
