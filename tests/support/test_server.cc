#include "support/test_server.h"

#include <arpa/inet.h>
#include <dirent.h>
#include <netinet/in.h>
#include <simdjson.h>
#include <strings.h>
#include <sys/socket.h>

#include <algorithm>
#include <cstdlib>
#include <functional>
#include <optional>
#include <stdexcept>
#include <utility>

#include <tessary/protocol/messages.h>
#include "protocol/json_writer.h"

namespace tessary::testing {

namespace {

using namespace std::string_view_literals;

// gzip of kGzipDecodedBody, made once with a fixed time stamp.
constexpr std::string_view kGzipBody =
    "\x1f\x8b\x08\x00\x00\x00\x00\x00\x02\x03\x73\x49\x4d\xce\x4f\x49\x4d\x51\x48\x2b\xca\xcf\x55\x48"
    "\xaf\xca\x2c\xb0\x52\x28\xc9\x48\x55\x28\x2c\xcd\x4c\xce\x56\x48\x2a\xca\x2f\xcf\x53\x48\xcb\xaf"
    "\x50\xc8\x2a\xcd\x2d\x28\x56\xc8\x2f\x4b\x2d\x02\x4b\xe7\x24\x56\x55\x2a\xa4\xe4\xa7\xeb\x28\x94"
    "\x94\x67\x26\xa7\x62\x4a\xe8\x01\x00\xbd\x4b\xcc\x99\x58\x00\x00\x00"sv;

std::string queryText(const httplib::Request& request) {
  auto mark = request.target.find('?');
  return mark == std::string::npos ? std::string() : request.target.substr(mark + 1);
}

std::string echoJson(const httplib::Request& request) {
  std::string json = "{\"method\":";
  json += jsonQuoted(request.method);
  json += ",\"path\":";
  json += jsonQuoted(request.path);
  json += ",\"query\":";
  json += jsonQuoted(queryText(request));
  json += ",\"headers\":[";
  bool first = true;
  for (const auto& [name, value] : request.headers) {
    if (isPseudoHeader(name)) continue;
    json += first ? "[" : ",[";
    first = false;
    json += jsonQuoted(name);
    json += ',';
    json += jsonQuoted(value);
    json += ']';
  }
  json += "],\"body\":";
  json += jsonQuoted(request.body);
  json += '}';
  return json;
}

// Runs `action` on each socket of this process bound to 127.0.0.1:`port`: the listening one and
// the ones it accepted.
void forEachSocketOnPort(int port, const std::function<void(int socket)>& action) {
  DIR* descriptors = opendir("/proc/self/fd");
  if (descriptors == nullptr) return;
  while (dirent* entry = readdir(descriptors)) {
    char* end = nullptr;
    long fd = std::strtol(entry->d_name, &end, 10);
    if (end == entry->d_name || *end != '\0' || fd == dirfd(descriptors)) continue;
    sockaddr_in local{};
    socklen_t localSize = sizeof local;
    if (getsockname(static_cast<int>(fd), reinterpret_cast<sockaddr*>(&local), &localSize) != 0 ||
        local.sin_family != AF_INET || ntohs(local.sin_port) != port) {
      continue;
    }
    action(static_cast<int>(fd));
  }
  closedir(descriptors);
}

// Runs `action` on each socket that 127.0.0.1:`port` accepted; only on the one from the client port
// `remotePort` when one is given.
void forEachAcceptedSocket(int port, std::optional<int> remotePort, const std::function<void(int socket)>& action) {
  forEachSocketOnPort(port, [&](int socket) {
    sockaddr_in peer{};
    socklen_t peerSize = sizeof peer;
    if (getpeername(socket, reinterpret_cast<sockaddr*>(&peer), &peerSize) != 0 ||
        (remotePort && ntohs(peer.sin_port) != *remotePort)) {
      return;
    }
    action(socket);
  });
}

// httplib listens with a backlog of 5, compiled into Debian's library. A worker that opens more
// connections at once overflows it; the kernel then answers with SYN cookies, and a connection
// whose handshake was dropped from the full queue is reset as soon as its second segment arrives.
// Listening again on the same socket only changes the backlog.
void widenListenBacklog(int port) {
  forEachSocketOnPort(port, [](int socket) {
    int listening = 0;
    socklen_t size = sizeof listening;
    if (getsockopt(socket, SOL_SOCKET, SO_ACCEPTCONN, &listening, &size) == 0 && listening != 0) {
      listen(socket, SOMAXCONN);
    }
  });
}

void shutDown(int socket) { shutdown(socket, SHUT_RDWR); }

}  // namespace

bool isPseudoHeader(std::string_view name) {
  return name == "REMOTE_ADDR" || name == "REMOTE_PORT" || name == "LOCAL_ADDR" || name == "LOCAL_PORT";
}

std::optional<std::string> RecordedRequest::header(const std::string& name) const {
  auto found = headers.find(name);
  if (found == headers.end()) return std::nullopt;
  return found->second;
}

std::optional<std::string> EchoedRequest::header(std::string_view name) const {
  for (const auto& [fieldName, value] : headers) {
    if (fieldName.size() == name.size() && strncasecmp(fieldName.data(), name.data(), name.size()) == 0) {
      return value;
    }
  }
  return std::nullopt;
}

std::optional<EchoedRequest> parseEcho(std::string_view json) {
  simdjson::dom::parser parser;
  simdjson::dom::element root;
  if (parser.parse(json.data(), json.size()).get(root) != simdjson::SUCCESS) return std::nullopt;
  EchoedRequest echoed;
  std::string_view text;
  auto readText = [&](const char* key, std::string& into) {
    if (root[key].get_string().get(text) != simdjson::SUCCESS) return false;
    into = std::string(text);
    return true;
  };
  if (!readText("method", echoed.method) || !readText("path", echoed.path) || !readText("query", echoed.query) ||
      !readText("body", echoed.body)) {
    return std::nullopt;
  }
  simdjson::dom::array headers;
  if (root["headers"].get_array().get(headers) != simdjson::SUCCESS) return std::nullopt;
  for (simdjson::dom::element pair : headers) {
    std::string_view name, value;
    if (pair.at(0).get_string().get(name) != simdjson::SUCCESS ||
        pair.at(1).get_string().get(value) != simdjson::SUCCESS) {
      return std::nullopt;
    }
    echoed.headers.emplace_back(std::string(name), std::string(value));
  }
  return echoed;
}

TestServer::TestServer(const RouteAdder& addRoutes) : TestServer(addRoutes, "127.0.0.1") {}

TestServer::TestServer(const RouteAdder& addRoutes, std::string host) : host_(std::move(host)) {
  if (addRoutes) addRoutes(server_, *this);
  addSharedRoutes();
  server_.set_pre_routing_handler([this](const httplib::Request& request, httplib::Response&) {
    std::lock_guard guard(requestsLock_);
    arrivedPaths_.push_back(request.path);
    return httplib::Server::HandlerResponse::Unhandled;
  });
  server_.set_post_routing_handler([this](const httplib::Request& request, httplib::Response&) { record(request); });
  // httplib writes a response's head and body apart; with Nagle's algorithm the body would wait
  // for the client's delayed acknowledgement (some 40 ms on loopback) on every request.
  server_.set_tcp_nodelay(true);
  // httplib's default closes a connection after five requests, which would hide whether a client
  // reuses its connections.
  server_.set_keep_alive_max_count(1000);
  port_ = server_.bind_to_any_port(host_);
  if (port_ <= 0) throw std::runtime_error("the test server could not bind to " + host_);
  widenListenBacklog(port_);
  listener_ = std::thread([this] { server_.listen_after_bind(); });
  // stop() does nothing before the listener runs, so a server dropped at once would never end.
  while (!server_.is_running()) std::this_thread::yield();
}

TestServer::~TestServer() {
  {
    std::lock_guard guard(stopLock_);
    stopping_ = true;
  }
  stopChanged_.notify_all();
  server_.stop();
  // httplib keeps an idle keep-alive connection open for its whole keep-alive timeout even after
  // stop(); shut down, its thread sees end of file at once.
  forEachAcceptedSocket(port_, std::nullopt, shutDown);
  listener_.join();
}

std::string TestServer::url(std::string_view path) const {
  return "http://" + host_ + ":" + std::to_string(port_) + std::string(path);
}

std::vector<RecordedRequest> TestServer::requests() const {
  std::lock_guard guard(requestsLock_);
  return requests_;
}

std::optional<RecordedRequest> TestServer::lastRequest(std::string_view path) const {
  std::lock_guard guard(requestsLock_);
  for (auto it = requests_.rbegin(); it != requests_.rend(); ++it) {
    if (it->path == path) return *it;
  }
  return std::nullopt;
}

bool TestServer::hasArrived(std::string_view path) const {
  std::lock_guard guard(requestsLock_);
  return std::find(arrivedPaths_.begin(), arrivedPaths_.end(), path) != arrivedPaths_.end();
}

bool TestServer::pause(std::chrono::milliseconds duration) {
  std::unique_lock guard(stopLock_);
  return !stopChanged_.wait_for(guard, duration, [this] { return stopping_; });
}

void TestServer::closeConnection(int remotePort) const { forEachAcceptedSocket(port_, remotePort, shutDown); }

void TestServer::resetConnection(int remotePort) const {
  forEachAcceptedSocket(port_, remotePort, [](int socket) {
    sockaddr unspecified{};
    unspecified.sa_family = AF_UNSPEC;
    connect(socket, &unspecified, sizeof unspecified);
  });
}

void TestServer::record(const httplib::Request& request) {
  RecordedRequest recorded{request.method, request.path, queryText(request), {}, request.body, request.remote_port};
  for (const auto& [name, value] : request.headers) {
    if (!isPseudoHeader(name)) recorded.headers.emplace(name, value);
  }
  std::lock_guard guard(requestsLock_);
  requests_.push_back(std::move(recorded));
}

void TestServer::addSharedRoutes() {
  auto echo = [](const httplib::Request& request, httplib::Response& response) {
    response.set_content(echoJson(request), "application/json");
  };
  server_.Get("/echo", echo).Post("/echo", echo).Put("/echo", echo).Patch("/echo", echo).Delete("/echo", echo);
  server_.Options("/echo", echo);

  auto status = [](const httplib::Request& request, httplib::Response& response) {
    response.status = std::stoi(request.matches[1]);
    response.set_content("Status " + std::string(request.matches[1]) + " body.", "text/plain");
  };
  server_.Get(R"(/status/(\d+))", status).Post(R"(/status/(\d+))", status).Put(R"(/status/(\d+))", status);

  server_.Get("/invalid-utf8", [](const httplib::Request&, httplib::Response& response) {
    response.set_content(std::string(kInvalidUtf8Body), "application/octet-stream");
  });

  server_.Get("/gzip", [](const httplib::Request&, httplib::Response& response) {
    // Not a text type, so that httplib does not compress it once more.
    response.set_header("Content-Encoding", "gzip");
    response.set_content(std::string(kGzipBody), "application/octet-stream");
  });

  auto redirect = [](const httplib::Request& request, httplib::Response& response) {
    response.status = std::stoi(request.matches[1]);
    response.set_header("Location", request.has_param("to") ? request.get_param_value("to") : "/echo");
    response.set_content("Redirecting.", "text/plain");
  };
  const std::string redirectPattern = R"(/redirect/(\d+))";
  server_.Get(redirectPattern, redirect).Post(redirectPattern, redirect).Put(redirectPattern, redirect);
  server_.Patch(redirectPattern, redirect).Delete(redirectPattern, redirect).Options(redirectPattern, redirect);

  auto chain = [](const httplib::Request& request, httplib::Response& response) {
    int left = std::stoi(request.matches[1]);
    if (left == 0) {
      response.set_content(echoJson(request), "application/json");
      return;
    }
    response.status = 302;
    response.set_header("Location", "/redirect-chain/" + std::to_string(left - 1));
    response.set_content("Redirecting.", "text/plain");
  };
  server_.Get(R"(/redirect-chain/(\d+))", chain);

  server_.Get("/set-cookie", [](const httplib::Request& request, httplib::Response& response) {
    for (const auto& [name, value] : request.params) {
      response.headers.emplace("Set-Cookie", name + "=" + value + "; Path=/");
    }
    response.set_content("Cookies set.", "text/plain");
  });

  server_.Get("/cookies", [](const httplib::Request& request, httplib::Response& response) {
    response.set_content(request.get_header_value("Cookie"), "text/plain");
  });

  server_.Get("/slow", [this](const httplib::Request& request, httplib::Response& response) {
    pause(std::chrono::milliseconds(std::stoi(request.get_param_value("ms"))));
    response.set_content("Slow reply.", "text/plain");
  });

  server_.Get("/stall-body", [this](const httplib::Request& request, httplib::Response& response) {
    auto stall = std::chrono::milliseconds(std::stoi(request.get_param_value("ms")));
    response.set_chunked_content_provider("application/octet-stream",
                                          [this, stall, part = 0](std::size_t, httplib::DataSink& sink) mutable {
                                            if (part == 0) {
                                              sink.write("First part.", 11);
                                            } else if (part == 1) {
                                              if (!pause(stall)) return false;
                                              sink.write("Second part.", 12);
                                            } else {
                                              sink.done();
                                            }
                                            ++part;
                                            return true;
                                          });
  });

  server_.Get("/close-mid-reply", [](const httplib::Request&, httplib::Response& response) {
    response.set_content_provider(1000, "application/octet-stream",
                                  [](std::size_t offset, std::size_t, httplib::DataSink& sink) {
                                    if (offset > 0) return false;  // closes the connection
                                    sink.write("0123456789", 10);
                                    return true;
                                  });
  });
}

}  // namespace tessary::testing
