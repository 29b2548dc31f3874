// What tessary-upload does around one upload, through the real binary, workers and servers: several
// files at once (--jobs), the link passed on to a URL shortener (--then), and another destination
// taking an upload that failed (--fallback).

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>
#include <httplib.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include <tessary/client/child_process.h>
#include "demo_host_process.h"
#include "protocol/json_writer.h"
#include "support/process_probes.h"
#include "support/test_files.h"
#include "support/test_server.h"
#include "support/upload_routes.h"
#include "support/worker_process.h"

#ifndef TESSARY_UPLOAD_COMMAND
#error "TESSARY_UPLOAD_COMMAND must name the tessary-upload binary"
#endif

namespace tessary::testing {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// An upload script that sends the file to `url` and answers with the reply's body, failing on a
// status of 400 or more, as a host's own script does.
std::string checkingScript(const std::string& url) {
  return "function uploadFile(file) {\n"
         "  return new Promise(function (resolve, reject) {\n"
         "    nativeUploadFile(" +
         jsonQuoted(url) +
         ", 'POST', {}, file.path, {}, function (error, status, body) {\n"
         "      if (error !== null) reject(error);\n"
         "      else if (status >= 400) reject(new Error('the host answered ' + status));\n"
         "      else resolve(body);\n"
         "    });\n"
         "  });\n"
         "}\n";
}

// The Location of the answer to GET `path` on 127.0.0.1:`port`, read off the wire.
std::string locationOf(int port, const std::string& path) {
  const int socket = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<std::uint16_t>(port));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  std::string answer;
  if (socket >= 0 && ::connect(socket, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0) {
    const std::string request = "GET " + path + " HTTP/1.0\r\n\r\n";
    if (::send(socket, request.data(), request.size(), MSG_NOSIGNAL) > 0) {
      char buffer[4096];
      for (ssize_t got; (got = ::recv(socket, buffer, sizeof buffer, 0)) > 0;) answer.append(buffer, got);
    }
  }
  if (socket >= 0) ::close(socket);
  std::smatch location;
  return std::regex_search(answer, location, std::regex("\r\nLocation: ([^\r]*)\r\n")) ? location[1].str() : "";
}

std::vector<std::string> linesOf(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream stream(text);
  for (std::string line; std::getline(stream, line);) lines.push_back(line);
  return lines;
}

// The process ids of the workers `parent` has started and not reaped.
std::vector<pid_t> workersOf(pid_t parent) {
  std::vector<pid_t> workers;
  std::istringstream children(
      readFile("/proc/" + std::to_string(parent) + "/task/" + std::to_string(parent) + "/children"));
  for (pid_t child; children >> child;) {
    // The kernel keeps 15 bytes of the name.
    if (readFile("/proc/" + std::to_string(child) + "/comm").starts_with("tessary-upload-")) workers.push_back(child);
  }
  return workers;
}

// Uploads that the route holds until `hold` of them are in flight at once (or all `expected` have
// come), counting the most in flight at any time.
struct HeldUploads {
  std::mutex lock;
  std::condition_variable changed;
  int inFlight = 0;  // guarded by lock, as are the rest
  int most = 0;
  int arrived = 0;
  int hold = 3;
  int expected = 0;
  bool released = false;  // every request answered at once from now on

  void add(httplib::Server& server) {
    server.Post("/held", [this](const httplib::Request& request, httplib::Response& response) {
      std::unique_lock<std::mutex> held(lock);
      ++arrived;
      most = std::max(most, ++inFlight);
      changed.notify_all();
      changed.wait_for(held, 30s, [this] { return released || inFlight >= hold || arrived >= expected; });
      --inFlight;
      const std::string name = request.files.empty() ? "none" : request.files.begin()->second.filename;
      response.set_content("https://files.example.test/" + name, "text/plain");
    });
  }
  void release() {
    std::lock_guard<std::mutex> held(lock);
    released = true;
    changed.notify_all();
  }
};

// Releases the held uploads as it goes: declared after the server, so that the server's threads
// are free to end when it stops.
struct ReleasedFirst {
  HeldUploads& held;
  ~ReleasedFirst() { held.release(); }
};

class ManyAndAfterTest : public ::testing::Test {
 protected:
  ProcessResult run(const std::vector<std::string>& arguments) {
    return runProcess(TESSARY_UPLOAD_COMMAND, arguments, "", 60s, environment());
  }
  std::vector<std::string> environment() const {
    return {"XDG_CONFIG_HOME=" + (scratch_.path() / "config").string(),
            "XDG_STATE_HOME=" + (scratch_.path() / "state").string(), "HOME=" + scratch_.path().string(),
            "DBUS_SESSION_BUS_ADDRESS=unix:path=" + (scratch_.path() / "no-bus").string()};
  }
  void add(const std::vector<std::string>& arguments) {
    std::vector<std::string> command = {"destination", "add"};
    command.insert(command.end(), arguments.begin(), arguments.end());
    const ProcessResult added = run(command);
    ASSERT_EQ(added.exitStatus, 0) << added.standardError;
  }
  std::vector<std::string> historyLines() {
    return linesOf(readFile(scratch_.path() / "state/tessary-upload/history.jsonl"));
  }

  ScratchDirectory scratch_;
  HeldUploads held_;
};

// Ten files at --jobs 3: each URL on its line in the order given, never more than three workers at
// once, the one that cannot be read told by its name while the others go, one history entry each.
TEST_F(ManyAndAfterTest, TenFilesGoThreeAtATimeAndAreToldInTheirOrder) {
  held_.expected = 9;
  TestServer server([this](httplib::Server& routes, TestServer&) { held_.add(routes); });
  const fs::path script = scratch_.writeFile("held.js", checkingScript(server.url("/held")));
  std::vector<std::string> arguments = {"--jobs", "3", script.string()};
  std::vector<std::string> expected;
  for (int i = 0; i < 10; ++i) {
    const std::string name = "file" + std::to_string(i) + ".txt";
    if (i == 4) {
      arguments.push_back((scratch_.path() / "missing.txt").string());
      continue;
    }
    arguments.push_back(scratch_.writeFile(name, "content " + std::to_string(i)).string());
    expected.push_back("https://files.example.test/" + name);
  }
  const ProcessResult ran = run(arguments);
  EXPECT_EQ(ran.exitStatus, 1) << ran.standardError;
  EXPECT_EQ(linesOf(ran.standardOutput), expected);
  EXPECT_NE(
      ran.standardError.find("tessary-upload: " + (scratch_.path() / "missing.txt").string() + ": cannot upload "),
      std::string::npos)
      << ran.standardError;
  {
    std::lock_guard<std::mutex> counted(held_.lock);
    EXPECT_EQ(held_.most, 3) << "three at once, never more";
    EXPECT_EQ(held_.arrived, 9);
  }
  EXPECT_EQ(historyLines().size(), 9u);

  // All of them answered: exit status 0.
  arguments.erase(std::find(arguments.begin(), arguments.end(), (scratch_.path() / "missing.txt").string()));
  held_.release();
  const ProcessResult all = run(arguments);
  EXPECT_EQ(all.exitStatus, 0) << all.standardError;
  EXPECT_EQ(linesOf(all.standardOutput), expected);
}

// SIGINT while several upload: every worker ends, and so does the command, by the signal.
TEST_F(ManyAndAfterTest, AnInterruptLeavesNoWorker) {
  held_.expected = 1000;  // held until released
  held_.hold = 1000;
  TestServer server([this](httplib::Server& routes, TestServer&) { held_.add(routes); });
  ReleasedFirst releasedFirst{held_};
  const fs::path script = scratch_.writeFile("held.js", checkingScript(server.url("/held")));
  ChildProcessOptions options;
  options.arguments = {"--jobs", "3", script.string()};
  for (int i = 0; i < 6; ++i) {
    options.arguments.push_back(scratch_.writeFile("f" + std::to_string(i), "x").string());
  }
  options.environment = environment();
  options.errors = ErrorStream::capture;
  auto started = ChildProcess::start(TESSARY_UPLOAD_COMMAND, std::move(options));
  ASSERT_TRUE(started.ok()) << started.status().message();
  ChildProcess& command = **started;
  ASSERT_TRUE(eventually(
      [&] {
        command.step();
        std::lock_guard<std::mutex> counted(held_.lock);
        return held_.arrived == 3;
      },
      30s));
  const std::vector<pid_t> workers = workersOf(command.id());
  EXPECT_EQ(workers.size(), 3u);
  command.signal(SIGINT);
  const auto deadline = std::chrono::steady_clock::now() + 30s;
  while (!command.step(100ms) && std::chrono::steady_clock::now() < deadline) {
  }
  ASSERT_TRUE(command.ended());
  EXPECT_EQ(command.end()->signal, SIGINT) << command.errors();
  EXPECT_NE(command.errors().find("interrupted by SIGINT: 6 of 6 uploads were cancelled"), std::string::npos)
      << command.errors();
  for (pid_t worker : workers) {
    EXPECT_TRUE(eventually([worker] { return !fs::exists("/proc/" + std::to_string(worker)); }, 10s)) << worker;
  }
  std::lock_guard<std::mutex> counted(held_.lock);
  EXPECT_EQ(held_.arrived, 3) << "none started after the signal";
}

// The demo host's shortener after an upload to it, as a destination's default and on the command
// line, and a file shaped as the public collection's shorteners against a server playing its API:
// the link printed is the short one, which leads to the file; the history keeps both.
TEST_F(ManyAndAfterTest, TheLinkGoesOnToAShortener) {
  DemoHostProcess host(scratch_.path() / "store");
  ASSERT_GT(host.port(), 0);
  const std::string config = readFile(fs::path(TESSARY_EXAMPLES_DIR) / "sxcu" / "demo-host-short.sxcu");
  const fs::path shortener = scratch_.writeFile(
      "short.sxcu", std::regex_replace(config, std::regex("http://127\\.0\\.0\\.1:8080"), host.baseUrl()));
  add({"short", shortener.string()});
  add({"files", "demo-host", "--set", "baseUrl=" + host.baseUrl(), "--then", "short"});
  const ProcessResult shown = run({"destination", "show", "files"});
  EXPECT_NE(shown.standardOutput.find("  then: short\n"), std::string::npos) << shown.standardOutput;

  const std::string bytes = "the file behind the short link";
  const fs::path file = scratch_.writeFile("photo.txt", bytes);
  const ProcessResult ran = run({"--to", "files", file.string()});
  ASSERT_EQ(ran.exitStatus, 0) << ran.standardError;
  ASSERT_TRUE(ran.standardOutput.starts_with(host.baseUrl() + "/s/")) << ran.standardOutput;
  const std::string longLink = locationOf(
      host.port(),
      ran.standardOutput.substr(host.baseUrl().size(), ran.standardOutput.size() - 1 - host.baseUrl().size()));
  ASSERT_TRUE(longLink.starts_with(host.baseUrl() + "/f/")) << longLink;
  auto served = host.client().Get(longLink.substr(host.baseUrl().size()));
  ASSERT_TRUE(served);
  EXPECT_EQ(served->body, bytes);
  const std::vector<std::string> history = historyLines();
  ASSERT_EQ(history.size(), 2u);
  EXPECT_NE(history[0].find(jsonQuoted(longLink)), std::string::npos) << history[0];
  EXPECT_NE(history[1].find(jsonQuoted(ran.standardOutput.substr(0, ran.standardOutput.size() - 1))), std::string::npos)
      << history[1];

  // A shortener of the public collection's shape: a GET with the link in the query, the answer
  // plain text. --then on the run wins over the destination's.
  TestServer api([](httplib::Server& routes, TestServer&) {
    routes.Get("/create.php", [](const httplib::Request& request, httplib::Response& response) {
      response.set_content(request.get_param_value("format") == "simple" && request.has_param("url")
                               ? "https://sh.example/Xy7"
                               : "Error: Please enter a valid URL to shorten",
                           "text/plain");
    });
  });
  const fs::path publicShortener = scratch_.writeFile(
      "public.sxcu", "{\n  \"Version\": \"13.1.0\",\n  \"Name\": \"a public shortener\",\n"
                     "  \"DestinationType\": \"URLShortener\",\n  \"RequestMethod\": \"GET\",\n"
                     "  \"RequestURL\": \"" +
                         api.url("/create.php") +
                         "\",\n  \"Parameters\": {\n    \"format\": \"simple\",\n    \"url\": \"$input$\"\n  },\n"
                         "  \"URL\": \"$response$\"\n}\n");
  add({"public", publicShortener.string()});
  const ProcessResult viaPublic = run({"--to", "files", "--then", "public", file.string()});
  ASSERT_EQ(viaPublic.exitStatus, 0) << viaPublic.standardError;
  EXPECT_EQ(viaPublic.standardOutput, "https://sh.example/Xy7\n");
  const auto asked = api.lastRequest("/create.php");
  ASSERT_TRUE(asked);
  EXPECT_NE(asked->query.find("url=http%3A%2F%2F127.0.0.1%3A" + std::to_string(host.port()) + "%2Ff%2F"),
            std::string::npos)
      << asked->query;

  // A shortener that fails leaves the upload's own link printed, and says why.
  const ProcessResult refused = run({"--to", "files", "--then", "nowhere", file.string()});
  EXPECT_EQ(refused.exitStatus, 1);
  EXPECT_TRUE(refused.standardOutput.starts_with(host.baseUrl() + "/f/")) << refused.standardOutput;
  EXPECT_NE(refused.standardError.find("the link did not go on to destination nowhere: "), std::string::npos)
      << refused.standardError;
}

// A destination that answers 503 hands the same file to the fallback, which says so; a cancelled
// upload goes nowhere else.
TEST_F(ManyAndAfterTest, AFailedUploadFallsBackAndACancelledOneDoesNot) {
  DemoHostProcess host(scratch_.path() / "store");
  ASSERT_GT(host.port(), 0);
  UploadRoutes routes;
  TestServer server(routes.adder());
  add({"spare", "demo-host", "--set", "baseUrl=" + host.baseUrl()});
  add({"down", scratch_.writeFile("down.js", checkingScript(server.url("/status/503"))).string(), "--fallback",
       "spare"});
  const std::string bytes = "taken by the spare";
  const fs::path file = scratch_.writeFile("note.txt", bytes);

  for (const std::vector<std::string>& arguments :
       {std::vector<std::string>{"--to", "down", file.string()},
        std::vector<std::string>{"--to", "down", "--fallback", "spare", file.string()}}) {
    const ProcessResult ran = run(arguments);
    ASSERT_EQ(ran.exitStatus, 0) << ran.standardError;
    ASSERT_TRUE(ran.standardOutput.starts_with(host.baseUrl() + "/f/")) << ran.standardOutput;
    EXPECT_NE(ran.standardError.find("tessary-upload: destination down failed: "), std::string::npos)
        << ran.standardError;
    EXPECT_NE(ran.standardError.find("the host answered 503; uploading to destination spare instead\n"),
              std::string::npos)
        << ran.standardError;
    auto served = host.client().Get(
        ran.standardOutput.substr(host.baseUrl().size(), ran.standardOutput.size() - 1 - host.baseUrl().size()));
    ASSERT_TRUE(served);
    EXPECT_EQ(served->body, bytes);
  }

  // Cancelled while the first destination reads nothing of it: the spare gets nothing.
  add({"stalls", scratch_.writeFile("stall.js", checkingScript(server.url("/upload/stall"))).string(), "--fallback",
       "spare"});
  const std::size_t stored = filesUnder(scratch_.path() / "store").size();
  ChildProcessOptions options;
  options.arguments = {"--to", "stalls", file.string()};
  options.environment = environment();
  options.errors = ErrorStream::capture;
  auto started = ChildProcess::start(TESSARY_UPLOAD_COMMAND, std::move(options));
  ASSERT_TRUE(started.ok());
  ChildProcess& command = **started;
  ASSERT_TRUE(eventually(
      [&] {
        command.step();
        return server.hasArrived("/upload/stall");
      },
      30s));
  command.signal(SIGINT);
  const auto deadline = std::chrono::steady_clock::now() + 30s;
  while (!command.step(100ms) && std::chrono::steady_clock::now() < deadline) {
  }
  ASSERT_TRUE(command.ended());
  EXPECT_EQ(command.end()->signal, SIGINT) << command.errors();
  EXPECT_EQ(command.errors().find("spare"), std::string::npos) << command.errors();
  EXPECT_EQ(filesUnder(scratch_.path() / "store").size(), stored);
}

}  // namespace
}  // namespace tessary::testing
