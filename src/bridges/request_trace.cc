/*
 * Builds a TraceEvent for each step of one request and emits it to the run's tracer. The number
 * drawn in the constructor goes on every event, which is how a reader joins request, redirects,
 * retry and response. The clock also starts there, so a response's seconds count from construction
 * and not from the request event.
 */
#include "bridges/request_trace.h"

#include <string>
#include <utility>

namespace tessary {

RequestTrace::RequestTrace(const RunState& state) : tracer_(state.tracer) {
  if (tracer_) {
    // A caller that builds a new trace for each attempt, as the file upload does, gets a new
    // number for each.
    id_ = tracer_->nextRequestId();
    start_ = std::chrono::steady_clock::now();
  }
}

void RequestTrace::observeRedirects(UrlRequest& request) const {
  if (!tracer_) {
    return;
  }
  // Holds the tracer, never the run state: the request lives in the URL layer until it ends.
  request.redirectObserver = [tracer = tracer_, id = id_](const UrlRedirect& redirect) {
    TraceEvent event{.event = kTraceRedirect,
                     .id = id,
                     .method = redirect.httpMethod,
                     .url = redirect.url,
                     .status = redirect.statusCode};
    // Only when something was kept back, so that other redirects read as they always did.
    if (!redirect.droppedFields.empty()) event.droppedHeaders = redirect.droppedFields;
    tracer->emit(std::move(event));
  };
}

void RequestTrace::traceRequest(const UrlRequest& request, std::int64_t bodyBytes, TraceEvent details) const {
  if (!tracer_) {
    return;
  }
  // These assignments come after the caller filled `details`, so they win over anything set there;
  // fields such as path or offset pass through untouched.
  details.event = kTraceRequest;
  details.id = id_;
  details.method = request.httpMethod;
  details.url = request.url.text();
  details.headers = request.headerFields;
  details.bodyBytes = bodyBytes;
  tracer_->emit(std::move(details));
}

void RequestTrace::traceOperation(std::string_view operation, std::string_view url, std::int64_t bodyBytes,
                                  TraceEvent details) const {
  if (!tracer_) {
    return;
  }
  details.event = kTraceRequest;
  details.id = id_;
  details.method = std::string(operation);
  details.url = std::string(url);
  details.bodyBytes = bodyBytes;
  tracer_->emit(std::move(details));
}

void RequestTrace::traceResponse(const std::optional<HttpResponse>& response, std::string_view body,
                                 const std::optional<UrlError>& error) const {
  if (!tracer_) {
    return;
  }
  TraceEvent event{.event = kTraceResponse, .id = id_};
  if (response) {
    event.status = response->statusCode;
  }
  // An error wins over a response: with both, the status is kept but headers, URL and body are
  // left out. With neither, as after an SFTP operation that succeeded, the event has just its
  // number and time.
  if (error) {
    event.error = error->description;
  } else if (response) {
    event.headers = response->headerFields;
    event.url = response->url;
    // The size of the whole body, even where the preview below is shorter.
    event.bodyBytes = static_cast<std::int64_t>(body.size());
    event.body = traceBodyPreview(body);
  }
  event.seconds = secondsSince(start_);
  tracer_->emit(std::move(event));
}

void RequestTrace::traceRetry(int attempt, double seconds) const {
  if (!tracer_) {
    return;
  }
  tracer_->emit(TraceEvent{.event = kTraceRetry, .id = id_, .seconds = seconds, .attempt = attempt});
}

}  // namespace tessary
