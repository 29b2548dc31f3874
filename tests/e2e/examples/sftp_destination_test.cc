// The shipped sftp.js destination as a person uses it: set up with `tessary-upload destination add`,
// run with --to, against a real sshd (its own host keys and authorized_keys) with a real ssh-agent,
// and nginx serving the directory the files go to, from which each link is fetched back.

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>
#include <httplib.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "nginx_process.h"
#include "support/process_probes.h"
#include "support/ssh_server.h"
#include "support/test_files.h"
#include "support/worker_process.h"
#include "terminal_process.h"

#ifndef TESSARY_UPLOAD_COMMAND
#error "TESSARY_UPLOAD_COMMAND must name the tessary-upload binary"
#endif

namespace tessary::testing {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Runs tessary-upload against servers that live for one test, and judges it by exit status,
// output, the files under shots() and what nginx serves. The fixture starts the servers and wraps
// the command; tests first keep a destination with addDestination, then upload through
// tessaryUpload, which reads the same scratch configuration. One directory is seen from two sides:
// sshd writes into shots(), and nginx serves it below publicBase(), so a printed link maps to a
// file by cutting off that prefix. The tests cover logins, file naming, host key checks and
// resuming a cut upload.
constexpr char kPassphrase[] = "correct horse";
constexpr char kPassword[] = "root pass word";

// GoogleTest builds a new fixture for each test, so keys, ports, configuration and history are not
// shared between tests, only between the commands of one test.
class SftpDestinationTest : public ::testing::Test {
 protected:
  // Order matters: the keys must exist before the server and agent that take them, www() before
  // nginx is pointed at it, and the server before its known_hosts line can be written. A failed
  // ASSERT here skips the test body.
  void SetUp() override {
    agentKey_ = makeSshKey(scratch_.path(), "agent_key", "ed25519");
    fileKey_ = makeSshKey(scratch_.path(), "file_key", "ecdsa", kPassphrase);
    server_.emplace(scratch_.path() / "sshd",
                    SshServer::Options{.authorizedKeys = {agentKey_, fileKey_}, .rootPassword = kPassword});
    ASSERT_NE(server_->port(), 0) << server_->log();
    // Only agentKey_ goes into the agent; fileKey_ is authorized on the server too, but has to be
    // named by privateKeyFile and unlocked with its passphrase.
    agent_.emplace(scratch_.path() / "agent", std::vector<SshKeyPair>{agentKey_});
    // Creates www() but not shots(): the first upload has to make that directory, and its absence
    // later shows that a refused run wrote nothing.
    fs::create_directories(www());
    nginx_.emplace(TESSARY_NGINX, scratch_.path() / "nginx", "    root " + www().string() + ";\n");
    ASSERT_NE(nginx_->port(), 0) << nginx_->log();
    fs::create_directories(scratch_.path() / ".ssh");
    std::ofstream(scratch_.path() / ".ssh" / "known_hosts") << server_->knownHostsLine() << "\n";
  }

  fs::path www() const { return scratch_.path() / "www"; }
  fs::path shots() const { return www() / "shots"; }
  // Ends in a slash, so that cutting publicBase().size() characters from a link leaves the file's
  // name within shots(). Needs nginx_ running, since the port is known only then.
  std::string publicBase() const { return "http://127.0.0.1:" + std::to_string(nginx_->port()) + "/shots/"; }

  ProcessResult tessaryUpload(const std::vector<std::string>& arguments, const std::string& input = "",
                              const std::function<void(int)>& started = {}) {
    // HOME leads to the scratch .ssh/known_hosts, and the two XDG directories stay the same for
    // every call in a test, so a destination or history entry from one run is found by the next.
    return runProcess(TESSARY_UPLOAD_COMMAND, arguments, input, 120s,
                      {"XDG_CONFIG_HOME=" + (scratch_.path() / "config").string(),
                       "XDG_STATE_HOME=" + (scratch_.path() / "state").string(), "HOME=" + scratch_.path().string(),
                       "SSH_AUTH_SOCK=" + agent_->socket()},
                      started);
  }

  // `destination add NAME sftp` for this server and directory, with `more` arguments.
  ProcessResult addDestination(const std::string& name, std::vector<std::string> more, const std::string& input = "") {
    std::vector<std::string> arguments = {"destination", "add",
                                          name,          "sftp",
                                          "--set",       "host=127.0.0.1",
                                          "--set",       "port=" + std::to_string(server_->port()),
                                          "--set",       "username=" + currentUserName(),
                                          "--set",       "directory=" + shots().string(),
                                          "--set",       "publicBaseURL=" + publicBase()};
    arguments.insert(arguments.end(), more.begin(), more.end());
    return tessaryUpload(arguments, input);
  }

  // Asks nginx for the path from "/shots/" on, so `url` must contain it. Anything but a 200 gives
  // a text such as "(status 404)", or "(status 0)" when no response came, which then shows in the
  // failed comparison.
  std::string fetch(const std::string& url) {
    httplib::Client client("127.0.0.1", nginx_->port());
    auto got = client.Get(url.substr(url.find("/shots/")));
    return got && got->status == 200 ? got->body : "(status " + std::to_string(got ? got->status : 0) + ")";
  }

  // Declared first and so destroyed last: the servers and the agent, which work in directories
  // below it, are gone before it is.
  ScratchDirectory scratch_;
  SshKeyPair agentKey_;
  SshKeyPair fileKey_;
  // Optional because these three are built in SetUp, from keys and paths that do not exist at
  // construction.
  std::optional<SshServer> server_;
  std::optional<SshAgent> agent_;
  std::optional<NginxProcess> nginx_;
};

// Each round adds a destination of its own, with the secret on standard input as one line, then
// uploads and compares the fetched bytes with those sent.
TEST_F(SftpDestinationTest, PublicLinksByEachLoginAreFetchedBackAndDeleted) {
  struct Case {
    const char* destination;
    std::vector<std::string> arguments;
    std::string secretInput;
  } cases[] = {
      {"agent", {}, ""},
      {"keyfile",
       {"--set", "privateKeyFile=" + fileKey_.privateKey.string(), "--secret", "privateKeyPassphrase"},
       std::string(kPassphrase) + "\n"},
      {"password", {"--secret", "password"}, std::string(kPassword) + "\n"},
  };
  for (const auto& [destination, arguments, secretInput] : cases) {
    SCOPED_TRACE(destination);
    ProcessResult added = addDestination(destination, arguments, secretInput);
    ASSERT_EQ(added.exitStatus, 0) << added.standardError;
    const std::string bytes = randomBytes(300000, 11);
    // The space and the upper-case extension are deliberate input: the link must still be
    // fetchable and end in ".png".
    const fs::path file = scratch_.writeFile(std::string(destination) + " shot.PNG", bytes);
    ProcessResult sent = tessaryUpload({"--to", destination, file.string()});
    ASSERT_EQ(sent.exitStatus, 0) << sent.standardError;
    const std::string url = sent.standardOutput.substr(0, sent.standardOutput.find('\n'));
    ASSERT_TRUE(url.starts_with(publicBase())) << url;
    EXPECT_TRUE(url.ends_with(".png")) << url;
    EXPECT_EQ(fetch(url), bytes);
    // 0644 lets a web server running as another user read the file.
    EXPECT_EQ(permissionsOf(shots() / url.substr(publicBase().size())), 0644u);
    EXPECT_FALSE(contains(sent.standardError, kPassword));
  }

  // Deletion from the history removes the file from the server.
  ProcessResult listed = tessaryUpload({"history", "--json"});
  // The id is the 12 characters after the first "id":" in the listing; the 6 skips that marker
  // itself. Whichever upload it names, the count below must fall by exactly one.
  const std::string id = listed.standardOutput.substr(listed.standardOutput.find("\"id\":\"") + 6, 12);
  const std::size_t before = filesUnder(shots()).size();
  ProcessResult deleted = tessaryUpload({"delete", id});
  EXPECT_EQ(deleted.exitStatus, 0) << deleted.standardError;
  EXPECT_EQ(filesUnder(shots()).size(), before - 1);
}

TEST_F(SftpDestinationTest, NamesTheFileByItsNamePatternInsideTheDirectory) {
  ProcessResult added = addDestination("named", {"--set", "namePattern={original}{ext}"});
  ASSERT_EQ(added.exitStatus, 0) << added.standardError;
  const fs::path file = scratch_.writeFile("My shot #2.PNG", "image bytes");
  ProcessResult sent = tessaryUpload({"--to", "named", file.string()});
  ASSERT_EQ(sent.exitStatus, 0) << sent.standardError;
  // The space and the " #" of "My shot #2.PNG" each become one hyphen, and the extension is
  // lowered: "My-shot-2.png".
  EXPECT_EQ(sent.standardOutput, publicBase() + "My-shot-2.png\n");
  EXPECT_EQ(fetch(publicBase() + "My-shot-2.png"), "image bytes");

  ProcessResult refused = tessaryUpload({"--to", "named", "--set", "namePattern=../{original}{ext}", file.string()});
  EXPECT_EQ(refused.exitStatus, 1);
  EXPECT_TRUE(contains(refused.standardError, "The setting namePattern gives \"../My-shot-2.png\" for \"My shot "
                                              "#2.PNG\", which would leave the directory"))
      << refused.standardError;
  // Counts under www(), not shots(), because "../" would have put the file one level up. The one
  // file is the earlier, accepted upload.
  EXPECT_EQ(filesUnder(www()).size(), 1u) << "a refused name was still written";
}

TEST_F(SftpDestinationTest, AnUncheckedHostKeyIsRefusedAndNothingIsWritten) {
  const SshKeyPair other = makeSshKey(scratch_.path(), "other_host", "ed25519");
  // A known_hosts line for a port other than 22 has the form "[host]:port type key". Cutting
  // publicLine at its last space drops the key's trailing comment.
  std::ofstream(scratch_.path() / "changed_hosts")
      << "[127.0.0.1]:" << server_->port() << " " << other.publicLine.substr(0, other.publicLine.rfind(' ')) << "\n";
  std::ofstream(scratch_.path() / "empty_hosts") << "";
  // The first two cases replace the known hosts file. The third leaves the fixture's correct
  // known_hosts in place, so a wrong pin must be refused even though that file matches.
  struct Case {
    const char* destination;
    std::string setting;
    const char* says;
  } cases[] = {
      {"changed", "knownHostsFile=" + (scratch_.path() / "changed_hosts").string(), "has changed"},
      {"unknown", "knownHostsFile=" + (scratch_.path() / "empty_hosts").string(), "is not in the known hosts file"},
      {"pinned", "hostKeySha256=" + other.fingerprint, "does not match the pinned fingerprint"},
  };
  const fs::path file = scratch_.writeFile("shot.png", "png bytes");
  ASSERT_EQ(addDestination("server", {}).exitStatus, 0);
  for (const auto& [destination, setting, says] : cases) {
    SCOPED_TRACE(destination);
    // A run's --set wins over the kept settings, as a server replaced since would.
    ProcessResult sent = tessaryUpload({"--to", "server", "--set", setting, file.string()});
    EXPECT_NE(sent.exitStatus, 0);
    EXPECT_TRUE(contains(sent.standardError, says)) << sent.standardError;
    // The message must name the key the server really presented, not the one expected.
    EXPECT_TRUE(contains(sent.standardError, server_->hostKey().fingerprint)) << sent.standardError;
    // The directory itself must be missing: the refusal has to come before anything is created on
    // the server.
    EXPECT_FALSE(fs::exists(shots()));
  }
  // An unknown key must not be added to the file by the refused run.
  EXPECT_EQ(readFile(scratch_.path() / "empty_hosts"), "");
}

TEST_F(SftpDestinationTest, AnUnknownHostKeyIsAskedAboutOnATerminalAndRefusedWithoutOne) {
  fs::remove(scratch_.path() / ".ssh" / "known_hosts");
  const std::string fingerprint = server_->hostKey().fingerprint;
  ProcessResult refused = addDestination("server", {});
  EXPECT_EQ(refused.exitStatus, 2);
  EXPECT_TRUE(contains(refused.standardError, "ssh-ed25519 key has the fingerprint " + fingerprint))
      << refused.standardError;
  EXPECT_TRUE(contains(refused.standardError, "--set hostKeySha256=" + fingerprint)) << refused.standardError;
  // The refused add must not keep a destination, or the name would already be taken for the
  // terminal runs below.
  EXPECT_FALSE(tessaryUpload({"destination", "list"}).standardOutput.find("server") != std::string::npos);

  const std::vector<std::string> environment = {"XDG_CONFIG_HOME=" + (scratch_.path() / "config").string(),
                                                "XDG_STATE_HOME=" + (scratch_.path() / "state").string(),
                                                "HOME=" + scratch_.path().string(), "TERM=dumb"};
  // "n" has to come first: it must leave nothing behind, so that "y" can add the same name.
  for (const char* answer : {"n", "y"}) {
    SCOPED_TRACE(answer);
    TerminalProcess terminal(TESSARY_UPLOAD_COMMAND,
                             {"destination", "add", "server", "sftp", "--set", "host=127.0.0.1", "--set",
                              "port=" + std::to_string(server_->port()), "--set", "username=" + currentUserName(),
                              "--set", "directory=" + shots().string(), "--set", "publicBaseURL=" + publicBase()},
                             environment);
    ASSERT_TRUE(terminal.started());
    // The optional secrets are asked for first; empty answers leave them unset.
    ASSERT_TRUE(terminal.readUntil("privateKeyPassphrase")) << terminal.shown();
    terminal.type("\n");
    ASSERT_TRUE(terminal.readUntil("password")) << terminal.shown();
    terminal.type("\n");
    ASSERT_TRUE(terminal.readUntil("[y/N]: ")) << terminal.shown();
    EXPECT_TRUE(contains(terminal.shown(), "ssh-ed25519 key has the fingerprint " + fingerprint)) << terminal.shown();
    terminal.type(std::string(answer) + "\n");
    EXPECT_EQ(WEXITSTATUS(terminal.wait()), std::string(answer) == "y" ? 0 : 1) << terminal.shown();
  }
  // Accepting the key stores its fingerprint in the destination's settings, and leaves known_hosts
  // uncreated.
  EXPECT_FALSE(fs::exists(scratch_.path() / ".ssh" / "known_hosts"));
  ProcessResult shown = tessaryUpload({"destination", "show", "server"});
  EXPECT_TRUE(contains(shown.standardOutput, fingerprint)) << shown.standardOutput;
  // Pinned, the destination uploads with no known_hosts file at all.
  const fs::path file = scratch_.writeFile("shot.png", "pinned bytes");
  ProcessResult sent = tessaryUpload({"--to", "server", file.string()});
  ASSERT_EQ(sent.exitStatus, 0) << sent.standardError;
  EXPECT_EQ(fetch(sent.standardOutput.substr(0, sent.standardOutput.find('\n'))), "pinned bytes");
}

// A large file of distinct blocks, so that a resumed upload that put a byte in the wrong place
// shows.
std::string numberedBlocks(std::size_t blocks) {
  std::string bytes;
  bytes.reserve(blocks * 4096);
  for (std::size_t i = 0; i < blocks; ++i) {
    // The number makes each block unique, as the fill letter repeats every 26 blocks. Block 27 is
    // "block 27 " followed by 4087 times 'b', since 27 % 26 is 1.
    std::string block = "block " + std::to_string(i) + " ";
    block.resize(4096, static_cast<char>('a' + i % 26));
    bytes += block;
  }
  return bytes;
}

// An upload cut off, on our side (SIGINT) or on the server's (its session processes killed), leaves
// nothing under the public name, only the temporary file with a correct start, and the next run
// goes on from there and renames it.
TEST_F(SftpDestinationTest, ACutUploadLeavesOnlyItsTemporaryFileAndTheNextRunCompletesIt) {
  ASSERT_EQ(addDestination("server", {}).exitStatus, 0);
  const std::string bytes = numberedBlocks(96 * 1024);  // 384 MiB
  const fs::path file = scratch_.writeFile("big.bin", bytes);
  struct Case {
    const char* cut;
    // Returns whether the cut took effect; a false result ends the test at the wasCut check.
    std::function<bool(int)> cutOff;  // given tessary-upload's process id
    const char* says;
  } cases[] = {
      {"SIGINT", [](int processId) { return ::kill(processId, SIGINT) == 0; }, "interrupted by SIGINT"},
      {"server side", [&](int) { return server_->killSessions() > 0; }, "was cut during the upload, after "},
  };
  for (const auto& [cut, cutOff, says] : cases) {
    SCOPED_TRACE(cut);
    // Clears the finished file of the round before, which would otherwise break the checks for
    // exactly one file.
    fs::remove_all(shots());
    // Cut once the server holds a part of the temporary file.
    std::thread cutter;
    std::atomic<bool> wasCut{false};
    // tessaryUpload returns only when the process has ended, so the cut has to come from a second
    // thread, started once the process id is known.
    ProcessResult first = tessaryUpload({"--to", "server", file.string()}, "", [&](int processId) {
      cutter = std::thread([&, processId] {
        const bool partial = eventually(
            [&] {
              // Until the upload has created shots() there is nothing to list, so the poll goes
              // on.
              if (!fs::is_directory(shots())) return false;
              for (const fs::path& held : filesUnder(shots())) {
                std::error_code ignored;
                if (fs::file_size(held, ignored) >= (8u << 20)) return true;
              }
              return false;
            },
            60s);
        if (partial) wasCut = cutOff(processId);
      });
    });
    // Joined before any ASSERT can return from the test, because destroying a thread still
    // joinable ends the whole program. After it, wasCut is final.
    cutter.join();
    ASSERT_TRUE(wasCut) << first.standardError;
    EXPECT_NE(first.exitStatus, 0) << first.standardError;
    EXPECT_TRUE(contains(first.standardError, says)) << first.standardError;
    std::vector<fs::path> left = filesUnder(shots());
    ASSERT_EQ(left.size(), 1u);
    const std::string temporary = left[0].filename().string();
    ASSERT_TRUE(temporary.starts_with(".") && temporary.ends_with(".bin.part")) << temporary;
    const std::string held = readFile(left[0]);
    ASSERT_LT(held.size(), bytes.size()) << "the upload finished before it was cut";
    // What the server holds must be an exact prefix of the file, or going on from its end would
    // build on wrong bytes.
    EXPECT_EQ(held, bytes.substr(0, held.size()));

    ProcessResult resumed = tessaryUpload({"--to", "server", file.string()});
    ASSERT_EQ(resumed.exitStatus, 0) << resumed.standardError;
    const std::string url = resumed.standardOutput.substr(0, resumed.standardOutput.find('\n'));
    // Drops the leading dot and the 5 characters of ".part": ".abc.bin.part" has 13 characters, so
    // 7 are taken from position 1, giving "abc.bin". The public name is thus already fixed in the
    // temporary one.
    EXPECT_EQ(url, publicBase() + temporary.substr(1, temporary.size() - 1 - 5));
    left = filesUnder(shots());
    ASSERT_EQ(left.size(), 1u);
    EXPECT_EQ(left[0].filename().string(), url.substr(publicBase().size()));
    // Compared inside EXPECT_TRUE so that a mismatch does not print two strings of 384 MiB.
    EXPECT_TRUE(readFile(left[0]) == bytes) << "the resumed file differs";
  }
}

}  // namespace
}  // namespace tessary::testing
