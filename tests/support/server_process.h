#pragma once

// A server program that tests run beside them (another project's server, say), started on
// 127.0.0.1 and stopped by its process id.

#include <netinet/in.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <tessary/client/child_process.h>

namespace tessary::testing {

class ServerProcess {
 public:
  // Starts `program` with `arguments` and this process's environment. Its standard input is a
  // pipe held open until the server is stopped, so that a server that ends at the end of its
  // input cannot outlive the tests; standard error goes to the file `errorLog`. Throws
  // std::runtime_error when it cannot start.
  ServerProcess(const std::string& program, const std::vector<std::string>& arguments,
                const std::filesystem::path& errorLog);
  // Sends SIGTERM, and SIGKILL when it has not ended after a few seconds, then reaps it.
  ~ServerProcess();
  ServerProcess(const ServerProcess&) = delete;
  ServerProcess& operator=(const ServerProcess&) = delete;

  // The next line of its standard output, without the line feed; none when it ended its output or
  // no line came within `timeout`.
  std::optional<std::string> readLine(std::chrono::milliseconds timeout = std::chrono::seconds(20));
  pid_t id() const { return process_->id(); }

 private:
  std::unique_ptr<ChildProcess> process_;
};

// The address 127.0.0.1:`port`, for bind and connect.
sockaddr_in loopbackAddress(int port);

// A port on 127.0.0.1 that was free a moment ago: bound to port 0, read back and released, for a
// server that cannot report the port it chose.
int unusedLoopbackPort();

// True once a connection to 127.0.0.1:`port` is accepted, false when `limit` passes first.
bool acceptsConnections(int port, std::chrono::milliseconds limit = std::chrono::seconds(20));

}  // namespace tessary::testing
