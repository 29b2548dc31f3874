#pragma once

// The S3-compatible server of examples/destinations-test (s3rver behind a check that signs every
// request again with aws4), started by a test under node, which scripts/setup installs.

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

class S3ServerProcess {
 public:
  // Serves `bucket`, stored under `directory`/storage, checking signatures against
  // `secretAccessKey`; port() is 0 when it did not start, and log() says why.
  S3ServerProcess(const std::string& node, const std::filesystem::path& servers, const std::filesystem::path& directory,
                  const std::string& bucket, const std::string& secretAccessKey)
      : log_(directory / "s3-server.log") {
    std::filesystem::create_directories(directory / "storage");
    server_ = std::make_unique<ServerProcess>(
        node,
        std::vector<std::string>{(servers / "s3-server.js").string(), (directory / "storage").string(), bucket,
                                 secretAccessKey},
        log_);
    const std::optional<std::string> line = server_->readLine();
    std::smatch port;
    if (line && std::regex_match(*line, port, std::regex(R"(\{"port":(\d+)\})"))) port_ = std::stoi(port[1]);
  }

  int port() const { return port_; }
  std::string log() const { return readFile(log_); }

  // GET `path`, as it is (no encoding).
  httplib::Result get(const std::string& path) const {
    httplib::Client client("127.0.0.1", port_);
    client.set_url_encode(false);
    return client.Get(path.c_str());
  }

  // POST `path`: the server's controls, such as /__private and /__clock?ahead=SECONDS.
  httplib::Result post(const std::string& path) const {
    httplib::Client client("127.0.0.1", port_);
    return client.Post(path.c_str());
  }

  // One line per signed request the server received: "ok ...", "mismatch ..." or, for a presigned
  // one it refused, "refused ...".
  std::vector<std::string> signatureChecks() const {
    httplib::Result reply = get("/__signature-checks");
    std::vector<std::string> lines;
    std::istringstream text(reply ? reply->body : "");
    for (std::string line; std::getline(text, line);) lines.push_back(line);
    return lines;
  }

 private:
  std::filesystem::path log_;
  std::unique_ptr<ServerProcess> server_;  // stopped by its process id when this ends
  int port_ = 0;
};

}  // namespace tessary::testing
