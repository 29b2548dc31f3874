// Every error sentence of the libcurl adapter: complete English sentences saying what failed and
// where. libcurl's codes are translated in describeCurlFailure and nowhere else.

#include <cctype>
#include <cstdio>
#include <cstring>
#include <string>

#include "base/ascii_case.h"
#include "platform/url_loading_curl_internal.h"

namespace tessary::curl_adapter {

namespace {

// A detail to end a sentence with: trailing spaces and full stops removed.
std::string detail(std::string_view text) {
  // The cast is needed because isspace is undefined for negative values, which a byte above 0x7F
  // gives where char is signed. Characters go one at a time from the end: "p.test. " loses the
  // space, then the full stop, and the inner one stays. Text made only of spaces and stops comes
  // back empty, which callers take as no detail.
  while (!text.empty() && (std::isspace(static_cast<unsigned char>(text.back())) || text.back() == '.')) {
    text.remove_suffix(1);
  }
  return std::string(text);
}

// strerror's text with a lower-case first letter, to follow a colon.
std::string systemReason(int osErrno) {
  // Copied at once, since strerror may reuse its buffer on a later call.
  std::string reason = std::strerror(osErrno);
  // Only the first letter changes, so "Input/output error" reads "input/output error" after the
  // colon.
  if (!reason.empty()) reason[0] = asciiLower(reason[0]);
  return reason;
}

std::string seconds(double value) {
  char text[32];
  // %g drops trailing zeros, so 0.3 gives "0.3" and 1800 gives "1800" rather than "1800.000000".
  std::snprintf(text, sizeof text, "%g", value);
  return text;
}

// A size in whole mebibytes or kibibytes, as limits are named: "64 MiB".
std::string binarySize(std::int64_t bytes) {
  // Mebibytes are tried first: 64 << 20 leaves no remainder and gives "64 MiB", while 256 << 10
  // does leave one and falls through to "256 KiB". The shifts drop any remainder, so a limit is
  // named exactly only when it is a whole number of kibibytes.
  if (bytes % (1 << 20) == 0) return std::to_string(bytes >> 20) + " MiB";
  return std::to_string(bytes >> 10) + " KiB";
}

// ": detail." when libcurl said more, "." otherwise.
std::string withDetail(std::string_view message) {
  std::string text = detail(message);
  // The closing full stop is added here, so callers append the result to a sentence that has no
  // end punctuation yet. Trimming first keeps a message that already ends in a stop from showing
  // two.
  return text.empty() ? "." : ": " + text + ".";
}

}  // namespace

// Picks the error code and sentence by libcurl code. Sentences about a connection mostly name the
// server as host:port, those about the request as a whole name its URL. libcurl's message is
// appended only where it adds something; sentences that are already complete leave it out.
UrlError describeCurlFailure(CURLcode code, const FailureSite& site) {
  const std::string server(site.hostPort);
  const std::string url(site.url);
  switch (code) {
    case CURLE_COULDNT_CONNECT:
      // The reason comes from the system error, not from libcurl's message: ECONNREFUSED ends the
      // sentence with ": connection refused.", while 0 ends it with a plain full stop even if
      // curlMessage has text.
      return {UrlErrorCode::cannotConnect,
              "Could not connect to the server " + server +
                  (site.osErrno != 0 ? ": " + systemReason(static_cast<int>(site.osErrno)) + "." : ".")};
    case CURLE_COULDNT_RESOLVE_HOST:
      // A name lookup involves no port, so the bare host is named. libcurl's message is left out
      // because it would only repeat the host.
      return {UrlErrorCode::cannotFindHost, "Could not find the server " + std::string(site.host) + "."};
    case CURLE_COULDNT_RESOLVE_PROXY:
      return {UrlErrorCode::cannotFindHost,
              "Could not find the proxy server for " + url + withDetail(site.curlMessage)};
    case CURLE_OPERATION_TIMEDOUT:
      return {UrlErrorCode::timedOut, "The request to " + url + " timed out" + withDetail(site.curlMessage)};
    case CURLE_PEER_FAILED_VERIFICATION:
      return {UrlErrorCode::secureConnectionFailed,
              "The identity of the server " + server + " could not be verified" + withDetail(site.curlMessage)};
    case CURLE_SSL_CONNECT_ERROR:
    case CURLE_SSL_CERTPROBLEM:
    case CURLE_SSL_CIPHER:
    case CURLE_SSL_ENGINE_NOTFOUND:
    case CURLE_SSL_ENGINE_SETFAILED:
    case CURLE_SSL_ENGINE_INITFAILED:
    case CURLE_SSL_ISSUER_ERROR:
    case CURLE_SSL_PINNEDPUBKEYNOTMATCH:
    case CURLE_SSL_INVALIDCERTSTATUS:
    case CURLE_SSL_CRL_BADFILE:
    case CURLE_SSL_SHUTDOWN_FAILED:
      return {UrlErrorCode::secureConnectionFailed,
              "Could not make a secure connection to the server " + server + withDetail(site.curlMessage)};
    case CURLE_SSL_CACERT_BADFILE:
      // The fault lies in the local certificate store, but callers get the same code as for a bad
      // certificate, since in both cases the server's identity was not established.
      return {UrlErrorCode::secureConnectionFailed, "The system's certificate store could not be read, so the server " +
                                                        server + " could not be verified" +
                                                        withDetail(site.curlMessage)};
    case CURLE_GOT_NOTHING:
      return {UrlErrorCode::connectionLost,
              "The server " + server + " closed the connection without sending a response."};
    case CURLE_PARTIAL_FILE:
      // Unlike CURLE_GOT_NOTHING above, part of the response had already arrived here.
      return {UrlErrorCode::connectionLost,
              "The server " + server + " closed the connection before the whole response had arrived."};
    case CURLE_RECV_ERROR:
      return {UrlErrorCode::connectionLost, "The connection to the server " + server +
                                                " failed while the response was received" +
                                                withDetail(site.curlMessage)};
    case CURLE_SEND_ERROR:
      return {UrlErrorCode::connectionLost, "The connection to the server " + server +
                                                " failed while the request was sent" + withDetail(site.curlMessage)};
    case CURLE_SEND_FAIL_REWIND:
      return {UrlErrorCode::bodyStreamFailed,
              "The request to " + url + " failed because its body could not be sent again from its start."};
    case CURLE_WEIRD_SERVER_REPLY:
    case CURLE_UNSUPPORTED_PROTOCOL:
      // fetchTarget lets only http and https through, so an unsupported protocol at this point is
      // blamed on the reply and not on the URL's scheme.
      return {UrlErrorCode::badServerResponse,
              "The server " + server + " sent a reply that is not valid HTTP" + withDetail(site.curlMessage)};
    case CURLE_BAD_CONTENT_ENCODING:
      return {UrlErrorCode::badServerResponse,
              "The response from the server " + server + " could not be decoded" + withDetail(site.curlMessage)};
    case CURLE_HTTP2:
    case CURLE_HTTP2_STREAM:
    case CURLE_HTTP3:
      return {UrlErrorCode::badServerResponse,
              "The HTTP/2 exchange with the server " + server + " failed" + withDetail(site.curlMessage)};
    case CURLE_TOO_MANY_REDIRECTS:
      return {UrlErrorCode::tooManyRedirects, "The request to " + url + " was redirected too many times."};
    case CURLE_URL_MALFORMAT:
      // Shares its sentence with the adapter's own URL check, so a bad URL reads the same
      // whichever side rejects it.
      return malformedUrlError(site.url);
    case CURLE_OUT_OF_MEMORY:
      // libcurl refuses a single header field over its own limit with this code, before any
      // callback of ours sees it.
      if (site.receivingHead) return fieldTooLargeError(kCurlMaximumFieldBytes);
      // Reached only when no head was being received. With receivingHead set, the same code names
      // the field limit instead: 100 * 1024 is not a whole mebibyte, so it reads "100 KiB".
      return {UrlErrorCode::other, "The request to " + url + " failed because memory ran out."};
    case CURLE_ABORTED_BY_CALLBACK:
      // Every abort by a callback reads as a cancellation here. A caller that stops a transfer for
      // another reason, such as a time or size limit, has to choose that error itself.
      return cancelledError(site.url);
    default:
      break;
  }
  std::string reason = detail(site.curlMessage);
  // The test follows the trimming, so a message of only spaces and stops also falls back to
  // libcurl's text for the code. That text comes through the loaded library.
  if (reason.empty()) reason = detail(curl().easyStrerror(code));
  return {UrlErrorCode::other, "The request to " + url + " failed: " + reason + "."};
}

UrlError cancelledError(std::string_view url) {
  return {UrlErrorCode::cancelled, "The request to " + std::string(url) + " was cancelled."};
}

// The limit is in seconds and may be fractional. The code is the same as for the resource timeout
// and libcurl's own timeout; only the sentence tells them apart.
UrlError idleTimeoutError(std::string_view url, double limit) {
  return {UrlErrorCode::timedOut, "The request to " + std::string(url) +
                                      " timed out: nothing was sent or received for " + seconds(limit) + " seconds."};
}

UrlError resourceTimeoutError(std::string_view url, double limit) {
  return {UrlErrorCode::timedOut, "The request to " + std::string(url) + " timed out: it took longer than the " +
                                      seconds(limit) + " seconds allowed for it."};
}

// Names the limit that was passed, which the sentence for CURLE_TOO_MANY_REDIRECTS cannot do
// because a FailureSite carries none.
UrlError tooManyRedirectsError(std::string_view url, int limit) {
  return {UrlErrorCode::tooManyRedirects,
          "The request to " + std::string(url) + " was redirected more than " + std::to_string(limit) + " times."};
}

UrlError relativeReferenceError(std::string_view text) {
  return {UrlErrorCode::badUrl,
          "The URL \"" + std::string(text) +
              "\" cannot be fetched: it is a relative reference, not an absolute http or https URL."};
}

UrlError unsupportedSchemeError(std::string_view text, std::string_view scheme) {
  return {UrlErrorCode::badUrl, "The URL \"" + std::string(text) + "\" cannot be fetched: the scheme " +
                                    std::string(scheme) + " is not supported, only http and https are."};
}

UrlError malformedUrlError(std::string_view text) {
  return {UrlErrorCode::badUrl, "The URL \"" + std::string(text) + "\" is not valid."};
}

UrlError noBodyStreamError(std::string_view url) {
  return {UrlErrorCode::bodyStreamFailed,
          "The request to " + std::string(url) + " failed because no body stream was provided."};
}

// The error number is a parameter because errno can change with any later library call; callers
// should save it right after the failed read.
UrlError bodyStreamReadError(std::string_view url, int osErrno) {
  return {UrlErrorCode::bodyStreamFailed,
          "The body of the request to " + std::string(url) + " could not be read: " + systemReason(osErrno) + "."};
}

UrlError bodyStreamShortError(std::string_view url, long long sent, long long announced) {
  return {UrlErrorCode::bodyStreamFailed, "The body of the request to " + std::string(url) + " ended after " +
                                              std::to_string(sent) + " of the " + std::to_string(announced) +
                                              " bytes announced."};
}

UrlError invalidMethodError(std::string_view method) {
  return {UrlErrorCode::invalidRequest,
          "The request method \"" + std::string(method) + "\" is not a valid HTTP method."};
}

// Takes only the field's name, so its value, which may be a credential, stays out of the error
// text.
UrlError invalidHeaderFieldError(std::string_view name) {
  return {UrlErrorCode::invalidRequest,
          "The header field \"" + std::string(name) + "\" is not valid and was not sent."};
}

UrlError bodyTooLargeError(std::int64_t limitBytes) {
  return {UrlErrorCode::responseTooLarge,
          "The server's answer is larger than " + binarySize(limitBytes) + ", so it was not read."};
}

UrlError headTooLargeError(std::int64_t limitBytes) {
  return {UrlErrorCode::responseTooLarge,
          "The server's response headers are larger than " + binarySize(limitBytes) + ", so they were not read."};
}

UrlError fieldTooLargeError(std::int64_t limitBytes) {
  return {UrlErrorCode::responseTooLarge, "A header field of the server's response is larger than " +
                                              binarySize(limitBytes) + ", so the response was not read."};
}

UrlError invalidatedSessionError(std::string_view url) {
  return {UrlErrorCode::notStarted,
          "The request to " + std::string(url) + " was not started because its session has been invalidated."};
}

UrlError transferNotStartedError(std::string_view url) {
  return {UrlErrorCode::notStarted, "The request to " + std::string(url) + " could not be started."};
}

// A loader's message may end in a full stop; withDetail trims it and adds one back. An empty
// reason leaves just the plain sentence.
UrlError curlUnavailableError(std::string_view reason) {
  return {UrlErrorCode::notStarted, "The URL loading library could not be loaded" + withDetail(reason)};
}

}  // namespace tessary::curl_adapter
