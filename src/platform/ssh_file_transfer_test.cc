/*
 * Runs SFTP uploads, size queries, renames, removals and host key checks against a local SSH
 * server and compares the outcomes and the files left on disk. The fixture holds the server, the
 * agent and the keys for the suite; requestFor builds a request that they accept, a test changes
 * the fields it is about, and run plays the request to its outcome. The fixture's tests share the
 * www directory and the process's SSH_AUTH_SOCK, so file names must not collide and a changed
 * variable must be put back. The last three tests do without the fixture: one starts its own
 * server, two check error sentences and URL parsing with no connection.
 */
#include "platform/ssh_file_transfer.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <future>
#include <thread>

#include "platform/ssh_file_transfer_internal.h"
#include "support/process_probes.h"
#include "support/ssh_server.h"
#include "support/test_files.h"
#include "support/url_error_printing.h"

namespace tessary {

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::contains;
using testing::readFile;
using testing::SshAgent;
using testing::SshKeyPair;
using testing::SshServer;

// One server for the suite: its keys, the agent holding one of them, and a directory it writes to.
class SshFileTransferTest : public ::testing::Test {
 protected:
  // The keys come first because the server and the agent are built from copies of them, and the
  // known_hosts file comes after the server because its line holds the server's port and host key.
  static void SetUpTestSuite() {
    scratch_ = new testing::ScratchDirectory();
    const fs::path dir = scratch_->path();
    plainKey_ = new SshKeyPair(testing::makeSshKey(dir, "plain", "ed25519"));
    protectedKey_ = new SshKeyPair(testing::makeSshKey(dir, "protected", "ecdsa", "open sesame"));
    rsaKey_ = new SshKeyPair(testing::makeSshKey(dir, "rsa", "rsa"));
    server_ = new SshServer(dir / "sshd",
                            {.authorizedKeys = {*plainKey_, *protectedKey_, *rsaKey_}, .rootPassword = kPassword});
    // The agent holds the plain key alone. The protected and RSA keys are authorised on the server
    // too, but a test reaches them through their files, so a login by key file cannot succeed by
    // way of the agent.
    agent_ = new SshAgent(dir / "agent", {*plainKey_});
    setenv("SSH_AUTH_SOCK", agent_->socket().c_str(), 1);
    // The stream is a temporary, so the file is flushed and closed at the end of this statement,
    // before a test reads it. The comment line in front makes the host key check skip a line that
    // holds no key.
    std::ofstream(dir / "known_hosts") << "# a comment\n" << server_->knownHostsLine() << "\n";
    fs::create_directories(dir / "www");
  }
  // Goes backwards through the setup: the agent and the server have their files in the scratch
  // directory, so that directory is deleted last.
  static void TearDownTestSuite() {
    delete agent_;
    delete server_;
    delete rsaKey_;
    delete protectedKey_;
    delete plainKey_;
    delete scratch_;
  }
  // A fatal failure in SetUp keeps the test body from running, so a server that did not start
  // shows up as its own log and not as a string of connection errors.
  void SetUp() override { ASSERT_NE(server_->port(), 0) << server_->log(); }

  static fs::path dir() { return scratch_->path(); }
  static fs::path www() { return dir() / "www"; }
  // The path is appended without percent-encoding. A test that passes "done%20here.txt" therefore
  // sends an escape, which the server side sees as a space, while a raw space or quote in a name
  // relies on the URL parser taking it.
  static std::string urlOf(const fs::path& path) { return server_->url() + path.string(); }

  // A request of `operation` on `path` that logs in through the agent, checked by known_hosts.
  static SshRequest requestFor(SshOperation operation, const fs::path& path) {
    SshRequest request;
    request.operation = operation;
    request.url = urlOf(path);
    request.hostKey.knownHostsFile = (dir() / "known_hosts").string();
    // With no password and no key file set, the login falls to the agent; a test that wants
    // another way fills in those fields.
    request.login.username = testing::currentUserName();
    return request;
  }

  // Runs the request to its end; an upload's body is `body`, written into a pipe by a thread.
  static SshOutcome run(SshRequest request, const std::string& body = "",
                        std::vector<std::int64_t>* progress = nullptr) {
    std::optional<UniqueFd> readEnd;
    std::thread writer;
    if (request.operation == SshOperation::upload) {
      // The announced length equals what the writer sends, so a complete upload is neither cut nor
      // short.
      request.bodyBytes = static_cast<std::int64_t>(body.size());
      int fds[2];
      EXPECT_EQ(::pipe(fds), 0);
      readEnd.emplace(fds[0]);
      // A pipe holds a limited number of bytes, so writing a large body on this thread before the
      // transfer reads would block for good. The thread has its own copy of the body and owns the
      // writing end; closing it gives the reader its end of file.
      writer = std::thread([fd = fds[1], body] {
        std::size_t written = 0;
        while (written < body.size()) {
          ssize_t n = ::write(fd, body.data() + written, body.size() - written);
          // A transfer that fails early closes its reading end, and the write then fails. That is
          // no error here: the outcome tells what happened.
          if (n <= 0) break;
          written += static_cast<std::size_t>(n);
        }
        ::close(fd);
      });
    }
    // std::function needs a copyable callable and a promise can only be moved, hence the shared
    // pointer. It also keeps the promise alive for as long as the completion may still run. A
    // second completion would make set_value throw.
    auto done = std::make_shared<std::promise<SshOutcome>>();
    auto future = done->get_future();
    // The returned handle is dropped, so the transfer must keep itself alive until its completion
    // has run.
    SshTransfer::start(
        std::move(request), std::move(readEnd),
        [progress](std::int64_t sent) {
          // Nothing locks the vector. Callers read it after run returns, which is sound as long as
          // no progress call follows the completion.
          if (progress != nullptr) progress->push_back(sent);
        },
        [done](const SshOutcome& outcome) { done->set_value(outcome); });
    // EXPECT and not ASSERT, because ASSERT macros return without a value and do not compile in a
    // function that returns one.
    EXPECT_EQ(future.wait_for(30s), std::future_status::ready);
    // Destroying a joinable thread ends the process, so the writer is joined on failed uploads as
    // well.
    if (writer.joinable()) writer.join();
    return future.get();
  }

  static constexpr char kPassword[] = "a pass word";
  static inline testing::ScratchDirectory* scratch_ = nullptr;
  static inline SshKeyPair* plainKey_ = nullptr;
  static inline SshKeyPair* protectedKey_ = nullptr;
  static inline SshKeyPair* rsaKey_ = nullptr;
  static inline SshServer* server_ = nullptr;
  static inline SshAgent* agent_ = nullptr;
};

TEST_F(SshFileTransferTest, UploadsByEachWayOfLoggingIn) {
  struct Case {
    const char* name;
    SshLogin login;
  } cases[] = {
      {"agent", {}},
      {"key file with its passphrase",
       {.privateKeyFile = protectedKey_->privateKey.string(), .privateKeyPassphrase = "open sesame"}},
      {"password", {.password = kPassword}},
  };
  // 3 << 20 is 3145728 bytes, far more than a pipe usually holds, so the body has to be streamed
  // in many pieces.
  const std::string body = testing::randomBytes(3 << 20, 7);
  for (auto& [name, login] : cases) {
    SCOPED_TRACE(name);
    const fs::path target = www() / (std::string("by ") + name + ".bin");
    SshRequest request = requestFor(SshOperation::upload, target);
    // Assigning the table's login replaces the one requestFor filled in, user name included, so
    // the name is set here first. This is why the loop variable is not const.
    login.username = testing::currentUserName();
    request.login = login;
    std::vector<std::int64_t> progress;
    SshOutcome outcome = run(request, body, &progress);
    ASSERT_FALSE(outcome.error) << outcome.error->description;
    EXPECT_EQ(readFile(target), body);
    ASSERT_FALSE(progress.empty());
    // Progress values are running totals and not increments: they may repeat but not fall, and the
    // last is the whole body, 3145728.
    EXPECT_TRUE(std::is_sorted(progress.begin(), progress.end()));
    EXPECT_EQ(progress.back(), static_cast<std::int64_t>(body.size()));
  }
}

// The steps build on one another: the file uploaded first is measured, appended to, renamed and
// then removed, so their order matters.
TEST_F(SshFileTransferTest, SizeAppendRenameRemoveAndMakeDirectory) {
  // Spaces and double quotes in the name put the quoting of SFTP command paths to the test, since
  // the rename must find this very file.
  const fs::path part = www() / "a \"quoted\" name.part";
  ASSERT_FALSE(run(requestFor(SshOperation::upload, part), "first half,").error);
  SshOutcome size = run(requestFor(SshOperation::size, part));
  ASSERT_FALSE(size.error) << size.error->description;
  // "first half," is 11 bytes long.
  EXPECT_EQ(size.size, 11);

  SshRequest append = requestFor(SshOperation::upload, part);
  // Without append the second upload would replace the file. With it, 12 bytes follow the 11
  // already there.
  append.append = true;
  append.permissions = 0640;
  ASSERT_FALSE(run(append, " second half").error);
  EXPECT_EQ(readFile(part), "first half, second half");
  EXPECT_EQ(testing::permissionsOf(part), 0640u);

  SshRequest rename = requestFor(SshOperation::rename, part);
  // The new name is a URL like the first one, so %20 must be decoded: the file on disk is expected
  // to have a real space.
  rename.renameTo = urlOf(www() / "done%20here.txt");
  SshOutcome renamed = run(rename);
  ASSERT_FALSE(renamed.error) << renamed.error->description;
  EXPECT_EQ(readFile(www() / "done here.txt"), "first half, second half");
  EXPECT_FALSE(fs::exists(part));

  ASSERT_FALSE(run(requestFor(SshOperation::remove, www() / "done here.txt")).error);
  EXPECT_FALSE(fs::exists(www() / "done here.txt"));
  // Removing a file that is already gone is an error, not a silent success.
  SshOutcome again = run(requestFor(SshOperation::remove, www() / "done here.txt"));
  ASSERT_TRUE(again.error);
  EXPECT_EQ(again.error->code, UrlErrorCode::remoteNotFound) << again.error->description;

  ASSERT_FALSE(run(requestFor(SshOperation::makeDirectory, www() / "made")).error);
  EXPECT_TRUE(fs::is_directory(www() / "made"));
}

TEST_F(SshFileTransferTest, MissingDirectoriesAreAnErrorUnlessAskedToBeMade) {
  // Neither x nor y exists, so the second run has to make two levels and not just the last one.
  const fs::path nested = www() / "x" / "y" / "file.txt";
  SshOutcome refused = run(requestFor(SshOperation::upload, nested), "bytes");
  ASSERT_TRUE(refused.error);
  EXPECT_EQ(refused.error->code, UrlErrorCode::remoteNotFound) << refused.error->description;
  EXPECT_TRUE(contains(refused.error->description, "does not exist")) << refused.error->description;

  SshRequest making = requestFor(SshOperation::upload, nested);
  making.createDirectories = true;
  ASSERT_FALSE(run(making, "bytes").error);
  EXPECT_EQ(readFile(nested), "bytes");
}

TEST_F(SshFileTransferTest, HostKeyIsCheckedAndNothingIsWrittenWithoutIt) {
  const SshKeyPair other = testing::makeSshKey(dir(), "other_host", "ed25519");
  // A public key line is the type, the key and perhaps a comment, parted by spaces; the first two
  // words are what a known_hosts line needs.
  std::istringstream words(other.publicLine);
  std::string type, key;
  words >> type >> key;
  const std::string port = std::to_string(server_->port());
  std::ofstream(dir() / "changed_hosts") << "[127.0.0.1]:" << port << " " << type << " " << key << "\n";
  // Takes the server's own line without its host field and puts it under port 1. The key is right
  // but the port is not, and this must count as unknown, not as a mismatch.
  std::ofstream(dir() / "other_port_hosts")
      << "[127.0.0.1]:1 " << server_->knownHostsLine().substr(server_->knownHostsLine().find(' ') + 1) << "\n";
  std::ofstream(dir() / "empty_hosts") << "";
  struct Case {
    const char* name;
    SshHostKeyRule rule;
    UrlErrorCode code;
  } cases[] = {
      {"a changed key", {.knownHostsFile = (dir() / "changed_hosts").string()}, UrlErrorCode::hostKeyMismatch},
      {"known for another port only",
       {.knownHostsFile = (dir() / "other_port_hosts").string()},
       UrlErrorCode::hostKeyUnknown},
      {"an empty file", {.knownHostsFile = (dir() / "empty_hosts").string()}, UrlErrorCode::hostKeyUnknown},
      {"no file", {.knownHostsFile = (dir() / "missing_hosts").string()}, UrlErrorCode::hostKeyUnknown},
      {"a wrong pin", {.sha256Pin = other.fingerprint}, UrlErrorCode::hostKeyMismatch},
  };
  for (const auto& [name, rule, code] : cases) {
    SCOPED_TRACE(name);
    const fs::path target = www() / "refused.txt";
    SshRequest request = requestFor(SshOperation::upload, target);
    // Replaces the whole rule, so the pin case runs without the known_hosts file that requestFor
    // had set.
    request.hostKey = rule;
    SshOutcome outcome = run(request, "must not arrive");
    ASSERT_TRUE(outcome.error);
    EXPECT_EQ(outcome.error->code, code) << outcome.error->description;
    // The server's own fingerprint, for the person to compare.
    EXPECT_TRUE(contains(outcome.error->description, server_->hostKey().fingerprint)) << outcome.error->description;
    // The cases share one target, so a file written by one would make the later ones fail too.
    EXPECT_FALSE(fs::exists(target));
  }
  // A refused key must not be learned: the check neither adds it to an existing file nor creates a
  // missing one.
  EXPECT_EQ(readFile(dir() / "empty_hosts"), "");
  EXPECT_FALSE(fs::exists(dir() / "missing_hosts"));

  SshRequest pinned = requestFor(SshOperation::upload, www() / "pinned.txt");
  // A matching pin is enough by itself; the rule names no known_hosts file.
  pinned.hostKey = {.sha256Pin = server_->hostKey().fingerprint};
  ASSERT_FALSE(run(pinned, "pinned").error);
  EXPECT_EQ(readFile(www() / "pinned.txt"), "pinned");
}

TEST_F(SshFileTransferTest, HostKeyOperationShowsTheKeyWithoutLoggingIn) {
  SshRequest unknown = requestFor(SshOperation::hostKey, "/");
  unknown.url = server_->url() + "/";
  unknown.hostKey.knownHostsFile = (dir() / "none_known").string();
  // No such user is meant to exist, so an attempt to log in would fail the operation or leave the
  // name in the server's log, which is checked after both runs.
  unknown.login.username = "nobody-at-all";
  SshOutcome seen = run(unknown);
  ASSERT_FALSE(seen.error) << seen.error->description;
  ASSERT_TRUE(seen.hostKey);
  EXPECT_EQ(seen.hostKey->type, "ssh-ed25519");
  EXPECT_EQ(seen.hostKey->sha256, server_->hostKey().fingerprint);
  // The file named above does not exist. For this operation that gives an unknown key and not an
  // error, unlike an upload, which ends with hostKeyUnknown.
  EXPECT_FALSE(seen.hostKey->known);

  SshRequest known = unknown;
  known.hostKey.knownHostsFile = (dir() / "known_hosts").string();
  SshOutcome seenKnown = run(known);
  ASSERT_TRUE(seenKnown.hostKey);
  EXPECT_TRUE(seenKnown.hostKey->known);
  EXPECT_FALSE(contains(server_->log(), "nobody-at-all")) << server_->log();
}

TEST_F(SshFileTransferTest, RefusedLoginsSaySoAndExplainRsaKeys) {
  SshRequest rsa = requestFor(SshOperation::upload, www() / "rsa.txt");
  // The server has this key among its authorised ones, so the refusal is not for a stranger's key,
  // and the sentence must point to the key's type.
  rsa.login.privateKeyFile = rsaKey_->privateKey.string();
  SshOutcome outcome = run(rsa, "rsa");
  ASSERT_TRUE(outcome.error);
  EXPECT_EQ(outcome.error->code, UrlErrorCode::loginRefused) << outcome.error->description;
  EXPECT_TRUE(contains(outcome.error->description, "RSA key")) << outcome.error->description;
  EXPECT_TRUE(contains(outcome.error->description, "ed25519 or ECDSA")) << outcome.error->description;

  SshRequest wrongPassword = requestFor(SshOperation::size, www());
  wrongPassword.login.password = "not it";
  SshOutcome refused = run(wrongPassword);
  ASSERT_TRUE(refused.error);
  EXPECT_EQ(refused.error->description, "The server 127.0.0.1:" + std::to_string(server_->port()) +
                                            " refused the password for the user " + testing::currentUserName() + ".");
}

TEST_F(SshFileTransferTest, CancelEndsAStalledUploadAtOnce) {
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  // Held open to the end of the test. If it closed, the transfer would read end of file after 4 of
  // the 1000 announced bytes and end as a short body instead of stalling.
  UniqueFd writeEnd(fds[1]);
  SshRequest request = requestFor(SshOperation::upload, www() / "stalled.part");
  request.bodyBytes = 1000;
  auto done = std::make_shared<std::promise<SshOutcome>>();
  auto future = done->get_future();
  // Four bytes fit in the pipe's buffer, so this needs no writer thread and no reader yet.
  ASSERT_EQ(::write(writeEnd.get(), "some", 4), 4);
  auto transfer = SshTransfer::start(
      request, UniqueFd(fds[0]), [](std::int64_t) {}, [done](const SshOutcome& outcome) { done->set_value(outcome); });
  ASSERT_TRUE(transfer);
  // Once the file is open on the server, the transfer waits for the rest of its body.
  ASSERT_TRUE(testing::eventually([&] { return fs::exists(www() / "stalled.part"); }, 20s));
  const auto asked = std::chrono::steady_clock::now();
  transfer->cancel();
  // The wait is longer than the second allowed below, so a slow cancel fails on its measured time
  // and a cancel that never ends the transfer fails here.
  ASSERT_EQ(future.wait_for(5s), std::future_status::ready);
  EXPECT_LT(std::chrono::steady_clock::now() - asked, 1s);
  SshOutcome outcome = future.get();
  ASSERT_TRUE(outcome.error);
  EXPECT_EQ(outcome.error->code, UrlErrorCode::cancelled);
}

TEST_F(SshFileTransferTest, RefusedBeforeConnecting) {
  SshRequest notSftp = requestFor(SshOperation::size, www());
  notSftp.url = "https://127.0.0.1/file";
  EXPECT_EQ(run(notSftp).error->code, UrlErrorCode::badUrl);

  const char* agent = std::getenv("SSH_AUTH_SOCK");
  // Copied, because the pointer from getenv may not outlive the change to the environment.
  std::string saved = agent != nullptr ? agent : "";
  unsetenv("SSH_AUTH_SOCK");
  SshOutcome noAgent = run(requestFor(SshOperation::size, www()));
  // Put back before the assertions: a failing ASSERT leaves the test at once, and later tests
  // would then find no agent.
  setenv("SSH_AUTH_SOCK", saved.c_str(), 1);
  ASSERT_TRUE(noAgent.error);
  EXPECT_EQ(noAgent.error->code, UrlErrorCode::loginRefused);
  EXPECT_TRUE(contains(noAgent.error->description, "ssh-agent")) << noAgent.error->description;
}

TEST(SshServerWithRsaHostKeyOnly, IsExplained) {
  testing::ScratchDirectory scratch;
  SshServer server(scratch.path() / "sshd", {.hostKeyTypes = {"rsa"}});
  ASSERT_NE(server.port(), 0) << server.log();
  // The server's key is known, so the failure expected below cannot come from an unknown host.
  std::ofstream(scratch.path() / "known_hosts") << server.knownHostsLine() << "\n";
  SshRequest request;
  request.operation = SshOperation::size;
  request.url = server.url() + "/etc/hostname";
  request.hostKey.knownHostsFile = (scratch.path() / "known_hosts").string();
  request.login = {.username = "root", .password = "unused"};
  auto done = std::make_shared<std::promise<SshOutcome>>();
  auto future = done->get_future();
  // A size request has no body to read and nobody to tell of progress, so both are passed empty.
  SshTransfer::start(request, std::nullopt, nullptr, [done](const SshOutcome& outcome) { done->set_value(outcome); });
  ASSERT_EQ(future.wait_for(30s), std::future_status::ready);
  SshOutcome outcome = future.get();
  ASSERT_TRUE(outcome.error);
  EXPECT_EQ(outcome.error->code, UrlErrorCode::secureConnectionFailed) << outcome.error->description;
  EXPECT_TRUE(contains(outcome.error->description, "only host key is RSA")) << outcome.error->description;
}

// The failures an OpenSSH server in a test cannot be made to give (a full disk) or gives the same
// way for every cause, as libcurl reports them.
TEST(SshFailureSentences, NameTheFileAndTheServer) {
  // loadCurl returns something that tests true when it fails, so false means that libcurl is ready
  // for the URL parsing below.
  ASSERT_FALSE(curl_adapter::loadCurl());
  SshRequest request;
  request.operation = SshOperation::upload;
  // Nothing connects to this host: the target just supplies the names in the sentences, "h:2222"
  // and the path with %20 decoded to a space. std::get throws if the URL was refused.
  auto target = std::get<curl_adapter::SshTarget>(curl_adapter::sshTarget("sftp://h:2222/srv/www/a%20b.png"));
  struct Case {
    CURLcode code;
    const char* message;
    UrlErrorCode expected;
    const char* sentence;
  } cases[] = {
      {CURLE_REMOTE_ACCESS_DENIED, "Upload failed: Permission denied (3/-31)", UrlErrorCode::permissionDenied,
       "The server h:2222 denied permission to write /srv/www/a b.png."},
      {CURLE_REMOTE_DISK_FULL, "", UrlErrorCode::diskFull,
       "The server h:2222 has no space left to write /srv/www/a b.png."},
      {CURLE_UPLOAD_FAILED, "Upload failed: Operation failed (4/-31)", UrlErrorCode::other,
       "The server h:2222 could not write /srv/www/a b.png (its disk may be full): Upload failed: Operation failed "
       "(4/-31)."},
      {CURLE_REMOTE_FILE_NOT_FOUND, "", UrlErrorCode::remoteNotFound,
       "The directory for /srv/www/a b.png does not exist on the server h:2222: make it first."},
  };
  for (const auto& [code, message, expected, sentence] : cases) {
    // Fills the fields in their declared order, with no host key and an errno of 0. libcurl's
    // message is expected in the CURLE_UPLOAD_FAILED sentence, where the cause is unclear, but not
    // in the permission one, although that case has a message too.
    curl_adapter::SshFailureSite site{&request, &target, std::nullopt, 0, message};
    UrlError error = curl_adapter::describeSshFailure(code, site);
    EXPECT_EQ(error.code, expected) << sentence;
    EXPECT_EQ(error.description, sentence);
  }
}

TEST(SshTargets, PathsAsCommandsNameThem) {
  ASSERT_FALSE(curl_adapter::loadCurl());
  // The path is /srv/a "b"\c. Each quote and the backslash get a backslash before them, and the
  // whole goes between double quotes.
  EXPECT_EQ(curl_adapter::sftpCommandPath("/srv/a \"b\"\\c"), R"("/srv/a \"b\"\\c")");
  EXPECT_EQ(curl_adapter::sftpCommandPath("/~/www/a.png"), R"("www/a.png")");
  // Without a port in the URL, hostPort still names 22. Both escapes are decoded in the path, so
  // %2F becomes a plain slash.
  auto target = std::get<curl_adapter::SshTarget>(curl_adapter::sshTarget("sftp://example.org/~/x%2Fy%20z"));
  EXPECT_EQ(target.hostPort, "example.org:22");
  EXPECT_EQ(target.path, "/~/x/y z");
  // One text for each reason to refuse: another scheme, a URL without a host, and no URL at all.
  for (const char* refused : {"http://example.org/a", "mailto:a@example.org", "not a url"}) {
    EXPECT_TRUE(std::holds_alternative<UrlError>(curl_adapter::sshTarget(refused))) << refused;
  }
}

}  // namespace
}  // namespace tessary
