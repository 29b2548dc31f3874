// The keyring's secret store against a real GNOME Keyring daemon on a private session bus started
// by the test, with a home of its own in a scratch directory, driven through the store's interface
// by the tests' client (secret_store_client.cc).

#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/un.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "base/unique_fd.h"
#include "private_session.h"
#include "support/process_probes.h"
#include "support/server_process.h"
#include "support/test_files.h"
#include "support/test_server.h"
#include "support/worker_process.h"

#ifndef TESSARY_UPLOAD_COMMAND
#error "TESSARY_UPLOAD_COMMAND must name the tessary-upload binary"
#endif
#ifndef TESSARY_SECRET_STORE_CLIENT
#error "TESSARY_SECRET_STORE_CLIENT must name the tests' client of the secret store"
#endif
#ifndef TESSARY_UPLOAD_COMMAND
#error "TESSARY_UPLOAD_COMMAND must name the tessary-upload binary"
#endif

namespace tessary::testing {
namespace {

namespace fs = std::filesystem;

class KeyringTest : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(home_);
    fs::create_directories(runtime_);
    fs::permissions(runtime_, fs::perms::owner_all);
    bus_ = std::make_unique<PrivateBus>(directory_.path());
    ASSERT_FALSE(bus_->address().empty()) << bus_->log();
    address_ = bus_->address();
  }

  // The environment of a session on the private bus, with its home in the scratch directory.
  std::vector<std::string> session() const {
    return {"DBUS_SESSION_BUS_ADDRESS=" + address_, "HOME=" + home_.string(),
            "XDG_DATA_HOME=" + (home_ / ".local/share").string(), "XDG_RUNTIME_DIR=" + runtime_.string(),
            "PATH=/usr/bin:/bin"};
  }

  // Starts the keyring daemon with its secrets component alone, unlocking (or first making) the
  // login keyring with a password on its standard input when `unlock`, and waits until it owns its
  // name on the bus.
  void startKeyring(bool unlock) {
    std::string errors;
    keyring_ = startKeyringDaemon(directory_.path(), session(), unlock, errors);
    ASSERT_TRUE(keyring_) << errors;
  }

  // Stops the daemon by its process id and waits for its end.
  void stopKeyring() { keyring_.reset(); }

  // The client's lines for `commands`.
  ProcessResult client(const std::vector<std::string>& commands, std::vector<std::string> environment = {}) {
    if (environment.empty()) environment = session();
    return runProcess(TESSARY_SECRET_STORE_CLIENT, commands, "", std::chrono::seconds(20), environment);
  }

  // The label of the keyring's item for `destination` and `setting`, found by its attributes.
  std::string labelOf(const std::string& destination, const std::string& setting) {
    const ProcessResult found = runProcess(
        "gdbus",
        {"call", "--session", "--dest", "org.freedesktop.secrets", "--object-path", "/org/freedesktop/secrets",
         "--method", "org.freedesktop.Secret.Service.SearchItems",
         "{'destination': '" + destination + "', 'setting': '" + setting + "', 'xdg:schema': 'org.tessary.Upload'}"},
        "", std::chrono::seconds(20), session());
    const std::size_t start = found.standardOutput.find("'/");
    if (start == std::string::npos) return "(no item: " + found.standardOutput + found.standardError + ")";
    const std::string item =
        found.standardOutput.substr(start + 1, found.standardOutput.find('\'', start + 1) - start - 1);
    const ProcessResult label =
        runProcess("gdbus",
                   {"call", "--session", "--dest", "org.freedesktop.secrets", "--object-path", item, "--method",
                    "org.freedesktop.DBus.Properties.Get", "org.freedesktop.Secret.Item", "Label"},
                   "", std::chrono::seconds(20), session());
    return label.standardOutput;
  }

  ScratchDirectory directory_;
  fs::path home_ = directory_.path() / "home";
  fs::path runtime_ = directory_.path() / "runtime";
  std::unique_ptr<PrivateBus> bus_;  // each stopped by its process id as the test ends
  std::unique_ptr<ServerProcess> keyring_;
  std::string address_;
};

std::string lines(const std::vector<std::string>& each) {
  std::string text;
  for (const std::string& line : each) text += line + "\n";
  return text;
}

TEST_F(KeyringTest, SecretsAreKeptReplacedAndRemovedInTheKeyringAndInNoFile) {
  startKeyring(true);
  const std::string first = "first-4b1d6e secret";
  const std::string second = "second-93c0aa \"quoted\" \xc3\xa9 and a\nline feed";
  const std::string other = "other-7f25e1";
  const ProcessResult run = client({"store",  "s3",          "secretKey", first,   //
                                    "store",  "s3",          "token",     "t",     //
                                    "store",  "webdav",      "password",  other,   //
                                    "lookup", "s3",          "secretKey",          //
                                    "store",  "s3",          "secretKey", second,  //
                                    "lookup", "s3",          "secretKey",          //
                                    "lookup", "s3",          "missing",            //
                                    "lookup", "webdav",      "secretKey",          //
                                    "remove", "s3",                                //
                                    "lookup", "s3",          "secretKey",          //
                                    "lookup", "s3",          "token",              //
                                    "remove", "nothing-kept"});
  EXPECT_EQ(run.exitStatus, 0) << run.standardError;
  EXPECT_EQ(run.standardOutput, lines({"ok", "ok", "ok", "\"first-4b1d6e secret\"", "ok",
                                       "\"second-93c0aa \\\"quoted\\\" \xc3\xa9 and a\\nline feed\"", "none", "none",
                                       "ok", "none", "none", "ok"}));
  // A later process finds what an earlier one kept, under the label a person sees.
  const ProcessResult kept = client({"lookup", "webdav", "password"});
  EXPECT_EQ(kept.standardOutput, "\"other-7f25e1\"\n") << kept.standardError;
  EXPECT_EQ(labelOf("webdav", "password"), "(<'tessary-upload: webdav password'>,)\n");

  stopKeyring();
  for (const auto& entry : fs::recursive_directory_iterator(directory_.path())) {
    if (!entry.is_regular_file()) continue;
    const std::string bytes = readFile(entry.path());
    for (const std::string& value : {first, second, other}) {
      EXPECT_FALSE(contains(bytes, value.substr(0, 12))) << entry.path() << " holds " << value;
    }
  }
  // The daemon wrote its keyring in the home, so the search above, of the home, the runtime
  // directory and the daemons' logs, saw it.
  EXPECT_TRUE(fs::exists(home_ / ".local/share/keyrings/login.keyring"));
}

TEST_F(KeyringTest, ALockedKeyringIsRefusedWithoutAPrompt) {
  startKeyring(true);
  ASSERT_EQ(client({"store", "s3", "secretKey", "kept"}).standardOutput, "ok\n");
  stopKeyring();
  // Started again without its password, the login keyring stays locked.
  startKeyring(false);
  const ProcessResult run = client({"lookup", "s3", "secretKey"});
  EXPECT_FALSE(run.timedOut);
  EXPECT_EQ(run.exitStatus, 1);
  EXPECT_EQ(run.standardOutput, "cannot open: the keyring is locked and cannot be unlocked without a prompt\n");
}

// A destination added again, or removed, forgets the secrets kept under its name in the keyring and
// in secrets.json; a copy the keyring kept while it could not be reached is never read again.
TEST_F(KeyringTest, ADestinationAddedAgainGetsNoneOfTheEarlierSecrets) {
  startKeyring(true);
  const fs::path config = directory_.path() / "config";
  const fs::path leak = directory_.path() / "leak.js";
  std::ofstream(leak)
      << "// @setting token secret — a token\n"
         "function uploadFile(file) { return 'http://example.invalid/' + (settings.token || 'none'); }\n";
  std::vector<std::string> onBus = session();
  onBus.push_back("XDG_CONFIG_HOME=" + config.string());
  const std::vector<std::string> noBus = {"HOME=" + home_.string(), "XDG_CONFIG_HOME=" + config.string(),
                                          "XDG_RUNTIME_DIR=" + runtime_.string()};
  auto command = [&](const std::vector<std::string>& environment, const std::vector<std::string>& arguments,
                     const std::string& input = "") {
    return runProcess(TESSARY_UPLOAD_COMMAND, arguments, input, std::chrono::seconds(30), environment);
  };
  auto add = [&](const std::vector<std::string>& environment, const std::string& name, const std::string& secret) {
    std::vector<std::string> arguments = {"destination", "add", name, leak.string()};
    if (!secret.empty()) arguments.insert(arguments.end(), {"--secret", "token"});
    const ProcessResult added = command(environment, arguments, secret.empty() ? "" : secret + "\n");
    EXPECT_EQ(added.exitStatus, 0) << added.standardError;
  };
  auto answer = [&](const std::string& name) { return command(onBus, {"--to", name, "--text", "x"}).standardOutput; };
  const fs::path secretsFile = config / "tessary-upload" / "secrets.json";

  add(onBus, "k1", "tok-in-keyring");
  ASSERT_EQ(answer("k1"), "http://example.invalid/tok-in-keyring\n");
  add(onBus, "k1", "");
  EXPECT_EQ(answer("k1"), "http://example.invalid/none\n");
  EXPECT_EQ(client({"lookup", "k1", "token"}).standardOutput, "none\n");

  // First kept in the file, then in the keyring: no stale copy stays in the file.
  add(noBus, "k2", "tok-in-file");
  ASSERT_TRUE(contains(readFile(secretsFile), "tok-in-file"));
  add(onBus, "k2", "tok-k2-keyring");
  EXPECT_FALSE(contains(readFile(secretsFile), "tok-in-file"));
  EXPECT_EQ(answer("k2"), "http://example.invalid/tok-k2-keyring\n");

  // Added again while the keyring cannot be reached: its copy there is left, and never read.
  add(onBus, "k3", "tok-k3-keyring");
  add(noBus, "k3", "");
  EXPECT_EQ(answer("k3"), "http://example.invalid/none\n");
  EXPECT_EQ(client({"lookup", "k3", "token"}).standardOutput, "\"tok-k3-keyring\"\n");
  // A removal with the keyring there forgets it.
  ASSERT_EQ(command(onBus, {"destination", "remove", "k3"}).exitStatus, 0);
  EXPECT_EQ(client({"lookup", "k3", "token"}).standardOutput, "none\n");
}

// With no Secret Service to answer, opening fails within its bound, with a sentence saying why.
TEST_F(KeyringTest, WithoutAServiceOpeningSaysWhy) {
  const fs::path silent = directory_.path() / "silent";
  const UniqueFd listener = silentUnixSocket(silent);
  ASSERT_TRUE(listener.valid());
  struct Case {
    std::vector<std::string> environment;
    std::string words;
  };
  const std::vector<Case> cases = {
      {session(), "there is no keyring (nothing on the session bus owns org.freedesktop.secrets)"},
      // No address at all, and nothing to find one with.
      {{"HOME=" + home_.string(), "XDG_RUNTIME_DIR=" + runtime_.string()}, "there is no session bus: "},
      {{"DBUS_SESSION_BUS_ADDRESS=unix:path=" + (directory_.path() / "none").string()},
       "cannot reach the session bus: "},
      {{"DBUS_SESSION_BUS_ADDRESS=unix:path=" + silent.string()}, "the session bus did not answer within 3 seconds"},
  };
  for (const Case& test : cases) {
    SCOPED_TRACE(test.environment[0]);
    const ProcessResult run = client({"lookup", "s3", "secretKey"}, test.environment);
    EXPECT_FALSE(run.timedOut);
    EXPECT_EQ(run.exitStatus, 1) << run.standardError;
    EXPECT_TRUE(run.standardOutput.starts_with("cannot open: " + test.words)) << run.standardOutput;
    EXPECT_EQ(run.standardOutput.find('\n'), run.standardOutput.size() - 1) << run.standardOutput;
  }
}

// A destination that sends its upload in five requests, one after the other, with its secret.
constexpr char kPartsScript[] = R"(// @destination five parts
// @setting url required - where the parts go
// @setting token required secret - the token
function uploadFile(file) {
  return new Promise(function (resolve, reject) {
    var sent = 0;
    (function next() {
      nativeHTTPRequest(settings.url + '?part=' + sent, 'POST', {'X-Token': settings.token}, 'part', function (error) {
        if (error) return reject(new Error(error));
        if (++sent === 5) return resolve(settings.url + '/done');
        next();
      });
    })();
  });
}
)";

// A run of a named destination, its secret in the keyring or, with no keyring on the bus, in the
// file, reads its secret through the bus library, whose threads start before the upload. A signal
// while the server holds the first request still cancels the run: the command ends by the signal
// after ending its worker (so no request follows) and removing the text's temporary file.
TEST_F(KeyringTest, ASignalCancelsARunOfANamedDestinationWhereverItsSecretIs) {
  std::atomic<int> received = 0;
  std::atomic<bool> released = false;
  TestServer server([&](httplib::Server& http, TestServer& self) {
    http.Post("/part", [&](const httplib::Request&, httplib::Response& response) {
      ++received;
      while (!released && self.pause(std::chrono::milliseconds(20))) {
      }
      response.set_content("ok", "text/plain");
    });
  });
  const fs::path script = directory_.writeFile("parts.js", kPartsScript);
  const fs::path temporary = directory_.path() / "tmp";
  fs::create_directories(temporary);
  std::vector<std::string> environment = session();
  environment.insert(environment.end(),
                     {"XDG_CONFIG_HOME=" + (directory_.path() / "config").string(),
                      "XDG_STATE_HOME=" + (directory_.path() / "state").string(), "TMPDIR=" + temporary.string()});
  auto command = [&](const std::vector<std::string>& arguments, const std::string& input,
                     const std::function<void(int)>& started = {}) {
    return runProcess(TESSARY_UPLOAD_COMMAND, arguments, input, std::chrono::seconds(60), environment, started);
  };

  struct Case {
    bool keyring;
    std::vector<std::string> run;  // after the options, before --text
  };
  for (const Case& test : {Case{false, {}}, Case{true, {"--to", "kept"}}}) {
    SCOPED_TRACE(test.keyring ? "in the keyring" : "in the file");
    if (test.keyring) startKeyring(true);
    const std::string name = test.keyring ? "kept" : "filed";
    const ProcessResult added = command(
        {"destination", "add", name, script.string(), "--set", "url=" + server.url("/part"), "--secret", "token"},
        "tok-5e1f\n");
    ASSERT_EQ(added.exitStatus, 0) << added.standardError;
    EXPECT_EQ(contains(added.standardError, "no keyring answered"), !test.keyring) << added.standardError;
    if (!test.keyring) {
      ASSERT_EQ(command({"destination", "default", name}, "").exitStatus, 0);
    }

    for (const int signal : {SIGTERM, SIGINT, SIGHUP}) {
      SCOPED_TRACE(signal);
      received = 0;
      released = false;
      std::atomic<int> commandId = 0;
      int worker = -1;
      UniqueFd workerEnded;  // a pidfd: readable once the worker has ended
      int receivedAtSignal = -1;
      std::thread signaller([&] {
        if (!eventually([&] { return commandId != 0 && received > 0; }, std::chrono::seconds(30))) return;
        std::istringstream children(
            readFile("/proc/" + std::to_string(commandId) + "/task/" + std::to_string(commandId) + "/children"));
        children >> worker;
        workerEnded = UniqueFd(static_cast<int>(syscall(SYS_pidfd_open, worker, 0)));
        EXPECT_FALSE(fs::is_empty(temporary)) << "the text's file is made before the upload";
        receivedAtSignal = received;
        kill(commandId, signal);
      });
      std::vector<std::string> arguments = test.run;
      arguments.insert(arguments.end(), {"--text", "private words"});
      const ProcessResult run = command(arguments, "", [&commandId](int id) { commandId = id; });
      signaller.join();
      EXPECT_FALSE(run.timedOut);
      EXPECT_EQ(run.signal, signal) << "exited with " << run.exitStatus << ": " << run.standardError;
      EXPECT_TRUE(contains(run.standardError, "the upload was cancelled\n")) << run.standardError;
      EXPECT_EQ(run.standardOutput, "");
      ASSERT_TRUE(workerEnded.valid()) << "no worker was found";
      pollfd ended{workerEnded.get(), POLLIN, 0};
      const bool workerLeft = ::poll(&ended, 1, 0) != 1;
      EXPECT_FALSE(workerLeft) << "the worker " << worker << " is still running";
      released = true;  // a worker left running would now send the next part
      if (workerLeft) syscall(SYS_pidfd_send_signal, workerEnded.get(), SIGKILL, nullptr, 0);
      EXPECT_EQ(received, receivedAtSignal);
      EXPECT_TRUE(fs::is_empty(temporary));
    }
  }
}

}  // namespace
}  // namespace tessary::testing
