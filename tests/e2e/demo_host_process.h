#pragma once

// tessary-demo-host started by a test, as `make demo` and script authors run it.

#include <signal.h>

#include <httplib.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include <tessary/client/child_process.h>

#ifndef TESSARY_DEMO_HOST
#error "TESSARY_DEMO_HOST must name the demo host binary"
#endif

namespace tessary::testing {

// The demo host running in the background; killed if a test did not stop it.
class DemoHostProcess {
 public:
  explicit DemoHostProcess(const std::filesystem::path& directory,
                           const std::vector<std::string>& extraArguments = {}) {
    // A test's client may still be sending a body that the host refused and stopped reading: the
    // write must fail, not end the test with SIGPIPE.
    ::signal(SIGPIPE, SIG_IGN);
    ChildProcessOptions options;
    options.arguments = {"--dir", directory.string(), "--port", "0"};
    options.arguments.insert(options.arguments.end(), extraArguments.begin(), extraArguments.end());
    options.environment = std::vector<std::string>{};
    options.errors = ErrorStream::discard;
    auto started = ChildProcess::start(TESSARY_DEMO_HOST, std::move(options));
    if (!started.ok()) return;
    process_ = std::move(started).value();
    // The first line of its output is its address; nothing after it is read.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    std::string& output = process_->output();
    while (output.find('\n') == std::string::npos && !process_->outputClosed() &&
           std::chrono::steady_clock::now() < deadline) {
      process_->step(std::chrono::milliseconds(100));
    }
    const std::string line = output.substr(0, output.find('\n'));
    process_->closeOutput();
    baseUrl_ = line;
    if (auto colon = line.rfind(':'); colon != std::string::npos) port_ = std::atoi(line.c_str() + colon + 1);
  }

  const std::string& baseUrl() const { return baseUrl_; }
  int port() const { return port_; }
  httplib::Client client() const { return httplib::Client("127.0.0.1", port_); }

  // Sends `signal` and returns the exit status, or -1 when it did not end within five seconds.
  int stop(int signal) {
    process_->signal(signal);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (!process_->step(std::chrono::milliseconds(100))) {
      if (std::chrono::steady_clock::now() >= deadline) return -1;
    }
    return process_->end()->shellStatus();
  }

 private:
  std::unique_ptr<ChildProcess> process_;
  std::string baseUrl_;
  int port_ = 0;
};

}  // namespace tessary::testing
