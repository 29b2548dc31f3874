#pragma once

// The tus server of examples/destinations-test (@tus/server with @tus/file-store), started by a
// test under node, which scripts/setup installs.

#include <httplib.h>

#include <filesystem>
#include <memory>
#include <optional>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "support/server_process.h"
#include "support/test_files.h"

namespace tessary::testing {

class TusServerProcess {
 public:
  // Creates uploads at /files/, stored under `directory`/uploads, each request authenticated by
  // "Authorization: Bearer `token`"; port() is 0 when it did not start, and log() says why.
  TusServerProcess(const std::string& node, const std::filesystem::path& servers,
                   const std::filesystem::path& directory, const std::string& token)
      : log_(directory / "tus-server.log"), uploads_(directory / "uploads") {
    std::filesystem::create_directories(uploads_);
    server_ = std::make_unique<ServerProcess>(
        node, std::vector<std::string>{(servers / "tus-server.js").string(), uploads_.string(), token}, log_);
    const std::optional<std::string> line = server_->readLine();
    std::smatch port;
    if (line && std::regex_match(*line, port, std::regex(R"(\{"port":(\d+)\})"))) port_ = std::stoi(port[1]);
  }

  int port() const { return port_; }
  std::string log() const { return readFile(log_); }
  // Where the upload of ID is stored.
  std::filesystem::path stored(const std::string& id) const { return uploads_ / id; }

  // One line per tus request so far: "METHOD PATH", and " offset=N received=M" for a PATCH.
  std::vector<std::string> requests() const {
    httplib::Client client("127.0.0.1", port_);
    httplib::Result reply = client.Get("/__requests");
    std::vector<std::string> lines;
    std::istringstream text(reply ? reply->body : "");
    for (std::string line; std::getline(text, line);) lines.push_back(line);
    return lines;
  }

  // The next PATCH is stored for its first `bytes` only and answered once its client has gone.
  void stallAfter(std::size_t bytes) const {
    httplib::Client("127.0.0.1", port_).Post("/__stall?after=" + std::to_string(bytes));
  }
  bool stalled() const {
    httplib::Result reply = httplib::Client("127.0.0.1", port_).Get("/__stalled");
    return reply && reply->body == "yes";
  }

 private:
  std::filesystem::path log_;
  std::filesystem::path uploads_;
  std::unique_ptr<ServerProcess> server_;  // stopped by its process id when this ends
  int port_ = 0;
};

}  // namespace tessary::testing
