#pragma once

// What the files of the libcurl adapter share. Only the adapter includes this header.

#include <cstdint>
#include <string>
#include <string_view>
#include <variant>

#include "platform/curl_library.h"
#include "platform/url_loading.h"

namespace tessary::curl_adapter {

// An absolute http or https URL, ready to hand to libcurl.
struct FetchTarget {
  std::string url;       // normalised, with spaces and bytes above 0x7F percent-encoded
  std::string origin;    // scheme, host and port: two targets share an origin when these are equal
  std::string hostPort;  // "host:port" as error sentences name the server
  std::string host;
};

// The target that `text` names, or why it cannot be fetched (a relative reference, another scheme).
// `base`, when given, resolves a relative reference (a redirect's Location).
std::variant<FetchTarget, UrlError> fetchTarget(std::string_view text, const FetchTarget* base = nullptr);

// Where a transfer failed, for the error sentence.
struct FailureSite {
  std::string_view url;
  std::string_view hostPort;
  std::string_view host;
  long osErrno = 0;              // CURLINFO_OS_ERRNO, 0 when none
  std::string_view curlMessage;  // libcurl's error buffer, may be empty
  bool receivingHead = false;    // the response's first lines had come, its head was not complete
};

// The longest single header field that libcurl accepts (its CURL_MAX_HTTP_HEADER).
inline constexpr std::int64_t kCurlMaximumFieldBytes = 100 * 1024;

// The one translation of a libcurl failure into an error with an English sentence.
UrlError describeCurlFailure(CURLcode code, const FailureSite& site);

// The adapter's own failures.
UrlError cancelledError(std::string_view url);
UrlError idleTimeoutError(std::string_view url, double seconds);
UrlError resourceTimeoutError(std::string_view url, double seconds);
UrlError tooManyRedirectsError(std::string_view url, int limit);
UrlError relativeReferenceError(std::string_view text);
UrlError unsupportedSchemeError(std::string_view text, std::string_view scheme);
UrlError malformedUrlError(std::string_view text);
UrlError noBodyStreamError(std::string_view url);
UrlError bodyStreamReadError(std::string_view url, int osErrno);
UrlError bodyStreamShortError(std::string_view url, long long sent, long long announced);
UrlError invalidMethodError(std::string_view method);
UrlError invalidHeaderFieldError(std::string_view name);
UrlError invalidatedSessionError(std::string_view url);
// The reply's body or head passed the limit that the layer holds in memory.
UrlError bodyTooLargeError(std::int64_t limitBytes);
UrlError headTooLargeError(std::int64_t limitBytes);
UrlError fieldTooLargeError(std::int64_t limitBytes);
UrlError transferNotStartedError(std::string_view url);
// libcurl could not be opened or initialised; `reason` says why.
UrlError curlUnavailableError(std::string_view reason);

}  // namespace tessary::curl_adapter
