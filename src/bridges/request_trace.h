#pragma once

// The trace of one request that a native sends: its request event, an event for each redirect the
// URL layer follows, and its response event once the reply for the script is known. Every call does
// nothing when the run has no tracer. Copies share the request's number and start time; safe to
// use from any thread.

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string_view>

#include "platform/url_loading.h"
#include "run/run_state.h"

namespace tessary {

class RequestTrace {
 public:
  // Numbers the request and starts its clock, when the run is traced.
  explicit RequestTrace(const RunState& state);

  // Hooks the redirect events into `request`, before a task is made of it.
  void observeRedirects(UrlRequest& request) const;
  // The request event: `details` (an upload's fields) with the request's number, method, URL,
  // header fields and the body's size filled in.
  void traceRequest(const UrlRequest& request, std::int64_t bodyBytes, TraceEvent details = {}) const;
  // The request event of an operation that is not HTTP (an SFTP upload, a rename): its name in
  // place of the method, no header fields.
  void traceOperation(std::string_view operation, std::string_view url, std::int64_t bodyBytes,
                      TraceEvent details = {}) const;
  // The response event: what came back, or the error sentence that the script receives. Only the
  // body's first bytes are kept.
  void traceResponse(const std::optional<HttpResponse>& response, std::string_view body,
                     const std::optional<UrlError>& error) const;
  // After this request's response event: the request is sent again, as attempt number `attempt`,
  // after `seconds`.
  void traceRetry(int attempt, double seconds) const;

 private:
  std::shared_ptr<Tracer> tracer_;
  std::int64_t id_ = 0;
  std::chrono::steady_clock::time_point start_;
};

}  // namespace tessary
