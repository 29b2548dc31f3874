// The libcurl adapter's pure parts: what a URL text names, and what each failure says.

#include <gtest/gtest.h>

#include <cerrno>
#include <ostream>
#include <string>
#include <variant>

#include "platform/url_loading_curl_internal.h"
#include "support/url_error_printing.h"

namespace tessary::curl_adapter {

// Checks the adapter's text handling without making a request: URL texts go through fetchTarget,
// and failures through describeCurlFailure or the adapter's own error functions. Each test is a
// table of inputs and expected values, run in one loop that compares whole results. The URL tables
// build their expected errors with the same functions the adapter uses, so they prove which error
// is chosen; the wording itself is pinned by the literal sentences in the last two tests. Tests
// that may call libcurl share a fixture that loads it first, while the last one runs without it.
void PrintTo(const FetchTarget& target, std::ostream* out) {
  *out << "{" << target.url << ", " << target.origin << ", " << target.hostPort << ", " << target.host << "}";
}

// Comparing two Fetched variants needs equality on both alternatives, and this supplies it for
// FetchTarget. It lives in the type's own namespace so that std::variant's comparison finds it by
// argument-dependent lookup. A field added to FetchTarget has to be added here and in PrintTo, or
// the tests would pass without looking at it.
bool operator==(const FetchTarget& a, const FetchTarget& b) {
  return a.url == b.url && a.origin == b.origin && a.hostPort == b.hostPort && a.host == b.host;
}

namespace {

// Fixture for the tests whose code may reach libcurl, such as the fallback to easyStrerror in
// describeCurlFailure.
class CurlAdapterTest : public ::testing::Test {
 protected:
  // Runs once, before the first test of the suite. loadCurl gives a value that tests false on
  // success and points to an error otherwise. The streamed part is evaluated only after the
  // assertion has failed, and relies on the second call reporting the failure again.
  static void SetUpTestSuite() { ASSERT_FALSE(loadCurl()) << loadCurl()->description; }
};

using Fetched = std::variant<FetchTarget, UrlError>;

// No base is passed, so a relative text has nothing to resolve against and must come back as an
// error.
TEST_F(CurlAdapterTest, AUrlTextNamesAnHttpTargetOrSaysWhyNot) {
  struct Case {
    std::string text;
    Fetched expected;
  };
  // Besides the commented rows, these fix some finer rules. Only the origin is lower-cased:
  // "Example.TEST" keeps its case in url, hostPort and host. Escapes use lower-case hex, so the
  // bytes c3 a9 become %c3%a9, and the fragment stays in the URL. An IPv6 host keeps its brackets.
  // The last two rows are malformed for lack of a host and for a port above 65535.
  const Case cases[] = {
      {"http://127.0.0.1:8080/a?b=c",
       FetchTarget{"http://127.0.0.1:8080/a?b=c", "http://127.0.0.1:8080", "127.0.0.1:8080", "127.0.0.1"}},
      // The default port is named, the path added, and the origin compared without regard to case.
      {"https://Example.TEST",
       FetchTarget{"https://Example.TEST/", "https://example.test:443", "Example.TEST:443", "Example.TEST"}},
      {"HTTP://example.test/x",
       FetchTarget{"http://example.test/x", "http://example.test:80", "example.test:80", "example.test"}},
      // Spaces and bytes above 0x7F are percent-encoded.
      {"http://example.test/caf\xc3\xa9 au lait#part",
       FetchTarget{"http://example.test/caf%c3%a9%20au%20lait#part", "http://example.test:80", "example.test:80",
                   "example.test"}},
      {"http://[::1]:9/", FetchTarget{"http://[::1]:9/", "http://[::1]:9", "[::1]:9", "[::1]"}},
      {"relative/path", relativeReferenceError("relative/path")},
      {"/absolute-path", relativeReferenceError("/absolute-path")},
      {"ftp://example.test/file", unsupportedSchemeError("ftp://example.test/file", "ftp")},
      {"file:///etc/hosts", unsupportedSchemeError("file:///etc/hosts", "file")},
      {"http://", malformedUrlError("http://")},
      {"http://example.test:99999/", malformedUrlError("http://example.test:99999/")},
  };
  for (const auto& [text, expected] : cases) {
    // Two variants are equal only if they hold the same alternative, so a target where an error
    // was expected fails too. The text is printed to identify the row.
    EXPECT_EQ(fetchTarget(text), expected) << text;
  }
}

// Covers redirects: a Location may be relative, and is then resolved against the URL that sent it.
TEST_F(CurlAdapterTest, ALocationResolvesAgainstTheHopItCameFrom) {
  // The path has two segments and a query so that each kind of reference gives a different result,
  // and the port is not the default, so a lost port would show.
  const FetchTarget base{"http://127.0.0.1:8080/a/b?c", "http://127.0.0.1:8080", "127.0.0.1:8080", "127.0.0.1"};
  struct Case {
    std::string location;
    Fetched expected;
  };
  // Resolution starts from the directory /a/: "next" gives /a/next, and "../echo" climbs to /echo.
  // "?d" keeps the path /a/b and replaces only the query. "//other.test/x" takes just the scheme
  // from the base, so its port is 80 and not 8080. A file URL is refused here as well, so a
  // redirect cannot lead to a local file.
  const Case cases[] = {
      {"/echo", FetchTarget{"http://127.0.0.1:8080/echo", base.origin, base.hostPort, base.host}},
      {"../echo", FetchTarget{"http://127.0.0.1:8080/echo", base.origin, base.hostPort, base.host}},
      {"next", FetchTarget{"http://127.0.0.1:8080/a/next", base.origin, base.hostPort, base.host}},
      {"?d", FetchTarget{"http://127.0.0.1:8080/a/b?d", base.origin, base.hostPort, base.host}},
      {"//other.test/x", FetchTarget{"http://other.test/x", "http://other.test:80", "other.test:80", "other.test"}},
      {"https://other.test/",
       FetchTarget{"https://other.test/", "https://other.test:443", "other.test:443", "other.test"}},
      {"file:///etc/hosts", unsupportedSchemeError("file:///etc/hosts", "file")},
  };
  for (const auto& [location, expected] : cases) {
    EXPECT_EQ(fetchTarget(location, &base), expected) << location;
  }
}

// Each libcurl failure as the script reads it, byte for byte, with its code.
TEST_F(CurlAdapterTest, EachLibcurlFailureBecomesItsCodeAndSentence) {
  // Used both in the failure site and in the expected sentences, so the two cannot drift apart.
  const std::string url = "https://example.test/upload";
  // Holds the parts of a FailureSite that vary between rows; the URL and server are the same for
  // all.
  struct Case {
    CURLcode code;
    long osErrno;
    std::string curlMessage;
    bool receivingHead;
    UrlError expected;
  };
  using C = UrlErrorCode;
  // Some rows pass a message that must not appear in the result, such as "Failed to connect" with
  // no system error, or "Empty reply from server". Others leave it empty to check that the
  // sentence then ends in a single full stop. The connection-refused row depends on strerror's
  // English text.
  const Case cases[] = {
      {CURLE_COULDNT_CONNECT,
       ECONNREFUSED,
       "",
       false,
       {C::cannotConnect, "Could not connect to the server example.test:443: connection refused."}},
      {CURLE_COULDNT_CONNECT,
       0,
       "Failed to connect",
       false,
       {C::cannotConnect, "Could not connect to the server example.test:443."}},
      {CURLE_COULDNT_RESOLVE_HOST,
       0,
       "Could not resolve host: example.test",
       false,
       {C::cannotFindHost, "Could not find the server example.test."}},
      // A detail from libcurl loses its trailing spaces and full stops.
      {CURLE_COULDNT_RESOLVE_PROXY,
       0,
       "Could not resolve proxy: p.test. ",
       false,
       {C::cannotFindHost, "Could not find the proxy server for " + url + ": Could not resolve proxy: p.test."}},
      {CURLE_COULDNT_RESOLVE_PROXY,
       0,
       "",
       false,
       {C::cannotFindHost, "Could not find the proxy server for " + url + "."}},
      {CURLE_OPERATION_TIMEDOUT,
       0,
       "Connection timed out after 10001 milliseconds",
       false,
       {C::timedOut, "The request to " + url + " timed out: Connection timed out after 10001 milliseconds."}},
      {CURLE_PEER_FAILED_VERIFICATION,
       0,
       "SSL certificate problem: self-signed certificate",
       false,
       {C::secureConnectionFailed, "The identity of the server example.test:443 could not be verified: SSL "
                                   "certificate problem: self-signed certificate."}},
      {CURLE_SSL_CONNECT_ERROR,
       0,
       "",
       false,
       {C::secureConnectionFailed, "Could not make a secure connection to the server example.test:443."}},
      {CURLE_SSL_CACERT_BADFILE,
       0,
       "error setting certificate file",
       false,
       {C::secureConnectionFailed, "The system's certificate store could not be read, so the server example.test:443 "
                                   "could not be verified: error setting certificate file."}},
      {CURLE_GOT_NOTHING,
       0,
       "Empty reply from server",
       false,
       {C::connectionLost, "The server example.test:443 closed the connection without sending a response."}},
      {CURLE_PARTIAL_FILE,
       0,
       "",
       false,
       {C::connectionLost, "The server example.test:443 closed the connection before the whole response had arrived."}},
      {CURLE_RECV_ERROR,
       0,
       "Connection reset by peer",
       false,
       {C::connectionLost, "The connection to the server example.test:443 failed while the response was received: "
                           "Connection reset by peer."}},
      {CURLE_SEND_ERROR,
       0,
       "",
       false,
       {C::connectionLost, "The connection to the server example.test:443 failed while the request was sent."}},
      {CURLE_SEND_FAIL_REWIND,
       0,
       "",
       false,
       {C::bodyStreamFailed,
        "The request to " + url + " failed because its body could not be sent again from its start."}},
      {CURLE_WEIRD_SERVER_REPLY,
       0,
       "Unsupported HTTP version in response",
       false,
       {C::badServerResponse, "The server example.test:443 sent a reply that is not valid HTTP: Unsupported HTTP "
                              "version in response."}},
      {CURLE_BAD_CONTENT_ENCODING,
       0,
       "",
       false,
       {C::badServerResponse, "The response from the server example.test:443 could not be decoded."}},
      {CURLE_HTTP2_STREAM,
       0,
       "",
       false,
       {C::badServerResponse, "The HTTP/2 exchange with the server example.test:443 failed."}},
      {CURLE_TOO_MANY_REDIRECTS,
       0,
       "",
       false,
       {C::tooManyRedirects, "The request to " + url + " was redirected too many times."}},
      {CURLE_URL_MALFORMAT, 0, "", false, {C::badUrl, "The URL \"" + url + "\" is not valid."}},
      // libcurl's refusal of a header field over its own limit.
      {CURLE_OUT_OF_MEMORY,
       0,
       "",
       true,
       {C::responseTooLarge,
        "A header field of the server's response is larger than 100 KiB, so the response was not read."}},
      {CURLE_OUT_OF_MEMORY, 0, "", false, {C::other, "The request to " + url + " failed because memory ran out."}},
      {CURLE_ABORTED_BY_CALLBACK, 0, "", false, {C::cancelled, "The request to " + url + " was cancelled."}},
      // The rest: libcurl's message, or its text for the code when it gave none.
      {CURLE_FILESIZE_EXCEEDED,
       0,
       "Exceeded the maximum allowed file size (10).",
       false,
       {C::other, "The request to " + url + " failed: Exceeded the maximum allowed file size (10)."}},
      {CURLE_FILESIZE_EXCEEDED,
       0,
       "",
       false,
       {C::other, "The request to " + url + " failed: Maximum file size exceeded."}},
  };
  for (const auto& c : cases) {
    // Filled by position: url, hostPort, host, osErrno, curlMessage, receivingHead. The first
    // three are all string views, so swapping them would still compile. The views point into url
    // and the table row, which both outlive the call.
    const FailureSite site{url, "example.test:443", "example.test", c.osErrno, c.curlMessage, c.receivingHead};
    // The number printed names the libcurl code, not the row; codes such as CURLE_OUT_OF_MEMORY
    // appear more than once with different inputs.
    EXPECT_EQ(describeCurlFailure(c.code, site), c.expected) << "CURLcode " << c.code;
  }
}

// The adapter's own failures as the script reads them.
TEST(CurlAdapterSentences, EachOwnFailureHasItsCodeAndSentence) {
  // A plain TEST without the fixture, because these functions only put strings together and need
  // no loaded library.
  const std::string url = "http://127.0.0.1:9/x";
  using C = UrlErrorCode;
  // Each pair holds the error as made and the error as expected. 0.3 and 1800 check that seconds
  // print without padding, and the reason for the unavailable library ends in a full stop to check
  // that it is not doubled. The sizes are shifted as 64-bit values to match the parameter type.
  const std::pair<UrlError, UrlError> cases[] = {
      {cancelledError(url), {C::cancelled, "The request to " + url + " was cancelled."}},
      {idleTimeoutError(url, 0.3),
       {C::timedOut, "The request to " + url + " timed out: nothing was sent or received for 0.3 seconds."}},
      {resourceTimeoutError(url, 1800),
       {C::timedOut, "The request to " + url + " timed out: it took longer than the 1800 seconds allowed for it."}},
      {tooManyRedirectsError(url, 20),
       {C::tooManyRedirects, "The request to " + url + " was redirected more than 20 times."}},
      {relativeReferenceError("a/b"),
       {C::badUrl,
        "The URL \"a/b\" cannot be fetched: it is a relative reference, not an absolute http or https URL."}},
      {unsupportedSchemeError("ftp://h/f", "ftp"),
       {C::badUrl,
        "The URL \"ftp://h/f\" cannot be fetched: the scheme ftp is not supported, only http and https are."}},
      {invalidMethodError("GET /other"),
       {C::invalidRequest, "The request method \"GET /other\" is not a valid HTTP method."}},
      {invalidHeaderFieldError("X-Bad"),
       {C::invalidRequest, "The header field \"X-Bad\" is not valid and was not sent."}},
      {bodyStreamReadError(url, EIO),
       {C::bodyStreamFailed, "The body of the request to " + url + " could not be read: input/output error."}},
      {bodyStreamShortError(url, 10, 20),
       {C::bodyStreamFailed, "The body of the request to " + url + " ended after 10 of the 20 bytes announced."}},
      // Limits are named in whole mebibytes or kibibytes.
      {bodyTooLargeError(std::int64_t{64} << 20),
       {C::responseTooLarge, "The server's answer is larger than 64 MiB, so it was not read."}},
      {headTooLargeError(std::int64_t{256} << 10),
       {C::responseTooLarge, "The server's response headers are larger than 256 KiB, so they were not read."}},
      {invalidatedSessionError(url),
       {C::notStarted, "The request to " + url + " was not started because its session has been invalidated."}},
      {curlUnavailableError("libcurl.so.4: cannot open shared object file."),
       {C::notStarted, "The URL loading library could not be loaded: libcurl.so.4: cannot open shared object file."}},
  };
  for (const auto& [made, expected] : cases) {
    // No row label is needed, since a failed comparison reports both values.
    EXPECT_EQ(made, expected);
  }
}

}  // namespace
}  // namespace tessary::curl_adapter
