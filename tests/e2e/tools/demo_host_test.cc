// tessary-demo-host run as a process, as `make demo` and script authors run it.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>
#include <httplib.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include <tessary/client/child_process.h>
#include "demo_host_process.h"
#include "support/test_files.h"
#include "support/worker_process.h"

#ifndef TESSARY_DEMO_HOST
#error "TESSARY_DEMO_HOST must name the demo host binary"
#endif
#ifndef TESSARY_UPLOAD_COMMAND
#error "TESSARY_UPLOAD_COMMAND must name the tessary-upload binary"
#endif
#ifndef TESSARY_EXAMPLES_DIR
#error "TESSARY_EXAMPLES_DIR must name the examples directory"
#endif

namespace tessary::testing {
namespace {

namespace fs = std::filesystem;

// The path of the URL in a {"url":"...","deletionURL":"...","deleteToken":"..."} answer, or ""
// when it is not one.
std::string storedPath(const std::string& answer, const std::string& baseUrl) {
  std::smatch parts;
  const std::string base = std::regex_replace(baseUrl, std::regex(R"([.])"), R"(\.)");
  if (!std::regex_match(answer, parts,
                        std::regex(R"re(\{"url":")re" + base + R"re((/f/[^"]+)","deletionURL":")re" + base +
                                   R"re(/delete/[^"?]+\?token=([0-9a-f]{32})","deleteToken":"([0-9a-f]{32})"\})re")) ||
      parts[2] != parts[3]) {
    return "";
  }
  return parts[1];
}

// The deletion token in an upload's answer.
std::string deleteTokenOf(const std::string& answer) {
  std::smatch token;
  return std::regex_search(answer, token, std::regex(R"re("deleteToken":"([0-9a-f]+)")re")) ? token[1].str() : "";
}

class DemoHostTest : public ::testing::Test {
 protected:
  void SetUp() override {
    root_.writeFile("secret.txt", "do not serve");
    host_ = std::make_unique<DemoHostProcess>(store_);
    ASSERT_GT(host_->port(), 0);
    ASSERT_EQ(host_->baseUrl(), "http://127.0.0.1:" + std::to_string(host_->port()));
  }
  ScratchDirectory root_;
  fs::path store_ = root_.path() / "store";
  std::unique_ptr<DemoHostProcess> host_;
};

TEST_F(DemoHostTest, StoresEveryKindOfUploadAndServesItBackWithItsType) {
  std::string binary;
  for (int i = 0; i < 3 << 20; ++i) binary += static_cast<char>(i * 7 % 256);
  struct Case {
    const char* name;
    std::function<httplib::Result(httplib::Client&)> send;
    std::string body;
    std::string type;
    std::string extension;
  };
  const std::vector<Case> cases = {
      {"multipart",
       [&](httplib::Client& c) {
         return c.Post("/upload", httplib::MultipartFormDataItems{{"note", "hi", "", ""},
                                                                  {"file", binary, "shot.PNG", "image/png"}});
       },
       binary, "image/png", ".png"},
      {"raw PUT", [](httplib::Client& c) { return c.Put("/upload/notes.txt", "some text", "text/plain"); }, "some text",
       "text/plain", ".txt"},
      {"raw POST", [](httplib::Client& c) { return c.Post("/upload", "{}", "application/json"); }, "{}",
       "application/json", ".json"},
      // (The client library names a type of its own for a body that is not empty.)
      {"raw without a type", [](httplib::Client& c) { return c.Put("/upload", "", ""); }, "",
       "application/octet-stream", ""},
      {"empty body", [](httplib::Client& c) { return c.Put("/upload/empty.bin", "", "text/plain"); }, "", "text/plain",
       ".bin"},
  };
  std::vector<std::string> paths;
  for (const auto& test : cases) {
    SCOPED_TRACE(test.name);
    auto client = host_->client();
    auto answer = test.send(client);
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->status, 200);
    EXPECT_EQ(answer->get_header_value("Content-Type"), "application/json");
    std::string path = storedPath(answer->body, host_->baseUrl());
    ASSERT_EQ(path.rfind("/f/", 0), 0u) << answer->body;
    if (!test.extension.empty()) {
      EXPECT_TRUE(path.ends_with(test.extension)) << path;
    }
    auto served = client.Get(path);
    ASSERT_TRUE(served);
    EXPECT_EQ(served->status, 200);
    EXPECT_EQ(served->get_header_value("Content-Type"), test.type);
    EXPECT_EQ(served->get_header_value("X-Content-Type-Options"), "nosniff");
    EXPECT_EQ(served->get_header_value("Content-Security-Policy"), "sandbox; default-src 'none'");
    EXPECT_TRUE(served->body == test.body) << "the served bytes differ";
    paths.push_back(path);
  }
  // Names are made fresh for every upload, never taken from the request.
  auto client = host_->client();
  auto again = client.Put("/upload/notes.txt", "other text", "text/plain");
  ASSERT_TRUE(again);
  EXPECT_NE(storedPath(again->body, host_->baseUrl()), paths[1]);
  EXPECT_EQ(client.Get(paths[1])->body, "some text");
}

// Each upload's answer gives a token of its own, and only that token deletes the file, by DELETE or
// by the answer's deletion link; once deleted, the file is not served and not deleted again.
TEST_F(DemoHostTest, DeletesAFileOnlyWithItsOwnToken) {
  auto client = host_->client();
  const auto stored = [&](const std::string& body) {
    const httplib::Result answer = client.Put("/upload/a.txt", body, "text/plain");
    EXPECT_TRUE(answer && answer->status == 200);
    return answer ? answer->body : "";
  };
  const std::string first = stored("first"), second = stored("second");
  const std::string path = storedPath(first, host_->baseUrl());
  const std::string name = path.substr(3);
  const std::string token = deleteTokenOf(first);
  ASSERT_FALSE(path.empty()) << first;
  ASSERT_NE(token, deleteTokenOf(second));

  const auto deleteWith = [&](const std::string& target, const std::optional<std::string>& given) {
    httplib::Headers headers;
    if (given) headers.emplace("X-Delete-Token", *given);
    const httplib::Result answer = client.Delete(target, headers);
    return answer ? answer->status : -1;
  };
  EXPECT_EQ(deleteWith(path, std::nullopt), 403);
  EXPECT_EQ(deleteWith(path, deleteTokenOf(second)), 403);
  EXPECT_EQ(deleteWith(path, token.substr(1)), 403);
  EXPECT_EQ(client.Get("/delete/" + name + "?token=" + deleteTokenOf(second))->status, 403);
  EXPECT_EQ(client.Get(path)->body, "first") << "a refused deletion removed the file";
  EXPECT_EQ(deleteWith("/f/.deletion-tokens", token), 404);

  EXPECT_EQ(deleteWith(path, token), 204);
  EXPECT_EQ(client.Get(path)->status, 404);
  EXPECT_EQ(deleteWith(path, token), 404);
  EXPECT_FALSE(fs::exists(store_ / ".deletion-tokens" / name));
  EXPECT_FALSE(fs::exists(store_ / ".content-types" / name));

  // The link of the other upload deletes it, as a visit of it does.
  const std::string secondPath = storedPath(second, host_->baseUrl());
  const httplib::Result linked = client.Get("/delete/" + secondPath.substr(3) + "?token=" + deleteTokenOf(second));
  ASSERT_TRUE(linked);
  EXPECT_EQ(linked->status, 200);
  EXPECT_EQ(client.Get(secondPath)->status, 404);
}

TEST_F(DemoHostTest, RefusesAFormWithoutAFilePart) {
  auto client = host_->client();
  auto answer = client.Post("/upload", httplib::MultipartFormDataItems{{"note", "hi", "", ""}});
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->status, 400);
  EXPECT_EQ(std::distance(fs::directory_iterator(store_), fs::directory_iterator()), 2)
      << "only the content-types and deletion-tokens directories";
}

TEST_F(DemoHostTest, ServesNothingOutsideItsDirectory) {
  fs::create_symlink(root_.path() / "secret.txt", store_ / "link.txt");
  auto client = host_->client();
  auto stored = client.Put("/upload/a.txt", "a", "text/plain");
  ASSERT_TRUE(stored);
  std::string storedName = storedPath(stored->body, host_->baseUrl()).substr(3);
  client.set_url_encode(false);
  for (const std::string& path :
       std::vector<std::string>{"/f/../secret.txt", "/f/..%2Fsecret.txt", "/f/%2E%2E/secret.txt",
                                "/f/%2e%2e%2fsecret.txt", "/f/link.txt", "/f/.content-types/" + storedName, "/f/",
                                "/f/missing.png", "/secret.txt", "/f/" + storedName + "/..%2F..%2Fsecret.txt"}) {
    SCOPED_TRACE(path);
    auto answer = client.Get(path);
    ASSERT_TRUE(answer);
    EXPECT_GE(answer->status, 400);
    EXPECT_EQ(answer->body.find("do not serve"), std::string::npos);
  }
}

// An uploaded page or SVG image is served with its type but neither sniffed nor allowed to run a
// script on the host's origin.
TEST_F(DemoHostTest, ServesAStoredPageSandboxed) {
  auto client = host_->client();
  for (const char* type : {"text/html", "image/svg+xml"}) {
    SCOPED_TRACE(type);
    auto stored = client.Put("/upload", "<script>alert(document.cookie)</script>", type);
    ASSERT_TRUE(stored);
    auto served = client.Get(storedPath(stored->body, host_->baseUrl()));
    ASSERT_TRUE(served);
    EXPECT_EQ(served->get_header_value("Content-Type"), type);
    EXPECT_EQ(served->get_header_value("X-Content-Type-Options"), "nosniff");
    EXPECT_EQ(served->get_header_value("Content-Security-Policy"), "sandbox; default-src 'none'");
  }
}

// A link planted in place of a content-type file is not followed, so another file's first line
// never becomes a response header.
TEST_F(DemoHostTest, AContentTypeFileReplacedByALinkIsNotFollowed) {
  root_.writeFile("header.txt", "text/html\nX-Planted: yes");
  auto client = host_->client();
  auto stored = client.Put("/upload/a.txt", "a", "text/plain");
  ASSERT_TRUE(stored);
  const std::string path = storedPath(stored->body, host_->baseUrl());
  const fs::path sidecar = store_ / ".content-types" / path.substr(3);
  fs::remove(sidecar);
  fs::create_symlink(root_.path() / "header.txt", sidecar);
  auto served = client.Get(path);
  ASSERT_TRUE(served);
  EXPECT_EQ(served->status, 200);
  EXPECT_EQ(served->get_header_value("Content-Type"), "application/octet-stream");
  EXPECT_EQ(served->body, "a");
}

TEST(DemoHostProcessTest, RefusesABodyOverMaxBytesWith413AndStoresNothing) {
  ScratchDirectory root;
  DemoHostProcess host(root.path() / "store", {"--max-bytes", "1000"});
  ASSERT_GT(host.port(), 0);
  auto client = host.client();
  auto tooLarge = client.Put("/upload", std::string(1001, 'x'), "application/octet-stream");
  ASSERT_TRUE(tooLarge);
  EXPECT_EQ(tooLarge->status, 413);
  EXPECT_EQ(tooLarge->body, R"({"error":"The upload is larger than the 1000 bytes that this host accepts."})");
  auto form = client.Post("/upload", httplib::MultipartFormDataItems{{"file", std::string(2000, 'y'), "a.bin", ""}});
  ASSERT_TRUE(form);
  EXPECT_EQ(form->status, 413);
  // Chunked, so that no length announces it.
  auto chunked = client.Put(
      "/upload",
      [sent = 0](std::size_t, httplib::DataSink& sink) mutable {
        if (sent++ < 3) return sink.write(std::string(600, 'z').data(), 600);
        sink.done();
        return true;
      },
      "application/octet-stream");
  ASSERT_TRUE(chunked);
  EXPECT_EQ(chunked->status, 413);
  EXPECT_EQ(std::distance(fs::directory_iterator(root.path() / "store"), fs::directory_iterator()), 2)
      << "only the content-types and deletion-tokens directories";
  auto fits = client.Put("/upload", std::string(1000, 'x'), "application/octet-stream");
  ASSERT_TRUE(fits);
  EXPECT_EQ(fits->status, 200);
  EXPECT_EQ(host.stop(SIGTERM), 0);
}

// What `make demo` does: demo-host.js, as the build joins it, through tessary-upload and the worker.
TEST_F(DemoHostTest, DemoScriptUploadsTheAssetThroughTheWorker) {
  const fs::path examples = TESSARY_EXAMPLES_DIR;
  const std::string image = readFile(examples / "assets" / "tessary-logo.png");

  auto run = runProcess(
      TESSARY_UPLOAD_COMMAND,
      {"--set", "baseUrl=" + host_->baseUrl(), (fs::path(TESSARY_SHIPPED_SCRIPTS_DIR) / "demo-host.js").string(),
       (examples / "assets" / "tessary-logo.png").string()},
      "");
  ASSERT_EQ(run.exitStatus, 0) << run.standardError;
  std::string prefix = host_->baseUrl() + "/f/";
  ASSERT_EQ(run.standardOutput.rfind(prefix, 0), 0u) << run.standardOutput;
  ASSERT_TRUE(run.standardOutput.ends_with(".png\n")) << run.standardOutput;
  // Not a terminal: one plain line per percent step, ending at 100%.
  EXPECT_NE(run.standardError.find("tessary-upload: progress 100% after "), std::string::npos) << run.standardError;

  auto client = host_->client();
  auto served = client.Get(
      run.standardOutput.substr(host_->baseUrl().size(), run.standardOutput.size() - 1 - host_->baseUrl().size()));
  ASSERT_TRUE(served);
  EXPECT_EQ(served->status, 200);
  EXPECT_EQ(served->get_header_value("Content-Type"), "image/png");
  EXPECT_TRUE(served->body == image);
}

// demo-host.js with namePattern asks the host for the name; the host keeps names of its own shape
// and never replaces a stored file.
TEST_F(DemoHostTest, StoresAnUploadUnderTheNameItsPatternGives) {
  const fs::path file = root_.writeFile("My shot (2).PNG", "image bytes");
  const auto uploadWith = [&](const std::string& pattern) {
    return runProcess(TESSARY_UPLOAD_COMMAND,
                      {"--set", "baseUrl=" + host_->baseUrl(), "--set", "namePattern=" + pattern,
                       (fs::path(TESSARY_SHIPPED_SCRIPTS_DIR) / "demo-host.js").string(), file.string()},
                      "");
  };
  const auto run = uploadWith("{date:%Y}-{original}{ext}");
  ASSERT_EQ(run.exitStatus, 0) << run.standardError;
  std::smatch name;
  ASSERT_TRUE(std::regex_match(
      run.standardOutput, name,
      std::regex(std::regex_replace(host_->baseUrl(), std::regex("[.]"), "[.]") + "/f/(20\\d\\d-My-shot-2[.]png)\n")))
      << run.standardOutput;
  EXPECT_EQ(readFile(store_ / name[1].str()), "image bytes");

  const auto again = uploadWith("{date:%Y}-{original}{ext}");
  EXPECT_EQ(again.exitStatus, 1);
  EXPECT_TRUE(contains(again.standardError, "A file named " + name[1].str() + " is stored already."))
      << again.standardError;
  const auto hostile = uploadWith("../{original}{ext}");
  EXPECT_EQ(hostile.exitStatus, 1);
  EXPECT_TRUE(contains(hostile.standardError, "which would leave the host's folder")) << hostile.standardError;

  // The host's own check, for a client that is not demo-host.js.
  auto client = host_->client();
  for (const char* asked : {"..%2Fsecret.txt", ".hidden", "a..b", "caf%C3%A9.png"}) {
    SCOPED_TRACE(asked);
    auto answer = client.Put(std::string("/upload?name=") + asked, "x", "text/plain");
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->status, 400) << answer->body;
  }
  EXPECT_EQ(readFile(root_.path() / "secret.txt"), "do not serve");
  EXPECT_EQ(filesUnder(store_).size(), 1u + 2u);  // the file, its type and its token
}

// The same upload described by a custom uploader file.
TEST_F(DemoHostTest, DemoCustomUploaderFileUploadsTheAssetThroughTheWorker) {
  const fs::path examples = TESSARY_EXAMPLES_DIR;
  const std::string config = readFile(examples / "sxcu" / "demo-host.sxcu");
  const std::string configured =
      std::regex_replace(config, std::regex("http://127\\.0\\.0\\.1:8080"), host_->baseUrl());
  ASSERT_NE(configured, config);
  const fs::path configuredFile = root_.writeFile("demo-host.sxcu", configured);

  auto run = runProcess(TESSARY_UPLOAD_COMMAND,
                        {"--sxcu", configuredFile.string(), (examples / "assets" / "tessary-logo.png").string()}, "");
  ASSERT_EQ(run.exitStatus, 0) << run.standardError;
  ASSERT_EQ(run.standardOutput.rfind(host_->baseUrl() + "/f/", 0), 0u) << run.standardOutput;
  auto served = host_->client().Get(
      run.standardOutput.substr(host_->baseUrl().size(), run.standardOutput.size() - 1 - host_->baseUrl().size()));
  ASSERT_TRUE(served);
  EXPECT_TRUE(served->body == readFile(examples / "assets" / "tessary-logo.png"));
}

// A connection to 127.0.0.1:`port`, or -1.
int connectTo(int port) {
  const int socket = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<std::uint16_t>(port));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (socket >= 0 && ::connect(socket, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0) return socket;
  if (socket >= 0) ::close(socket);
  return -1;
}

// True once the other end has closed the connection (after whatever it sent), false when it is
// still open at `deadline`.
bool closedByThePeer(int socket, std::chrono::steady_clock::time_point deadline) {
  char buffer[4096];
  for (;;) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    pollfd ready{socket, POLLIN, 0};
    if (left.count() <= 0 || ::poll(&ready, 1, static_cast<int>(left.count())) == 0) return false;
    const ssize_t got = ::recv(socket, buffer, sizeof buffer, 0);
    if (got == 0 || (got < 0 && errno != EINTR && errno != EAGAIN)) return true;
  }
}

// The Location field of the answer to GET `path`, read off the wire: the library's client decodes
// percent-escapes in field values.
std::string rawLocation(int port, const std::string& path) {
  const int socket = connectTo(port);
  const std::string request = "GET " + path + " HTTP/1.0\r\n\r\n";
  if (socket < 0 || ::send(socket, request.data(), request.size(), MSG_NOSIGNAL) < 0) return "";
  std::string answer;
  char buffer[4096];
  for (ssize_t got; (got = ::recv(socket, buffer, sizeof buffer, 0)) > 0;) answer.append(buffer, got);
  ::close(socket);
  std::smatch location;
  return std::regex_search(answer, location, std::regex("\r\nLocation: ([^\r]*)\r\n")) ? location[1].str() : "";
}

// The path of the short link in a {"url":"BASE/s/CODE"} answer, or "" when it is not one.
std::string shortPath(const std::string& answer, const std::string& baseUrl) {
  std::smatch parts;
  const std::string base = std::regex_replace(baseUrl, std::regex(R"([.])"), R"(\.)");
  return std::regex_match(answer, parts, std::regex(R"re(\{"url":")re" + base + R"re((/s/[0-9a-f]{12})"\})re"))
             ? parts[1].str()
             : "";
}

// Every way a link may be posted gives a short link that redirects to it; only web links are kept.
TEST_F(DemoHostTest, ShortensWebLinksAndRedirectsToThem) {
  auto client = host_->client();
  const std::string link = "https://example.com/a/very/long/path?q=1&r=%20two#part";
  httplib::MultipartFormDataItems form = {{"url", link, "", ""}, {"other", "x", "", ""}};
  std::vector<httplib::Result> answers;
  answers.push_back(client.Post("/shorten", httplib::Params{{"url", link}}));
  answers.push_back(client.Post("/shorten", form));
  answers.push_back(client.Post("/shorten", link + "\n", "text/plain"));
  answers.push_back(client.Post("/shorten?url=" + httplib::detail::encode_query_param(link), "", "text/plain"));
  std::vector<std::string> paths;
  for (auto& answer : answers) {
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->status, 200) << answer->body;
    const std::string path = shortPath(answer->body, host_->baseUrl());
    ASSERT_FALSE(path.empty()) << answer->body;
    auto followed = client.Get(path);
    ASSERT_TRUE(followed);
    EXPECT_EQ(followed->status, 302);
    EXPECT_EQ(rawLocation(host_->port(), path), link);
    paths.push_back(path);
  }
  std::sort(paths.begin(), paths.end());
  EXPECT_EQ(std::unique(paths.begin(), paths.end()), paths.end()) << "each link gets a code of its own";

  for (const std::string refused : {"javascript:alert(document.domain)", "file:///etc/passwd", "data:text/html,<b>x",
                                    "ftp://example.com/x", "http://", "https:///path", "example.com",
                                    "https://example.com/a b", "https://example.com/\r\nSet-Cookie: a=b", ""}) {
    auto answer = client.Post("/shorten", httplib::Params{{"url", refused}});
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->status, 400) << refused;
  }
  auto tooLong = client.Post("/shorten", httplib::Params{{"url", "https://example.com/" + std::string(9000, 'a')}});
  ASSERT_TRUE(tooLong);
  EXPECT_EQ(tooLong->status, 413);
  for (const char* unknown : {"/s/000000000000", "/s/..%2fsecret.txt", "/s/"}) {
    auto answer = client.Get(unknown);
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->status, 404) << unknown;
  }
  EXPECT_EQ(host_->stop(SIGTERM), 0);
}

// The shipped shortener file, unchanged but for the port, shortens a --text link through the worker.
TEST_F(DemoHostTest, DemoShortenerFileShortensATextLink) {
  const std::string config = readFile(fs::path(TESSARY_EXAMPLES_DIR) / "sxcu" / "demo-host-short.sxcu");
  const std::string configured =
      std::regex_replace(config, std::regex("http://127\\.0\\.0\\.1:8080"), host_->baseUrl());
  ASSERT_NE(configured, config);
  const fs::path configuredFile = root_.writeFile("demo-host-short.sxcu", configured);
  const std::string link = "https://example.com/photos/2027/01/03/a%20long%20name.png?size=large&v=2";

  auto run =
      runProcess(TESSARY_UPLOAD_COMMAND, {"--no-history", "--sxcu", configuredFile.string(), "--text", link}, "");
  ASSERT_EQ(run.exitStatus, 0) << run.standardError;
  const std::string prefix = host_->baseUrl() + "/s/";
  ASSERT_TRUE(run.standardOutput.starts_with(prefix) && run.standardOutput.ends_with("\n")) << run.standardOutput;
  const std::string code =
      run.standardOutput.substr(host_->baseUrl().size(), run.standardOutput.size() - 1 - host_->baseUrl().size());
  EXPECT_EQ(rawLocation(host_->port(), code), link);

  // The host's refusal reaches the person as the file's ErrorMessage.
  auto refused = runProcess(TESSARY_UPLOAD_COMMAND,
                            {"--no-history", "--sxcu", configuredFile.string(), "--text", "javascript:alert(1)"}, "");
  EXPECT_NE(refused.exitStatus, 0);
  EXPECT_EQ(refused.standardOutput, "");
  EXPECT_NE(refused.standardError.find("Only http and https links with a host are shortened."), std::string::npos)
      << refused.standardError;
}

// Clients that send their request head a byte now and then, or send nothing, hold neither the host
// nor the others: an upload beside fifty of them is answered, and each of them is closed once its
// time is up. (The bounds are generous: they only tell an answer from none.)
TEST_F(DemoHostTest, SlowClientsDoNotKeepAnUploadFromBeingAnswered) {
  std::vector<int> silent, trickling;
  for (int i = 0; i < 25; ++i) {
    silent.push_back(connectTo(host_->port()));
    trickling.push_back(connectTo(host_->port()));
    ASSERT_GE(silent.back(), 0);
    ASSERT_GE(trickling.back(), 0);
  }
  std::atomic<bool> stopTrickling = false;
  std::thread trickle([&] {
    for (int socket : trickling) ::send(socket, "PUT /upload HTTP/1.1\r\nX-Slow: ", 31, MSG_NOSIGNAL);
    while (!stopTrickling) {
      for (int socket : trickling) ::send(socket, "a", 1, MSG_NOSIGNAL);
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
  });

  httplib::Client client = host_->client();
  client.set_connection_timeout(std::chrono::seconds(30));
  client.set_read_timeout(std::chrono::seconds(30));
  const auto answer = client.Put("/upload/note.txt", "hello", "text/plain");
  EXPECT_TRUE(answer && answer->status == 200) << (answer ? answer->body : httplib::to_string(answer.error()));

  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  for (int socket : trickling) EXPECT_TRUE(closedByThePeer(socket, deadline)) << "a slow head was not timed out";
  for (int socket : silent) EXPECT_TRUE(closedByThePeer(socket, deadline)) << "a silent client was kept";
  stopTrickling = true;
  trickle.join();
  for (int socket : silent) ::close(socket);
  for (int socket : trickling) ::close(socket);
}

TEST(DemoHostProcessTest, StopsCleanlyOnSigintAndSigterm) {
  for (int signal : {SIGINT, SIGTERM}) {
    SCOPED_TRACE(signal);
    const ScratchDirectory root;
    DemoHostProcess host(root.path() / "store");
    ASSERT_GT(host.port(), 0);
    auto client = host.client();
    ASSERT_TRUE(client.Get("/"));
    EXPECT_EQ(host.stop(signal), 0);
    EXPECT_FALSE(httplib::Client("127.0.0.1", host.port()).Get("/")) << "still answering";
  }
}

TEST(DemoHostProcessTest, UsageErrors) {
  for (const auto& arguments : std::vector<std::vector<std::string>>{
           {}, {"--port", "1"}, {"--dir"}, {"--dir", "/tmp", "--port", "x"}, {"--dir", "/tmp", "--bogus"}}) {
    auto run = runProcess(TESSARY_DEMO_HOST, arguments, "", std::chrono::seconds(10));
    EXPECT_EQ(run.exitStatus, 2);
    EXPECT_NE(run.standardError.find("usage: tessary-demo-host --dir DIR"), std::string::npos);
  }
}

// A second host on a port in use is refused, and says why, rather than sharing the port with the
// first (which would split the uploads between their directories); so is a directory it cannot use.
TEST(DemoHostProcessTest, RefusesABusyPortAndAnUnusableDirectoryWithTheReason) {
  const ScratchDirectory root;
  DemoHostProcess first(root.path() / "first");
  ASSERT_GT(first.port(), 0);
  const std::string port = std::to_string(first.port());
  const ProcessResult second = runProcess(
      TESSARY_DEMO_HOST, {"--dir", (root.path() / "second").string(), "--port", port}, "", std::chrono::seconds(10));
  EXPECT_EQ(second.exitStatus, 1);
  EXPECT_EQ(second.standardOutput, "");
  EXPECT_EQ(second.standardError,
            "tessary-demo-host: cannot listen on 127.0.0.1:" + port + ": Address already in use\n");
  ASSERT_TRUE(first.client().Get("/"));

  const std::string file = root.writeFile("a-file", "x").string();
  const ProcessResult blocked = runProcess(TESSARY_DEMO_HOST, {"--dir", file + "/store"}, "", std::chrono::seconds(10));
  EXPECT_EQ(blocked.exitStatus, 1);
  EXPECT_EQ(blocked.standardError,
            "tessary-demo-host: cannot use " + file + "/store as the upload directory: Not a directory\n");
}

}  // namespace
}  // namespace tessary::testing
