#pragma once

// A real HTTP server on 127.0.0.1 at an ephemeral port, run inside the test process, with named
// routes that the tests of every subsystem share:
//
//   /echo                 any method: JSON {"method","path","query","headers":[[name,value],...],
//                         "body"}, with U+FFFD for bytes that are not UTF-8
//   /status/N             status N, body "Status N body."
//   /invalid-utf8         200 with a body that is not valid UTF-8 (kInvalidUtf8Body)
//   /gzip                 200, "Content-Encoding: gzip", decodes to kGzipDecodedBody
//   /redirect/N?to=L      status N (301, 302, 303, 307, 308) with Location L (default /echo);
//                         L is sent as given: relative, absolute or of another scheme
//   /redirect-chain/N     302 to /redirect-chain/N-1, and /redirect-chain/0 is /echo
//   /set-cookie?a=1&b=2   one "Set-Cookie: a=1; Path=/" per query parameter
//   /cookies              the request's Cookie header as the body ("" without one)
//   /slow?ms=N            answers "Slow reply." after N milliseconds
//   /stall-body?ms=N      status 200 and "First part." at once, "Second part." N ms later (chunked)
//   /close-mid-reply      announces 1000 bytes, sends 10, then closes the connection
//
// Waits inside routes end early when the server stops, so a test never waits for a stalled route.
// Safe to use from any thread once constructed.

#include <httplib.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

namespace tessary::testing {

inline constexpr std::string_view kInvalidUtf8Body = "caf\xc3\x28 \xff\xfe";
inline constexpr std::string_view kGzipDecodedBody =
    "Decoded from gzip: the quick brown fox jumps over the lazy dog, twice over the lazy dog.";

// A request as a route saw it, recorded before its response was written.
struct RecordedRequest {
  std::string method;
  std::string path;
  std::string query;  // the text after "?", "" without one
  httplib::Headers headers;
  std::string body;  // "" for routes that read the body themselves
  int remotePort = 0;

  std::optional<std::string> header(const std::string& name) const;
};

// What /echo answered, parsed back from its JSON.
struct EchoedRequest {
  std::string method;
  std::string path;
  std::string query;
  std::vector<std::pair<std::string, std::string>> headers;  // names as the client sent them
  std::string body;

  // None when the request had no such field; names compared without regard to case.
  std::optional<std::string> header(std::string_view name) const;
};

// None when the text is not /echo's JSON.
std::optional<EchoedRequest> parseEcho(std::string_view json);

// True for the header fields that httplib adds to a request itself (REMOTE_ADDR, REMOTE_PORT,
// LOCAL_ADDR, LOCAL_PORT): they were never on the wire.
bool isPseudoHeader(std::string_view name);

class TestServer {
 public:
  using RouteAdder = std::function<void(httplib::Server& server, TestServer& self)>;

  // Starts listening. `addRoutes` registers extra routes first, so they take precedence over the
  // shared ones (httplib picks the first pattern that matches).
  explicit TestServer(const RouteAdder& addRoutes = {});
  // The same on another loopback address, such as 127.0.0.2: another host for the client, on the
  // same machine.
  TestServer(const RouteAdder& addRoutes, std::string host);
  // Ends stalled routes, stops listening and waits for the server's threads.
  ~TestServer();
  TestServer(const TestServer&) = delete;
  TestServer& operator=(const TestServer&) = delete;

  int port() const { return port_; }
  // "http://HOST:PORT" (127.0.0.1 unless given) followed by the path (which starts with "/").
  std::string url(std::string_view path) const;

  // Every request routed so far, in routing order.
  std::vector<RecordedRequest> requests() const;
  // The most recent request to exactly this path; none when there was none.
  std::optional<RecordedRequest> lastRequest(std::string_view path) const;
  // True once the head of a request to exactly this path has arrived, before its body is read and
  // its route runs: a test waits for it to know that a transfer to a stalling route is under way.
  bool hasArrived(std::string_view path) const;

  // Waits for `duration`, or less once the server is stopping. False when it is stopping. For
  // routes that stall on purpose.
  bool pause(std::chrono::milliseconds duration);

  // For routes that break their own connection, found by the client's port `remotePort` since
  // httplib gives a route no handle on its socket. closeConnection shuts the server's end down
  // (FIN), as a server that drops a connection does; resetConnection disconnects it, which sends a
  // reset (RST), as a server that crashed would. The descriptor stays httplib's to close.
  void closeConnection(int remotePort) const;
  void resetConnection(int remotePort) const;

 private:
  void addSharedRoutes();
  void record(const httplib::Request& request);

  httplib::Server server_;
  std::string host_;
  int port_ = 0;
  std::thread listener_;

  mutable std::mutex requestsLock_;  // guards requests_ and arrivedPaths_
  std::vector<RecordedRequest> requests_;
  std::vector<std::string> arrivedPaths_;

  std::mutex stopLock_;  // guards stopping_
  std::condition_variable stopChanged_;
  bool stopping_ = false;
};

}  // namespace tessary::testing
