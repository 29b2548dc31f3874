#pragma once

// The records exchanged with the host: the run reads a WorkerInput and ends with a WorkerOutput.
// Their JSON form is in protocol/messages.h.
//
// Each record's fields are described once, in kFieldsOf<Record> below it: the JSON key, the member,
// whether the key is required, and (for a trace event) whether the text passes the trace's
// redaction. The reader, the writer and the redaction all walk that table, in its order, which is
// the order of the keys written. What a field's JSON value is follows from its member's type.

#include <array>
#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

namespace tessary {

// One field of a record, as its JSON form and the trace see it.
template <typename Record, typename Member>
struct RecordField {
  using MemberType = Member;

  std::string_view name;  // the JSON key
  Member Record::*member;
  // A required key must be there and not null. An optional one reads as none (a bool as false)
  // when absent or null, and is left out when none (a bool when false).
  bool required = false;
  // Text that the trace's redaction passes before the event is written.
  bool redacted = false;
};

template <typename Record, typename Member>
constexpr RecordField<Record, Member> requiredField(std::string_view name, Member Record::*member) {
  return {name, member, true, false};
}

template <typename Record, typename Member>
constexpr RecordField<Record, Member> optionalField(std::string_view name, Member Record::*member) {
  return {name, member, false, false};
}

template <typename Record, typename Member>
constexpr RecordField<Record, Member> redactedField(std::string_view name, Member Record::*member) {
  return {name, member, false, true};
}

// The table of a record's fields: a std::tuple of RecordField, specialised below each record.
template <typename Record>
inline constexpr auto kFieldsOf = nullptr;

// A type that has such a table.
template <typename Type>
concept DescribedRecord = !std::is_same_v<decltype(kFieldsOf<Type>), const std::nullptr_t>;

template <typename Record>
inline constexpr std::size_t kFieldCountOf = std::tuple_size_v<std::remove_cvref_t<decltype(kFieldsOf<Record>)>>;

// Calls `visit(field)` for each field of the record's table, in order.
template <typename Record, typename Visit>
constexpr void forEachField(Visit&& visit) {
  std::apply([&visit](const auto&... field) { (visit(field), ...); }, kFieldsOf<Record>);
}

namespace detail {

// Converts to any member type, so that counting how many of them initialise a record counts its
// members.
struct AnyMember {
  template <typename T>
  operator T() const;
};

template <typename Record, typename... Members>
constexpr std::size_t memberCount() {
  if constexpr (requires { Record{Members{}..., AnyMember{}}; }) {
    return memberCount<Record, Members..., AnyMember>();
  } else {
    return sizeof...(Members);
  }
}

template <typename Record, std::size_t Index, typename Visit>
constexpr void visitIfRedacted([[maybe_unused]] Visit& visit) {
  constexpr auto& field = std::get<Index>(kFieldsOf<Record>);
  if constexpr (field.redacted) {
    visit(field.member);
  }
}

}  // namespace detail

// Calls `visit(field.member)` for each field of the record's table marked as redacted, in order;
// the others are not visited at all, so `visit` need take only the redacted members' types.
template <typename Record, typename Visit>
constexpr void forEachRedactedMember(Visit&& visit) {
  [&visit]<std::size_t... Index>(std::index_sequence<Index...>) {
    (detail::visitIfRedacted<Record, Index>(visit), ...);
  }
  (std::make_index_sequence<kFieldCountOf<Record>>{});
}

// True when the record's table names each of its members: a member added without a row would
// be neither read, written nor redacted.
template <typename Record>
constexpr bool describesEveryMember() {
  return kFieldCountOf<Record> == detail::memberCount<Record>();
}

// Why a run failed; the result's errorKind is its name.
enum class ErrorKind {
  syntaxError,
  runtimeError,
  missingFunction,
  missingFileFunction,
  invalidReturnValue,
  missingDeleteFunction,  // only a deletion run (the input's `delete`) ends with it
};

inline constexpr std::array kErrorKinds = {ErrorKind::syntaxError,        ErrorKind::runtimeError,
                                           ErrorKind::missingFunction,    ErrorKind::missingFileFunction,
                                           ErrorKind::invalidReturnValue, ErrorKind::missingDeleteFunction};

constexpr std::string_view errorKindName(ErrorKind kind) {
  switch (kind) {
    case ErrorKind::syntaxError:
      return "syntaxError";
    case ErrorKind::runtimeError:
      return "runtimeError";
    case ErrorKind::missingFunction:
      return "missingFunction";
    case ErrorKind::missingFileFunction:
      return "missingFileFunction";
    case ErrorKind::invalidReturnValue:
      return "invalidReturnValue";
    case ErrorKind::missingDeleteFunction:
      return "missingDeleteFunction";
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

template <>
inline constexpr auto kFieldsOf<WorkerFileInfo> = std::tuple{
    requiredField("path", &WorkerFileInfo::path),
    requiredField("fileName", &WorkerFileInfo::fileName),
    requiredField("mimeType", &WorkerFileInfo::mimeType),
    requiredField("size", &WorkerFileInfo::size),  // an integer within the signed 64-bit range
    requiredField("captureType", &WorkerFileInfo::captureType),
    optionalField("text", &WorkerFileInfo::text),
};
static_assert(describesEveryMember<WorkerFileInfo>());

// An upload to delete (the input's `delete`): what an earlier run's result said of it, given back to
// the script's deleteUpload.
struct WorkerDeleteRequest {
  std::string url;
  std::optional<std::string> thumbnailURL;
  std::optional<std::string> deletionURL;
  // The strings the upload's script reported for its own deleteUpload (a key, a version, a token).
  std::optional<std::map<std::string, std::string>> deleteWith = std::nullopt;

  bool operator==(const WorkerDeleteRequest&) const = default;
};

template <>
inline constexpr auto kFieldsOf<WorkerDeleteRequest> = std::tuple{
    requiredField("url", &WorkerDeleteRequest::url),
    optionalField("thumbnailURL", &WorkerDeleteRequest::thumbnailURL),
    optionalField("deletionURL", &WorkerDeleteRequest::deletionURL),
    optionalField("deleteWith", &WorkerDeleteRequest::deleteWith),
};
static_assert(describesEveryMember<WorkerDeleteRequest>());

struct WorkerInput {
  std::string script;
  std::string imageBase64;
  std::string fileName;
  std::optional<WorkerFileInfo> file;
  // Values the script reads from its global `settings`; none: no such global.
  std::optional<std::map<std::string, std::string>> settings = std::nullopt;
  // The host asked for trace lines: only the JSON value true sets it.
  bool trace = false;
  // A deletion run: the script's deleteUpload is called with it, in place of an upload.
  std::optional<WorkerDeleteRequest> deleteRequest = std::nullopt;
  // What an interrupted earlier run of the same upload remembered (a "resume" line), given to the
  // entry function as its last argument.
  std::optional<std::map<std::string, std::string>> resume = std::nullopt;

  bool operator==(const WorkerInput&) const = default;
};

template <>
inline constexpr auto kFieldsOf<WorkerInput> = std::tuple{
    requiredField("script", &WorkerInput::script),        requiredField("imageBase64", &WorkerInput::imageBase64),
    requiredField("fileName", &WorkerInput::fileName),    optionalField("file", &WorkerInput::file),
    optionalField("settings", &WorkerInput::settings),    optionalField("trace", &WorkerInput::trace),
    optionalField("delete", &WorkerInput::deleteRequest), optionalField("resume", &WorkerInput::resume),
};
static_assert(describesEveryMember<WorkerInput>());

struct WorkerOutput {
  // A successful run's output, without logs.
  static WorkerOutput success(std::string url) {
    WorkerOutput output;
    output.url = std::move(url);
    return output;
  }
  // A failed run's output, without logs; some kinds carry no message.
  static WorkerOutput failure(ErrorKind kind, std::optional<std::string> errorMessage = std::nullopt) {
    WorkerOutput output;
    output.errorKind = std::string(errorKindName(kind));
    output.errorMessage = std::move(errorMessage);
    return output;
  }

  std::optional<std::string> url;
  std::optional<std::string> errorKind;
  std::optional<std::string> errorMessage;
  std::vector<std::string> logs;
  // What the script reported beside the URL (reportUploadDetails); none when it did not.
  std::optional<std::string> thumbnailURL = std::nullopt;
  std::optional<std::string> deletionURL = std::nullopt;
  std::optional<std::map<std::string, std::string>> deleteWith = std::nullopt;

  bool operator==(const WorkerOutput&) const = default;
};

template <>
inline constexpr auto kFieldsOf<WorkerOutput> = std::tuple{
    optionalField("url", &WorkerOutput::url),
    optionalField("errorKind", &WorkerOutput::errorKind),
    optionalField("errorMessage", &WorkerOutput::errorMessage),
    requiredField("logs", &WorkerOutput::logs),
    optionalField("thumbnailURL", &WorkerOutput::thumbnailURL),
    optionalField("deletionURL", &WorkerOutput::deletionURL),
    optionalField("deleteWith", &WorkerOutput::deleteWith),
};
static_assert(describesEveryMember<WorkerOutput>());

// One trace line's content: what happened during the run, written only when the host asked for the
// trace. Each event fills the fields it names; the others stay empty and are not written.
struct TraceEvent {
  using HeaderList = std::vector<std::pair<std::string, std::string>>;

  std::string event{};                               // one of the kTrace… names below
  std::optional<std::int64_t> id{};                  // request, redirect, response: the request's number
  std::optional<std::string> text{};                 // console: the line; exception: the exception's text
  std::optional<std::string> method{};               // request; redirect: the method sent next
  std::optional<std::string> url{};                  // request; redirect: the new URL; response: the final URL
  std::optional<std::int64_t> status{};              // redirect, response
  std::optional<HeaderList> headers{};               // request, response
  std::optional<std::int64_t> bodyBytes{};           // request: the body sent; response: the body received
  std::optional<std::string> path{};                 // request of an upload: the file
  std::optional<std::string> upload{};               // request of an upload: "raw" or "multipart"
  std::optional<std::string> field{};                // multipart upload: the file's field
  std::optional<std::vector<std::string>> fields{};  // multipart upload: the extra fields' names
  std::optional<std::int64_t> offset{};              // upload of a range: its first byte in the file
  std::optional<std::int64_t> length{};              // upload of a range: its bytes
  std::optional<std::int64_t> progressTotal{};       // upload given a progress total: that total
  std::optional<std::string> body{};                 // response: the body's first bytes as text
  std::optional<double> seconds{};                   // response: since the request started
  std::optional<std::string> error{};                // response: the error sentence the script receives
  std::optional<std::int64_t> line{};                // exception
  std::optional<std::int64_t> column{};              // exception
  std::optional<std::string> stack{};                // exception
  std::optional<std::string> valueType{};            // returned: "undefined", "string", "object", ...
  std::optional<std::string> preview{};              // returned: a short text of the value
  // redirect to another origin: the request's fields that carry credentials, not sent there
  std::optional<std::vector<std::string>> droppedHeaders{};
  // retry: the number of the attempt to come (2 for the first retry), sent after `seconds`
  std::optional<std::int64_t> attempt{};

  bool operator==(const TraceEvent&) const = default;
};

// Every text of an event but its name is redacted.
template <>
inline constexpr auto kFieldsOf<TraceEvent> = std::tuple{
    requiredField("event", &TraceEvent::event),
    optionalField("id", &TraceEvent::id),
    redactedField("text", &TraceEvent::text),
    redactedField("method", &TraceEvent::method),
    redactedField("url", &TraceEvent::url),
    optionalField("status", &TraceEvent::status),
    redactedField("headers", &TraceEvent::headers),
    optionalField("bodyBytes", &TraceEvent::bodyBytes),
    redactedField("path", &TraceEvent::path),
    redactedField("upload", &TraceEvent::upload),
    redactedField("field", &TraceEvent::field),
    redactedField("fields", &TraceEvent::fields),
    optionalField("offset", &TraceEvent::offset),
    optionalField("length", &TraceEvent::length),
    optionalField("progressTotal", &TraceEvent::progressTotal),
    redactedField("body", &TraceEvent::body),
    optionalField("seconds", &TraceEvent::seconds),
    redactedField("error", &TraceEvent::error),
    optionalField("line", &TraceEvent::line),
    optionalField("column", &TraceEvent::column),
    redactedField("stack", &TraceEvent::stack),
    redactedField("valueType", &TraceEvent::valueType),
    redactedField("preview", &TraceEvent::preview),
    redactedField("droppedHeaders", &TraceEvent::droppedHeaders),
    optionalField("attempt", &TraceEvent::attempt),
};
static_assert(describesEveryMember<TraceEvent>());

inline constexpr const char* kTraceConsole = "console";
inline constexpr const char* kTraceRequest = "request";
inline constexpr const char* kTraceRedirect = "redirect";
inline constexpr const char* kTraceResponse = "response";
inline constexpr const char* kTraceRetry = "retry";
inline constexpr const char* kTraceException = "exception";
inline constexpr const char* kTraceReturned = "returned";

}  // namespace tessary
