#include "support/resetting_proxy.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <stdexcept>

#include "support/server_process.h"

namespace tessary::testing {

namespace {

// Writes all of `data`, waiting while the socket's buffer is full; false when the peer went away.
bool sendAll(int socket, const char* data, std::size_t size) {
  while (size > 0) {
    const ssize_t sent = ::send(socket, data, size, MSG_NOSIGNAL);
    if (sent < 0 && errno == EINTR) continue;
    if (sent <= 0) return false;
    data += sent;
    size -= static_cast<std::size_t>(sent);
  }
  return true;
}

}  // namespace

ResettingProxy::ResettingProxy(int upstreamPort, int nth, std::size_t resetAfterBytes)
    : upstreamPort_(upstreamPort), nth_(nth), resetAfterBytes_(resetAfterBytes) {
  if (::pipe2(stopPipe_, O_CLOEXEC) != 0) throw std::runtime_error("the proxy could not make its pipe");
  listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address = loopbackAddress(0);
  socklen_t size = sizeof address;
  if (listener_ < 0 || ::bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
      ::listen(listener_, SOMAXCONN) != 0 ||
      ::getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &size) != 0) {
    throw std::runtime_error("the proxy could not listen on 127.0.0.1");
  }
  port_ = ntohs(address.sin_port);
  acceptor_ = std::thread([this] { acceptLoop(); });
}

ResettingProxy::~ResettingProxy() {
  const char stop = 's';
  (void)!::write(stopPipe_[1], &stop, 1);
  acceptor_.join();
  std::vector<std::thread> relays;
  {
    std::lock_guard guard(relaysLock_);
    relays.swap(relays_);
  }
  for (std::thread& relay : relays) relay.join();
  ::close(listener_);
  ::close(stopPipe_[0]);
  ::close(stopPipe_[1]);
}

void ResettingProxy::acceptLoop() {
  for (;;) {
    pollfd ready[2] = {{listener_, POLLIN, 0}, {stopPipe_[0], POLLIN, 0}};
    if (::poll(ready, 2, -1) < 0 && errno == EINTR) continue;
    if (ready[1].revents != 0) return;
    const int client = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
    if (client < 0) continue;
    const bool doomed = ++accepted_ % nth_ == 0;
    std::lock_guard guard(relaysLock_);
    relays_.emplace_back([this, client, doomed] { relay(client, doomed); });
  }
}

void ResettingProxy::relay(int client, bool doomed) {
  const int upstream = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  const sockaddr_in address = loopbackAddress(upstreamPort_);
  if (upstream < 0 || ::connect(upstream, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
    if (upstream >= 0) ::close(upstream);
    ::close(client);
    return;
  }
  const int one = 1;
  ::setsockopt(client, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  ::setsockopt(upstream, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  std::size_t fromClient = 0;
  bool reset = false;
  char buffer[64 * 1024];
  for (bool open = true; open;) {
    pollfd ready[3] = {{client, POLLIN, 0}, {upstream, POLLIN, 0}, {stopPipe_[0], POLLIN, 0}};
    if (::poll(ready, 3, -1) < 0) {
      if (errno == EINTR) continue;
      break;
    }
    if (ready[2].revents != 0) break;
    for (int side = 0; side < 2 && open; ++side) {
      if (ready[side].revents == 0) continue;
      const int from = side == 0 ? client : upstream;
      const int to = side == 0 ? upstream : client;
      std::size_t want = sizeof buffer;
      if (side == 0 && doomed) want = std::min(want, resetAfterBytes_ - fromClient);
      const ssize_t got = ::recv(from, buffer, want, 0);
      if (got < 0 && errno == EINTR) continue;
      if (got <= 0 || !sendAll(to, buffer, static_cast<std::size_t>(got))) {
        open = false;
        break;
      }
      if (side == 0) fromClient += static_cast<std::size_t>(got);
      if (doomed && fromClient >= resetAfterBytes_) {
        reset = true;
        open = false;
      }
    }
  }
  if (reset) {
    // A zero linger makes close send a reset instead of an orderly end.
    const linger abort{1, 0};
    ::setsockopt(client, SOL_SOCKET, SO_LINGER, &abort, sizeof abort);
    ++resets_;
  }
  ::close(client);
  ::close(upstream);
}

}  // namespace tessary::testing
