#pragma once

// The run's trace, made only when the host asked for it: the natives, the script host and the
// settlement hand it events as things happen, and it passes each one through its redaction and on
// to the sink (in the worker, a trace line on standard output).

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <tessary/protocol/worker_records.h>
#include "run/settings_mask.h"

namespace tessary {

// The most bytes of a response body that a trace event shows; the rest is only counted.
inline constexpr std::size_t kTraceBodyPreviewBytes = 4096;
// The most characters of a `returned` preview, the ellipsis included.
inline constexpr std::size_t kTracePreviewCharacters = 200;

// What a trace line may show of the run's texts. Every text field of every event (each field that
// the event's table in worker_records.h marks as redacted) passes through apply() before it is
// written, and nowhere else is a trace text changed: the values of header fields that carry
// credentials, and of query parameters in a URL (an error sentence's too) whose names say they
// do, become "(hidden, N characters)" here, and every other text goes through the settings mask,
// which writes "(setting NAME)" for each value of the host's settings. A response's `body` and a
// `returned` event's `preview` are cut here too, after the mask, so that no cut splits a value:
// hand them over uncut (a body as traceBodyPreview gives it, with `bodyBytes` counting the
// whole). Pure; safe to call from any thread.
class TraceRedaction {
 public:
  TraceRedaction() = default;
  explicit TraceRedaction(std::shared_ptr<const SettingsMask> settings) : settings_(std::move(settings)) {}

  void apply(TraceEvent& event) const;

  // True for a name that namesCredential (base/http_field.h), and for one that no HTTP field can have (such as
  // "Authorization " with its space): the request is refused, and its value never shown.
  static bool hidesHeaderValue(std::string_view name);
  // The URL with the value of each query parameter that namesCredential hidden.
  static std::string hideQueryCredentials(std::string_view url);
  // The same for each URL that a sentence quotes (a scheme, "://", up to white space or a quote,
  // less the sentence's punctuation).
  static std::string hideQueryCredentialsInText(std::string_view text);
  // "(hidden, N characters)", N counting code points.
  static std::string hiddenValue(std::string_view value);

 private:
  std::string redactText(std::string_view text, TextEnd end = TextEnd::complete) const;
  // One field that the event's table marks as redacted; a field of another type has no redaction.
  void redactField(TraceEvent& event, std::optional<std::string> TraceEvent::*member) const;
  void redactField(TraceEvent& event, std::optional<TraceEvent::HeaderList> TraceEvent::*member) const;
  void redactField(TraceEvent& event, std::optional<std::vector<std::string>> TraceEvent::*member) const;

  std::shared_ptr<const SettingsMask> settings_;  // none: no settings to hide
};

using TraceSink = std::function<void(const TraceEvent& event)>;

// Safe to call from any thread; the sink is called on the caller's thread, once per event.
class Tracer {
 public:
  explicit Tracer(TraceSink sink, TraceRedaction redaction = {});
  Tracer(const Tracer&) = delete;
  Tracer& operator=(const Tracer&) = delete;

  void emit(TraceEvent event) const;
  // Numbers the requests of the run from 1, so that a response names its request.
  std::int64_t nextRequestId() { return ++lastRequestId_; }

 private:
  const TraceSink sink_;
  const TraceRedaction redaction_;
  std::atomic<std::int64_t> lastRequestId_{0};
};

// The text of a response body for a trace event: its first kTraceBodyPreviewBytes bytes, a code
// point cut at the end dropped. Bytes that are not UTF-8 are left for the writer, which shows each
// as U+FFFD. The redaction masks it and then cuts it again to that size.
std::string traceBodyPreview(std::string_view body);

// At most `limit` code points of `text` (limit >= 1), the last of them "…" when text was cut.
std::string truncatedPreview(std::string_view text, std::size_t limit);

// Seconds from `start` until now, for a response's `seconds`.
double secondsSince(std::chrono::steady_clock::time_point start);

}  // namespace tessary
