#include "support/server_process.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <stdexcept>

#include "support/process_probes.h"

namespace tessary::testing {

ServerProcess::ServerProcess(const std::string& program, const std::vector<std::string>& arguments,
                             const std::filesystem::path& errorLog) {
  ChildProcessOptions options;
  options.arguments = arguments;
  options.holdInputOpen = true;
  options.errorPath = errorLog.string();
  auto started = ChildProcess::start(program, std::move(options));
  if (!started.ok()) throw std::runtime_error("cannot start " + program + ": " + started.status().message());
  process_ = std::move(started).value();
}

ServerProcess::~ServerProcess() {
  process_->terminate(std::chrono::seconds(5));
  process_->wait();
}

std::optional<std::string> ServerProcess::readLine(std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  std::string& output = process_->output();
  for (;;) {
    if (const std::size_t end = output.find('\n'); end != std::string::npos) {
      std::string line = output.substr(0, end);
      output.erase(0, end + 1);
      return line;
    }
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0 || process_->outputClosed() || process_->ended()) return std::nullopt;
    process_->step(left);
  }
}

sockaddr_in loopbackAddress(int port) {
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<std::uint16_t>(port));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return address;
}

int unusedLoopbackPort() {
  const int socketFd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address = loopbackAddress(0);
  socklen_t length = sizeof address;
  if (socketFd < 0 || bind(socketFd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
      getsockname(socketFd, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
    throw std::runtime_error("no free port on 127.0.0.1: " + std::string(std::strerror(errno)));
  }
  close(socketFd);
  return ntohs(address.sin_port);
}

bool acceptsConnections(int port, std::chrono::milliseconds limit) {
  return eventually(
      [port] {
        const int socketFd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        const sockaddr_in address = loopbackAddress(port);
        const bool connected = connect(socketFd, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0;
        close(socketFd);
        return connected;
      },
      limit);
}

}  // namespace tessary::testing
