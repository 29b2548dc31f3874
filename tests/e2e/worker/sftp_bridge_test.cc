// nativeSFTP through the real worker binary, against a real sshd and ssh-agent.

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>

#include <tessary/protocol/messages.h>
#include "support/ssh_server.h"
#include "support/test_files.h"
#include "support/worker_process.h"

namespace tessary {
namespace {

namespace fs = std::filesystem;
using testing::contains;
using testing::readFile;
using testing::replaceAll;

// Wraps nativeSFTP in a promise of [error, result, arguments.length].
constexpr std::string_view kSftpHelper = R"(
function sftp(operation, url, options) {
  return new Promise(function (resolve) {
    nativeSFTP(operation, url, options, function (error, result) {
      resolve([error, result, arguments.length]);
    });
  });
}
)";

// The fixture starts an sshd and an ssh-agent around one key pair: the server accepts the key and
// also a root password, and the agent holds the same key. Each test writes a file, passes a script
// to run(), and then checks the decoded worker output and what arrived under www(). The scratch
// directory is declared first and so destroyed last, after the agent and the server whose files
// lie in it.
class SftpBridgeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    key_ = testing::makeSshKey(scratch_.path(), "user", "ed25519");
    server_.emplace(scratch_.path() / "sshd",
                    testing::SshServer::Options{.authorizedKeys = {key_}, .rootPassword = "pass word"});
    // Port 0 is taken as a server that did not start. The fatal assertion leaves SetUp here, so no
    // agent is started, and gtest then skips the test body.
    ASSERT_NE(server_->port(), 0) << server_->log();
    agent_.emplace(scratch_.path() / "agent", std::vector<testing::SshKeyPair>{key_});
    // The host key line exists only once the server has been emplaced, so this must come after it.
    // The temporary stream is closed at the end of the statement, which puts the line on disk
    // before a worker reads it.
    std::ofstream(scratch_.path() / "known_hosts") << server_->knownHostsLine() << "\n";
    fs::create_directories(www());
  }

  fs::path www() const { return scratch_.path() / "www"; }

  // Runs `script` (with the helper and {{URL}}, {{KNOWN}}, {{DIR}} filled) on `file`, traced.
  testing::WorkerRun run(const std::string& script, const fs::path& file,
                         std::map<std::string, std::string> settings = {}) {
    std::string text = std::string(kSftpHelper) + script;
    // Scripts write {{URL}}{{DIR}}/name: the server's URL gives the front of the address and www()
    // the path, so an upload can be read back directly from the local disk.
    text = replaceAll(text, "{{URL}}", server_->url());
    text = replaceAll(text, "{{KNOWN}}", (scratch_.path() / "known_hosts").string());
    text = replaceAll(text, "{{DIR}}", www().string());
    WorkerInput input{text, "", "", std::nullopt};
    // The throwing form of file_size is used, so the file must be written before run() is called.
    input.file = WorkerFileInfo{file.string(),
                                file.filename().string(),
                                "application/octet-stream",
                                static_cast<std::int64_t>(fs::file_size(file)),
                                "file",
                                std::nullopt};
    input.trace = true;
    input.settings = std::move(settings);
    // SSH_AUTH_SOCK is how an SSH client finds its agent. HOME points to a directory that is not
    // there, so keys or known hosts of the account running the tests are not picked up through it.
    return testing::readWorkerRun(testing::runProcess(testing::workerBinary(), {}, encodeWorkerInput(input),
                                                      std::chrono::seconds(60),
                                                      {"SSH_AUTH_SOCK=" + agent_->socket(), "HOME=/nonexistent"}));
  }

  testing::ScratchDirectory scratch_;
  testing::SshKeyPair key_;
  // Optional because the server needs the key and the agent needs the same key, and both are first
  // made in SetUp.
  std::optional<testing::SshServer> server_;
  std::optional<testing::SshAgent> agent_;
};

TEST_F(SftpBridgeTest, UploadsWithProgressAndTracesWithoutSecrets) {
  const std::string bytes = testing::randomBytes(5 << 20, 3);
  const fs::path file = scratch_.writeFile("big.bin", bytes);
  const std::string script = R"(
async function uploadFile(file) {
  var options = { knownHostsFile: "{{KNOWN}}", username: "root", password: settings.password,
                  path: file.path, createDirectories: true, permissions: 0o644 };
  var sent = await sftp("upload", "{{URL}}{{DIR}}/new/big.part", options);
  if (sent[0] !== null) throw new Error(sent[0]);
  var renamed = await sftp("rename", "{{URL}}{{DIR}}/new/big.part", Object.assign({ to: "{{URL}}{{DIR}}/new/big.bin" }, options));
  var size = await sftp("size", "{{URL}}{{DIR}}/new/big.bin", options);
  var refused = await sftp("remove", "{{URL}}{{DIR}}/not-there", options);
  return "https://example.org/" + JSON.stringify([sent[1].bytes, renamed[0], size[1].size, refused[0] !== null, refused[2]]);
}
)";
  testing::WorkerRun worker = run(script, file, {{"password", "pass word"}});
  ASSERT_TRUE(worker.result) << worker.process.standardOutput << worker.process.standardError;
  ASSERT_TRUE(worker.result->url) << worker.result->errorMessage.value_or("");
  // The numbers follow the script's array: 5 << 20 is 5242880 bytes sent, null for the rename's
  // error, the same size read back, true because removing a missing file gave an error, and 2
  // callback arguments even for that failure.
  EXPECT_EQ(*worker.result->url, "https://example.org/[5242880,null,5242880,true,2]");
  // SetUp makes www() alone, so finding the file here also shows that createDirectories made "new"
  // and that the rename took effect.
  EXPECT_EQ(readFile(www() / "new" / "big.bin"), bytes);
  EXPECT_EQ(testing::permissionsOf(www() / "new" / "big.bin"), 0644u);
  ASSERT_FALSE(worker.fractions.empty());
  EXPECT_DOUBLE_EQ(worker.fractions.back(), 1.0);
  EXPECT_TRUE(std::is_sorted(worker.fractions.begin(), worker.fractions.end()));
  // Four operations, each a request and a response in the trace; the password in none of it.
  int requests = 0;
  for (const TraceEvent& event : worker.traces) requests += event.event == "request";
  EXPECT_EQ(requests, 4);
  // The raw output is searched, not the decoded events, so log, progress and result lines are
  // covered as well.
  EXPECT_FALSE(contains(worker.process.standardOutput, "pass word"));
  // Shows that the trace was really written to the searched output; without it the password check
  // would also pass on an empty one.
  EXPECT_TRUE(contains(worker.process.standardOutput, "\"method\":\"upload\"")) << worker.process.standardOutput;
}

TEST_F(SftpBridgeTest, RefusesAtOnceWhatCannotBeChecked) {
  const fs::path file = scratch_.writeFile("a.txt", "a");
  const std::string script = R"(
async function uploadFile(file) {
  var known = { knownHostsFile: "{{KNOWN}}", username: "root", path: file.path };
  var replies = [
    await sftp("upload", "{{URL}}{{DIR}}/x", { username: "root", path: file.path }),
    await sftp("chmod", "{{URL}}{{DIR}}/x", known),
    await sftp("upload", "{{URL}}{{DIR}}/x", Object.assign({}, known, { path: "{{DIR}}" })),
    await sftp("upload", "{{URL}}{{DIR}}/x", Object.assign({}, known, { offset: 2 })),
    await sftp("upload", "https://example.org/x", known),
  ];
  return "https://example.org/" + JSON.stringify(replies.map(function (r) { return r[0]; }));
}
)";
  testing::WorkerRun worker = run(script, file);
  ASSERT_TRUE(worker.result && worker.result->url) << worker.process.standardOutput;
  const std::string url = *worker.result->url;
  EXPECT_TRUE(contains(url, "give knownHostsFile or hostKeySha256")) << url;
  // The script answers with JSON.stringify, so a quote inside a message reaches the URL with a
  // backslash before it, and the expected text has to contain that backslash.
  EXPECT_TRUE(contains(url, "Unknown SFTP operation \\\"chmod\\\"")) << url;
  EXPECT_TRUE(contains(url, "it is a directory")) << url;
  EXPECT_TRUE(contains(url, "offset 2 is beyond the end of the file (1 bytes)")) << url;
  EXPECT_TRUE(contains(url, "is not an SFTP URL")) << url;
  EXPECT_TRUE(testing::filesUnder(www()).empty());
}

}  // namespace
}  // namespace tessary
