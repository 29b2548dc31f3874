// What a person does once and then from a hotkey, with the real parts: an S3 destination added on a
// terminal, its secret key typed at a prompt and kept in a real GNOME Keyring daemon, made the
// default, then a screenshot piped to tessary-upload --copy --notify, stored on the S3-compatible
// server, left on the clipboard of an Xvfb display and announced by the notification recorder, all
// on one private session bus with a scratch home.

#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "private_session.h"
#include "protocol/json_writer.h"
#include "s3_server_process.h"
#include "support/server_process.h"
#include "support/test_files.h"
#include "support/worker_process.h"
#include "terminal_process.h"

#if !defined(TESSARY_UPLOAD_COMMAND) || !defined(TESSARY_NOTIFICATION_RECORDER) || !defined(TESSARY_NODE) || \
    !defined(TESSARY_EXAMPLES_DIR)
#error "TESSARY_UPLOAD_COMMAND, TESSARY_NOTIFICATION_RECORDER, TESSARY_NODE and TESSARY_EXAMPLES_DIR must be defined"
#endif

namespace tessary::testing {
namespace {

namespace fs = std::filesystem;

constexpr char kBucket[] = "shots";
// s3rver knows this access key only; the signature check holds the secret below, so a run signed
// with anything but what was typed at the prompt shows as a mismatch.
constexpr char kAccessKeyId[] = "S3RVER";
constexpr char kSecret[] = "sk-typed-5c81e0f7a2";

TEST(DesktopSetupTest, AnS3DestinationSetUpOnATerminalPutsAScreenshotsURLOnTheClipboardAndInANotification) {
  ASSERT_TRUE(fs::exists(TESSARY_NODE)) << "node is missing: run scripts/setup";
  const fs::path examples = TESSARY_EXAMPLES_DIR;
  ScratchDirectory servers;  // apart from the session, since the check there holds the secret
  S3ServerProcess s3(TESSARY_NODE, examples / "destinations-test", servers.path(), kBucket, kSecret);
  ASSERT_GT(s3.port(), 0) << s3.log();
  const std::string endpoint = "http://127.0.0.1:" + std::to_string(s3.port());

  ScratchDirectory session;
  const fs::path home = session.path() / "home";
  const fs::path runtime = session.path() / "runtime";
  fs::create_directories(home);
  fs::create_directories(runtime);
  fs::permissions(runtime, fs::perms::owner_all);
  // The person's X display, where --copy leaves the URL.
  ServerProcess display("Xvfb", {"-displayfd", "1", "-nolisten", "tcp", "-screen", "0", "320x200x24"},
                        session.path() / "xvfb.log");
  const std::optional<std::string> number = display.readLine();
  ASSERT_TRUE(number) << readFile(session.path() / "xvfb.log");
  PrivateBus bus(session.path());
  ASSERT_FALSE(bus.address().empty()) << bus.log();
  const std::vector<std::string> environment = {"DBUS_SESSION_BUS_ADDRESS=" + bus.address(),
                                                "HOME=" + home.string(),
                                                "XDG_CONFIG_HOME=" + (home / ".config").string(),
                                                "XDG_DATA_HOME=" + (home / ".local/share").string(),
                                                "XDG_RUNTIME_DIR=" + runtime.string(),
                                                "DISPLAY=:" + *number,
                                                "PATH=/usr/bin:/bin"};
  std::string errors;
  std::unique_ptr<ServerProcess> keyring = startKeyringDaemon(session.path(), environment, true, errors);
  ASSERT_TRUE(keyring) << errors;
  std::unique_ptr<ServerProcess> recorder = startNotificationRecorder(TESSARY_NOTIFICATION_RECORDER, bus.address(),
                                                                      {"body"}, session.path() / "recorder.log");
  ASSERT_EQ(recorder->readLine(), "ready") << readFile(session.path() / "recorder.log");

  // Added on a terminal with every setting but the secret, which is asked for and not echoed.
  TerminalProcess added(
      TESSARY_UPLOAD_COMMAND,
      {"destination", "add", "mys3", "s3", "--set", "endpoint=" + endpoint, "--set", "region=us-east-1", "--set",
       std::string("bucket=") + kBucket, "--set", std::string("accessKeyId=") + kAccessKeyId},
      environment);
  ASSERT_TRUE(added.started());
  ASSERT_TRUE(added.readUntil("secretAccessKey — the access key's secret: ")) << added.shown();
  ASSERT_TRUE(added.type(std::string(kSecret) + "\n"));
  const int status = added.wait();
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << added.shown();
  EXPECT_EQ(added.shown().find(kSecret), std::string::npos) << added.shown();

  auto run = [&](const std::vector<std::string>& arguments, const std::string& input = "") {
    return runProcess(TESSARY_UPLOAD_COMMAND, arguments, input, std::chrono::seconds(60), environment);
  };
  const ProcessResult defaulted = run({"destination", "default", "mys3"});
  ASSERT_EQ(defaulted.exitStatus, 0) << defaulted.standardError;
  const ProcessResult shown = run({"destination", "show", "mys3"});
  EXPECT_NE(shown.standardOutput.find("secretAccessKey: secret, set"), std::string::npos) << shown.standardOutput;

  // The hotkey's command: the screenshot on standard input, nothing else named.
  const std::string image = readFile(examples / "assets" / "tessary-logo.png");
  // wl-copy, installed on this machine, is left off the PATH: today --copy takes it whenever it is
  // installed, even in an X session without a Wayland display, and it fails there.
  const fs::path tools = session.path() / "tools";
  fs::create_directories(tools);
  fs::create_symlink("/usr/bin/xclip", tools / "xclip");
  std::vector<std::string> x11 = environment;
  x11.back() = "PATH=" + tools.string();
  const ProcessResult uploaded = runProcess(TESSARY_UPLOAD_COMMAND, {"--screenshot", "-", "--copy", "--notify"}, image,
                                            std::chrono::seconds(60), x11);
  ASSERT_EQ(uploaded.exitStatus, 0) << uploaded.standardError;
  const std::string prefix = endpoint + "/" + kBucket + "/";
  ASSERT_TRUE(uploaded.standardOutput.starts_with(prefix)) << uploaded.standardOutput;
  ASSERT_TRUE(uploaded.standardOutput.ends_with(".png\n")) << uploaded.standardOutput;
  const std::string url = uploaded.standardOutput.substr(0, uploaded.standardOutput.size() - 1);
  httplib::Result stored = s3.get(url.substr(endpoint.size()));
  ASSERT_TRUE(stored);
  EXPECT_EQ(stored->status, 200);
  EXPECT_TRUE(stored->body == image) << "the stored object differs from the screenshot";
  EXPECT_EQ(s3.signatureChecks(), std::vector<std::string>{"ok PUT " + url.substr(endpoint.size())});
  EXPECT_EQ(recorder->readLine(), "[\"tessary-upload\",0,\"\",\"Uploaded and copied\"," + jsonQuoted(url) + ",[],-1]");

  // The URL stays on the clipboard after the tool has ended.
  const ProcessResult pasted =
      runProcess("xclip", {"-selection", "clipboard", "-o"}, "", std::chrono::seconds(20), environment);
  EXPECT_EQ(pasted.standardOutput, url) << pasted.standardError;

  // The keyring holds the secret under the destination's name ...
  const ProcessResult found =
      runProcess("gdbus",
                 {"call", "--session", "--dest", "org.freedesktop.secrets", "--object-path", "/org/freedesktop/secrets",
                  "--method", "org.freedesktop.Secret.Service.SearchItems",
                  "{'destination': 'mys3', 'setting': 'secretAccessKey', 'xdg:schema': 'org.tessary.Upload'}"},
                 "", std::chrono::seconds(20), environment);
  EXPECT_NE(found.standardOutput.find("'/org/freedesktop/secrets/collection/login/"), std::string::npos)
      << found.standardOutput << found.standardError;
  // ... and no file does: not the configuration, not the keyring's own (encrypted) file, not a log.
  keyring.reset();
  recorder.reset();
  for (const auto& entry : fs::recursive_directory_iterator(session.path())) {
    if (!entry.is_regular_file()) continue;
    EXPECT_FALSE(contains(readFile(entry.path()), kSecret)) << entry.path();
  }
  EXPECT_TRUE(fs::exists(home / ".local/share/keyrings/login.keyring"));
  EXPECT_TRUE(fs::exists(home / ".config/tessary-upload/destinations/mys3"));
}

}  // namespace
}  // namespace tessary::testing
