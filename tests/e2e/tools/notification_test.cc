// tessary-upload --notify against a private session bus started by the test, where a recorder
// owns the notification service and prints each Notify call it receives.

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/unique_fd.h"
#include "private_session.h"
#include "protocol/json_writer.h"
#include "support/server_process.h"
#include "support/test_files.h"
#include "support/test_server.h"
#include "support/upload_routes.h"
#include "support/worker_process.h"
#include "tessary_upload_process.h"

#ifndef TESSARY_NOTIFICATION_RECORDER
#error "TESSARY_NOTIFICATION_RECORDER must name the tests' notification service"
#endif

namespace tessary::testing {
namespace {

namespace fs = std::filesystem;

// The last line of standard error, without the program's name and the line feed.
std::string lastErrorLine(const std::string& errors) {
  const std::size_t start = errors.rfind("tessary-upload: ", errors.empty() ? 0 : errors.size() - 2);
  return start == std::string::npos ? "" : errors.substr(start + 16, errors.size() - start - 17);
}

// The line the recorder prints for a Notify call of tessary-upload's.
std::string notifyLine(const std::string& summary, const std::string& body) {
  return "[\"tessary-upload\",0,\"\"," + jsonQuoted(summary) + "," + jsonQuoted(body) + ",[],-1]";
}

class NotificationTest : public ::testing::Test {
 protected:
  void SetUp() override {
    bus_ = std::make_unique<PrivateBus>(directory_.path());
    ASSERT_FALSE(bus_->address().empty()) << bus_->log();
    address_ = bus_->address();
  }

  // Starts the recorder on the bus, answering GetCapabilities with `capabilities`, and waits until
  // it owns the name.
  void startService(const std::vector<std::string>& capabilities) {
    service_ = startNotificationRecorder(TESSARY_NOTIFICATION_RECORDER, address_, capabilities,
                                         directory_.path() / "service.log");
    ASSERT_EQ(service_->readLine(), "ready") << readFile(directory_.path() / "service.log");
  }

  ProcessResult upload(const std::vector<std::string>& arguments, std::vector<std::string> environment = {}) {
    if (environment.empty()) environment = {"DBUS_SESSION_BUS_ADDRESS=" + address_};
    return TessaryUploadProcess{environment}.run(arguments);
  }

  std::string write(const std::string& name, const std::string& contents) {
    return directory_.writeFile(name, contents).string();
  }

  ScratchDirectory directory_;
  std::unique_ptr<PrivateBus> bus_;  // stopped by its process id as the test ends
  std::unique_ptr<ServerProcess> service_;
  std::string address_;
};

TEST_F(NotificationTest, ASuccessShowsTheUrlAndWhetherItWasCopied) {
  startService({"body", "body-markup"});
  UploadRoutes routes;
  TestServer server(routes.adder());
  const std::string script = write("s.js", uploadFileScript(server.url("/upload")));
  const std::string file = write("a.txt", "a");
  const fs::path tools = directory_.path() / "tools";
  fs::create_directories(tools);
  std::ofstream(tools / "wl-copy") << "#!/bin/sh\n/bin/cat > /dev/null\n";
  fs::permissions(tools / "wl-copy", fs::perms::owner_all);
  const std::string wayland = "WAYLAND_DISPLAY=wayland-0";
  const std::string bus = "DBUS_SESSION_BUS_ADDRESS=" + address_;
  struct Case {
    std::vector<std::string> arguments;
    std::vector<std::string> environment;
    int exitStatus;
    std::string line;
  };
  const std::string url = "https://files.example.test/a.txt";
  const std::vector<Case> cases = {
      {{"--notify", script, file}, {bus}, 0, notifyLine("Uploaded", url)},
      {{"--notify", "--json", script, file}, {bus}, 0, notifyLine("Uploaded", url)},
      {{"--notify", "--copy", script, file},
       {bus, "PATH=" + tools.string(), wayland},
       0,
       notifyLine("Uploaded and copied", url)},
      {{"--copy", "--notify", script, file},
       {bus, "PATH=" + (tools / "none").string(), wayland},
       3,
       notifyLine("Uploaded, not copied",
                  url + "\nthe URL could not be copied: neither wl-copy nor xclip is installed")},
      // A service that reads markup gets the URL escaped; its text is the URL again.
      {{"--notify", "--name", "a&b<c>.txt", script, file},
       {bus},
       0,
       notifyLine("Uploaded", "https://files.example.test/a&amp;b&lt;c&gt;.txt")},
  };
  for (const Case& test : cases) {
    SCOPED_TRACE(test.arguments[1]);
    const ProcessResult run = upload(test.arguments, test.environment);
    EXPECT_EQ(run.exitStatus, test.exitStatus) << run.standardError;
    EXPECT_TRUE(contains(run.standardOutput, "https://files.example.test/")) << run.standardOutput;
    EXPECT_FALSE(contains(run.standardError, "notification")) << run.standardError;
    EXPECT_EQ(service_->readLine(), test.line);
  }
}

// Several files post one notification for the whole: how many went and how many failed, each URL
// on its line and the first failure's reason.
TEST_F(NotificationTest, SeveralFilesPostOneNotification) {
  startService({"body"});
  UploadRoutes routes;
  TestServer server(routes.adder());
  const std::string script = write("s.js", uploadFileScript(server.url("/upload")));
  const std::string missing = (directory_.path() / "gone.txt").string();
  const ProcessResult run =
      upload({"--notify", "--jobs", "2", script, write("a.txt", "a"), missing, write("b.txt", "b")});
  EXPECT_EQ(run.exitStatus, 1) << run.standardError;
  EXPECT_EQ(run.standardOutput, "https://files.example.test/a.txt\nhttps://files.example.test/b.txt\n");
  EXPECT_EQ(
      service_->readLine(),
      notifyLine("2 uploaded, 1 failed", "https://files.example.test/a.txt\nhttps://files.example.test/b.txt\n" +
                                             missing + ": cannot upload " + missing + ": No such file or directory"));
}

// A destination added with --notify, and config.json's {"notify": true} for every run, notify
// without --notify; --no-notify turns either off for one run. A run that posts nothing is shown by
// the next line the recorder prints being the later run's.
TEST_F(NotificationTest, DestinationsAndTheConfigurationCanMakeNotifyTheDefault) {
  startService({"body"});
  UploadRoutes routes;
  TestServer server(routes.adder());
  const std::string script = write("s.js", uploadFileScript(server.url("/upload")));
  const fs::path config = directory_.path() / "config";
  const std::vector<std::string> environment = {"DBUS_SESSION_BUS_ADDRESS=" + address_,
                                                "XDG_CONFIG_HOME=" + config.string()};
  ASSERT_EQ(upload({"destination", "add", "loud", script, "--notify"}, environment).exitStatus, 0);
  ASSERT_EQ(upload({"destination", "add", "quiet", script}, environment).exitStatus, 0);
  ASSERT_EQ(upload({"destination", "default", "loud"}, environment).exitStatus, 0);
  struct Case {
    std::vector<std::string> arguments;  // then a file of this name, which the URL ends with
    std::string name;
    bool notifies;
  };
  auto runs = [&](const std::vector<Case>& cases) {
    for (const Case& test : cases) {
      SCOPED_TRACE(test.name);
      std::vector<std::string> arguments = test.arguments;
      arguments.push_back(write(test.name, "a"));
      const ProcessResult run = upload(arguments, environment);
      EXPECT_EQ(run.exitStatus, 0) << run.standardError;
      if (test.notifies) {
        EXPECT_EQ(service_->readLine(), notifyLine("Uploaded", "https://files.example.test/" + test.name));
      }
    }
  };
  runs({
      {{}, "default.txt", true},
      {{"--no-notify"}, "off.txt", false},
      {{"--to", "quiet"}, "quiet.txt", false},
      {{script}, "script.txt", false},
      {{"--to", "quiet", "--notify"}, "asked.txt", true},
  });
  write("config/tessary-upload/config.json", "{\"notify\": true}\n");
  runs({
      {{"--no-notify", script}, "off-too.txt", false},
      {{script}, "every.txt", true},
      {{"--to", "quiet"}, "quiet-too.txt", true},
  });
  // A configuration that cannot be read is said, and the run goes on without a notification.
  write("config/tessary-upload/config.json", "{\"notify\": \"yes\"}\n");
  const ProcessResult run = upload({script, write("bad.txt", "a")}, environment);
  EXPECT_EQ(run.exitStatus, 0);
  EXPECT_TRUE(contains(run.standardError, "is no true or false; no notification by default")) << run.standardError;
  runs({{{"--to", "loud"}, "last.txt", true}});
}

TEST_F(NotificationTest, AFailureShowsItsOneLineReason) {
  startService({"body"});
  const std::string file = write("a.txt", "a");
  const std::vector<std::vector<std::string>> cases = {
      // No server listens there: the worker's failure.
      {"--notify", write("s.js", uploadFileScript("http://127.0.0.1:" + std::to_string(unusedLoopbackPort()) + "/")),
       file},
      // The same with --json, which prints no sentence of its own.
      {"--notify", "--json", write("j.js", "function uploadFile() { throw new Error('a <b> & c'); }"), file},
      // A failure before the worker starts.
      {"--notify", (directory_.path() / "missing.js").string(), file},
      // A cancelled capture (an empty standard input) before it, which posts nothing: the line the
      // recorder prints next is the failure's.
      {"--notify", (directory_.path() / "also-missing.js").string(), file},
  };
  for (const auto& arguments : cases) {
    SCOPED_TRACE(arguments[1]);
    if (contains(arguments[1], "also-missing")) {
      const ProcessResult cancelled = upload({"--notify", "--screenshot", "-", write("i.js", "")});
      EXPECT_EQ(cancelled.exitStatus, 4);
      EXPECT_EQ(cancelled.standardError,
                "tessary-upload: nothing was read from standard input: there is no screenshot (was the capture "
                "cancelled?)\n");
    }
    const ProcessResult run = upload(arguments);
    EXPECT_EQ(run.exitStatus, 1);
    const std::optional<std::string> line = service_->readLine();
    ASSERT_TRUE(line);
    if (arguments[1] == "--json") {
      EXPECT_EQ(*line, notifyLine("Upload failed", "error (runtimeError): the upload failed: Error: a <b> & c"));
    } else {
      EXPECT_EQ(*line, notifyLine("Upload failed", lastErrorLine(run.standardError))) << run.standardError;
    }
  }
}

// Without a service the upload's outcome stands, and one line says why nothing was shown; a bus
// that never answers is given up after a couple of seconds.
TEST_F(NotificationTest, WithoutAServiceOneLineSaysSoAndTheOutcomeStands) {
  const fs::path silent = directory_.path() / "silent";
  const UniqueFd listener = silentUnixSocket(silent);
  ASSERT_TRUE(listener.valid());

  const std::string good = write("good.js", "function uploadFile() { return 'https://x.test/a'; }");
  const std::string bad = write("bad.js", "function uploadFile() { throw new Error('boom'); }");
  const std::string file = write("a.txt", "a");
  struct Case {
    std::vector<std::string> environment;
    std::string words;
  };
  const std::vector<Case> cases = {
      {{"DBUS_SESSION_BUS_ADDRESS=" + address_},
       "there is no notification service (nothing on the session bus owns org.freedesktop.Notifications)"},
      {{"DBUS_SESSION_BUS_ADDRESS=unix:path=" + (directory_.path() / "none").string()},
       "cannot reach the session bus: "},
      // No address at all, and nothing to find one with.
      {{"HOME=" + directory_.path().string()}, "there is no session bus: "},
      {{"DBUS_SESSION_BUS_ADDRESS=unix:path=" + silent.string()}, "the session bus did not answer within 2 seconds"},
  };
  for (const Case& test : cases) {
    SCOPED_TRACE(test.environment[0]);
    for (const auto& [script, status] : {std::pair{good, 0}, std::pair{bad, 1}}) {
      const ProcessResult run = upload({"--notify", script, file}, test.environment);
      EXPECT_FALSE(run.timedOut);
      EXPECT_EQ(run.exitStatus, status) << run.standardError;
      EXPECT_EQ(run.standardOutput, status == 0 ? "https://x.test/a\n" : "");
      EXPECT_TRUE(lastErrorLine(run.standardError).starts_with("the notification was not shown: " + test.words))
          << run.standardError;
    }
  }
}

}  // namespace
}  // namespace tessary::testing
