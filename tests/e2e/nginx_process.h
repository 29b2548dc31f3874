#pragma once

// nginx (scripts/setup installs it) run by a test in the foreground on 127.0.0.1 at a port of its
// own, with the lines of its server block given by the test; its logs and temporary files stay
// under the test's directory.

#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "support/server_process.h"
#include "support/test_files.h"

namespace tessary::testing {

class NginxProcess {
 public:
  // Starts nginx with `serverLines` inside its one server block; port() is 0 when it did not start,
  // and log() says why.
  NginxProcess(const std::string& nginx, const std::filesystem::path& directory, const std::string& serverLines)
      : directory_(directory) {
    const std::string dir = directory.string();
    std::filesystem::create_directories(directory);
    const int port = unusedLoopbackPort();
    std::string config = "daemon off;\nmaster_process off;\npid " + dir + "/nginx.pid;\nerror_log " + dir +
                         "/error.log;\nevents { worker_connections 64; }\nhttp {\n  access_log off;\n";
    for (const char* kind : {"client_body", "proxy", "fastcgi", "uwsgi", "scgi"}) {
      config += "  " + std::string(kind) + "_temp_path " + dir + "/" + kind + ";\n";
    }
    config += "  server {\n    listen 127.0.0.1:" + std::to_string(port) + ";\n" + serverLines + "  }\n}\n";
    std::ofstream(directory / "nginx.conf") << config;
    server_ = std::make_unique<ServerProcess>(
        nginx, std::vector<std::string>{"-p", dir, "-c", dir + "/nginx.conf", "-e", dir + "/error.log"},
        directory / "nginx.stderr");
    if (acceptsConnections(port)) port_ = port;
  }

  int port() const { return port_; }
  std::string log() const { return readFile(directory_ / "error.log") + readFile(directory_ / "nginx.stderr"); }

 private:
  std::filesystem::path directory_;
  std::unique_ptr<ServerProcess> server_;  // stopped by its process id when this ends
  int port_ = 0;
};

// The lines of a server block that serve `root`/www/uploads/ as a WebDAV collection taking PUT and
// DELETE behind Basic authentication, `user` with `password` alone (written to `root`/htpasswd).
inline std::string webDavLines(const std::filesystem::path& root, const std::string& user,
                               const std::string& password) {
  std::filesystem::create_directories(root / "www" / "uploads");
  std::ofstream(root / "htpasswd") << user << ":{PLAIN}" << password << "\n";
  const std::string dir = root.string();
  return "    root " + dir +
         "/www;\n"
         "    location /uploads/ {\n"
         "      dav_methods PUT DELETE;\n"
         "      client_max_body_size 0;\n"
         "      auth_basic \"uploads\";\n"
         "      auth_basic_user_file " +
         dir + "/htpasswd;\n    }\n";
}

// The lines of a server block that pass every request to 127.0.0.1:`port` as it came (its Host
// field too, so that signatures and the addresses a server makes hold), streaming each body as it
// arrives, and that refuse a body larger than `largestBody` (nginx's size: 100m) with 413.
inline std::string reverseProxyLines(int port, const std::string& largestBody) {
  return "    location / {\n"
         "      client_max_body_size " +
         largestBody +
         ";\n"
         "      proxy_pass http://127.0.0.1:" +
         std::to_string(port) +
         ";\n"
         "      proxy_http_version 1.1;\n"
         "      proxy_set_header Host $http_host;\n"
         "      proxy_set_header Connection \"\";\n"
         "      proxy_request_buffering off;\n"
         "      proxy_buffering off;\n"
         "    }\n";
}

}  // namespace tessary::testing
