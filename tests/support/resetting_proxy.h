#pragma once

// A TCP relay on 127.0.0.1 in front of a server, as an unreliable network is: every `nth`
// connection it accepts is reset (RST to the client, the server's side closed) once the client has
// sent `resetAfterBytes` through it, in the middle of a request's body; the others are relayed
// whole, both ways. Runs on threads of its own until destroyed.

#include <atomic>
#include <cstddef>
#include <mutex>
#include <thread>
#include <vector>

namespace tessary::testing {

class ResettingProxy {
 public:
  ResettingProxy(int upstreamPort, int nth, std::size_t resetAfterBytes);
  // Stops accepting, ends every relay and waits for the threads.
  ~ResettingProxy();
  ResettingProxy(const ResettingProxy&) = delete;
  ResettingProxy& operator=(const ResettingProxy&) = delete;

  int port() const { return port_; }
  // Connections accepted, and connections reset, so far.
  int accepted() const { return accepted_; }
  int resets() const { return resets_; }

 private:
  void acceptLoop();
  void relay(int client, bool doomed);

  const int upstreamPort_;
  const int nth_;
  const std::size_t resetAfterBytes_;
  int listener_ = -1;
  int stopPipe_[2] = {-1, -1};  // written once to end every wait
  int port_ = 0;
  std::atomic<int> accepted_ = 0;
  std::atomic<int> resets_ = 0;
  std::thread acceptor_;
  std::mutex relaysLock_;  // guards relays_
  std::vector<std::thread> relays_;
};

}  // namespace tessary::testing
