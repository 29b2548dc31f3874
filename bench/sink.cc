// tessary-bench-sink: the loopback HTTP server that the benchmarks upload to and fetch from.
//
// It reads every request body to its end before it answers, so an upload's time includes sending
// all of it (a server that answers first and drops the rest measures nothing). Bodies with a
// Content-Length and chunked bodies are read; "Expect: 100-continue" is answered at once.
// Connections are kept alive. Answers:
//   GET /stats   "connections=N requests=M" so far
//   any other    200 with the body "http://127.0.0.1:PORT/stored/BYTES", BYTES the body's length
//
// Prints its port alone on the first line of standard output, then serves until killed.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <string_view>
#include <thread>

namespace {

constexpr std::size_t kReceiveBytes = 1 << 20;
constexpr std::size_t kMaxHeaderBytes = 64 << 10;

std::atomic<std::uint64_t> connectionCount{0};
std::atomic<std::uint64_t> requestCount{0};
int listeningPort = 0;

// Reads from one connection through a buffer that keeps what a request's head left over.
class Connection {
 public:
  explicit Connection(int fd) : fd_(fd), buffer_(new char[kReceiveBytes]) {}
  ~Connection() { close(fd_); }
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  bool fill() {
    if (start_ > 0 && start_ == end_) start_ = end_ = 0;
    if (end_ == kReceiveBytes) {
      std::memmove(buffer_.get(), buffer_.get() + start_, end_ - start_);
      end_ -= start_;
      start_ = 0;
    }
    ssize_t got = recv(fd_, buffer_.get() + end_, kReceiveBytes - end_, 0);
    if (got <= 0) return false;
    end_ += static_cast<std::size_t>(got);
    return true;
  }

  // One line ending in CRLF, without it; false at the end of the connection.
  bool line(std::string& text) {
    for (;;) {
      std::string_view held(buffer_.get() + start_, end_ - start_);
      if (auto crlf = held.find("\r\n"); crlf != std::string_view::npos) {
        text.assign(held.substr(0, crlf));
        start_ += crlf + 2;
        return true;
      }
      if (held.size() > kMaxHeaderBytes || !fill()) return false;
    }
  }

  // Reads and drops `length` bytes.
  bool skip(std::uint64_t length) {
    while (length > 0) {
      if (start_ == end_ && !fill()) return false;
      std::size_t taken = static_cast<std::size_t>(std::min<std::uint64_t>(length, end_ - start_));
      start_ += taken;
      length -= taken;
    }
    return true;
  }

  bool send(std::string_view bytes) {
    while (!bytes.empty()) {
      ssize_t sent = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
      if (sent <= 0) return false;
      bytes.remove_prefix(static_cast<std::size_t>(sent));
    }
    return true;
  }

 private:
  int fd_;
  std::unique_ptr<char[]> buffer_;
  std::size_t start_ = 0;
  std::size_t end_ = 0;
};

std::string lowered(std::string text) {
  std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) { return std::tolower(c); });
  return text;
}

// Serves requests on one connection until the client closes it.
void serve(int fd) {
  Connection connection(fd);
  std::string line;
  while (connection.line(line)) {
    if (line.empty()) continue;
    std::string requestLine = line;
    std::uint64_t contentLength = 0;
    bool chunked = false, expectContinue = false, closeAfter = false;
    while (connection.line(line) && !line.empty()) {
      auto colon = line.find(':');
      if (colon == std::string::npos) continue;
      std::string name = lowered(line.substr(0, colon));
      std::string value = line.substr(line.find_first_not_of(' ', colon + 1) == std::string::npos
                                          ? line.size()
                                          : line.find_first_not_of(' ', colon + 1));
      if (name == "content-length") contentLength = std::strtoull(value.c_str(), nullptr, 10);
      if (name == "transfer-encoding") chunked = lowered(value).find("chunked") != std::string::npos;
      if (name == "expect") expectContinue = lowered(value) == "100-continue";
      if (name == "connection") closeAfter = lowered(value) == "close";
    }
    if (expectContinue && !connection.send("HTTP/1.1 100 Continue\r\n\r\n")) return;

    std::uint64_t bodyBytes = 0;
    if (chunked) {
      for (;;) {
        if (!connection.line(line)) return;
        std::uint64_t size = std::strtoull(line.c_str(), nullptr, 16);
        if (size == 0) {
          while (connection.line(line) && !line.empty()) {
          }
          break;
        }
        if (!connection.skip(size) || !connection.line(line)) return;
        bodyBytes += size;
      }
    } else if (!connection.skip(contentLength)) {
      return;
    } else {
      bodyBytes = contentLength;
    }

    requestCount.fetch_add(1);
    std::string body;
    if (requestLine.rfind("GET /stats ", 0) == 0) {
      body =
          "connections=" + std::to_string(connectionCount.load()) + " requests=" + std::to_string(requestCount.load());
    } else {
      body = "http://127.0.0.1:" + std::to_string(listeningPort) + "/stored/" + std::to_string(bodyBytes);
    }
    std::string reply =
        "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nContent-Length: " + std::to_string(body.size()) + "\r\n" +
        (closeAfter ? "Connection: close\r\n" : "") + "\r\n" + body;
    if (!connection.send(reply) || closeAfter) return;
  }
}

}  // namespace

int main() {
  int listener = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  int on = 1;
  setsockopt(listener, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  if (bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || listen(listener, 256) != 0 ||
      getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
    std::perror("tessary-bench-sink");
    return 1;
  }
  listeningPort = ntohs(address.sin_port);
  std::printf("%d\n", listeningPort);
  std::fflush(stdout);
  for (;;) {
    int fd = accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) continue;
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
    connectionCount.fetch_add(1);
    std::thread(serve, fd).detach();
  }
}
