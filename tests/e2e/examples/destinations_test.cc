// The shipped destinations, s3.js and webdav.js, run through tessary-upload and the real worker
// against real servers of their kind on 127.0.0.1: s3rver behind a check that signs every request
// again with aws4, and nginx with its WebDAV module. Both are installed by scripts/setup.

#include <gtest/gtest.h>
#include <httplib.h>

#include <ctime>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <regex>
#include <string>
#include <utility>
#include <vector>

#include <tessary/protocol/messages.h>
#include "nginx_process.h"
#include "s3_server_process.h"
#include "support/server_process.h"
#include "support/test_files.h"
#include "support/test_server.h"
#include "support/worker_process.h"
#include "tessary_upload_process.h"

#ifndef TESSARY_UPLOAD_COMMAND
#error "TESSARY_UPLOAD_COMMAND must name the tessary-upload binary"
#endif
#if !defined(TESSARY_EXAMPLES_DIR) || !defined(TESSARY_NODE) || !defined(TESSARY_NGINX)
#error "TESSARY_EXAMPLES_DIR, TESSARY_NODE and TESSARY_NGINX must be defined"
#endif

namespace tessary::testing {
namespace {

namespace fs = std::filesystem;

const fs::path kExamples = TESSARY_EXAMPLES_DIR;
const fs::path kShipped = TESSARY_SHIPPED_SCRIPTS_DIR;  // the scripts as the build joins them
const fs::path kServers = kExamples / "destinations-test";
const std::string kImage = readFile(kExamples / "assets" / "tessary-logo.png");
const std::string kImagePath = (kExamples / "assets" / "tessary-logo.png").string();

using Settings = std::vector<std::pair<std::string, std::string>>;

// The script with these settings, as a person tries it: tessary-upload --set NAME=VALUE ... SCRIPT FILE.
ProcessResult upload(const std::string& script, const Settings& settings) {
  std::vector<std::string> arguments;
  for (const auto& [name, value] : settings) {
    arguments.push_back("--set");
    arguments.push_back(name + "=" + value);
  }
  arguments.push_back((kShipped / script).string());
  arguments.push_back(kImagePath);
  return TessaryUploadProcess{}.run(arguments);
}

std::string lastLine(const std::string& text) {
  const std::size_t end = text.find_last_not_of('\n');
  if (end == std::string::npos) return "";
  const std::size_t start = text.rfind('\n', end);
  return text.substr(start == std::string::npos ? 0 : start + 1,
                     end - (start == std::string::npos ? 0 : start + 1) + 1);
}

// The script run by the worker alone, as a host runs it: an upload of the image, or with
// `deletion` a deletion run.
WorkerRun runScript(const std::string& script, const Settings& settings,
                    const std::optional<WorkerDeleteRequest>& deletion = std::nullopt) {
  WorkerInput input;
  input.script = readFile(kShipped / script);
  input.file =
      WorkerFileInfo{kImagePath, "tessary-logo.png", "image/png", static_cast<std::int64_t>(fs::file_size(kImagePath)),
                     "file",     std::nullopt};
  input.settings = std::map<std::string, std::string>(settings.begin(), settings.end());
  input.deleteRequest = deletion;
  return runAndReadWorker(encodeWorkerInput(input));
}

// What a deletion run is given for an upload: its result's URL, links and deleteWith.
WorkerDeleteRequest deletionOf(const WorkerOutput& upload) {
  return {upload.url.value_or(""), upload.thumbnailURL, upload.deletionURL, upload.deleteWith};
}

httplib::Result get(int port, const std::string& path, const httplib::Headers& headers = {}) {
  httplib::Client client("127.0.0.1", port);
  client.set_url_encode(false);
  return client.Get(path.c_str(), headers);
}

// ---- s3.js against s3rver ------------------------------------------------------------------------

constexpr const char* kBucket = "shots";
constexpr const char* kAccessKeyId = "S3RVER";  // the key pair s3rver knows
constexpr const char* kSecretAccessKey = "S3RVER";

class S3ScriptTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(fs::exists(TESSARY_NODE)) << "node is missing: run scripts/setup";
    ASSERT_TRUE(fs::exists(kServers / "node_modules" / "s3rver"))
        << "the test's npm packages are missing: run scripts/setup";
    server_ = std::make_unique<S3ServerProcess>(TESSARY_NODE, kServers, directory_.path(), kBucket, kSecretAccessKey);
    port_ = server_->port();
    ASSERT_GT(port_, 0) << server_->log();
  }

  Settings settings(const Settings& extra) const {
    Settings all = {{"endpoint", "http://127.0.0.1:" + std::to_string(port_)},
                    {"region", "us-east-1"},
                    {"bucket", kBucket},
                    {"accessKeyId", kAccessKeyId},
                    {"secretAccessKey", kSecretAccessKey}};
    for (const auto& setting : extra) {
      std::erase_if(all, [&](const auto& existing) { return existing.first == setting.first; });
      all.push_back(setting);
    }
    return all;
  }

  // One line per signed request that s3rver received: "ok ..." or "mismatch ...".
  std::vector<std::string> signatureChecks() const { return server_->signatureChecks(); }

  ScratchDirectory directory_;
  std::unique_ptr<S3ServerProcess> server_;
  int port_ = 0;
};

TEST_F(S3ScriptTest, StoresTheFileUnderTheURLItAnswersWithACorrectSignature) {
  const std::string port = std::to_string(port_);
  struct Case {
    std::string name;
    Settings extra;
    std::string urlStart;   // the answer: this, then the random part and ".png"
    std::string keyPrefix;  // the stored object's key before the random part, as the URL writes it
  };
  const std::vector<Case> cases = {
      {"path-style", {}, "http://127.0.0.1:" + port + "/shots/", ""},
      {"a key prefix that needs encoding",
       {{"keyPrefix", "shots 2026/\xC3\xA9+"}},
       "http://127.0.0.1:" + port + "/shots/shots%202026/%C3%A9%2B",
       "shots%202026/%C3%A9%2B"},
      // The bucket as a subdomain: *.localhost is the loopback address.
      {"virtual-host style with an ACL",
       {{"endpoint", "http://s3.localhost:" + port}, {"addressing", "virtual"}, {"acl", "public-read"}},
       "http://shots.s3.localhost:" + port + "/",
       ""},
      {"a public base URL",
       {{"publicBaseURL", "https://cdn.example.test/i"}, {"keyPrefix", "p/"}},
       "https://cdn.example.test/i/p/",
       "p/"},
      {"dots inside segments",
       {{"keyPrefix", "v1.2/..x/.y/"}},
       "http://127.0.0.1:" + port + "/shots/v1.2/..x/.y/",
       "v1.2/..x/.y/"},
  };
  for (const auto& testCase : cases) {
    SCOPED_TRACE(testCase.name);
    const ProcessResult run = upload("s3.js", settings(testCase.extra));
    ASSERT_EQ(run.exitStatus, 0) << run.standardError;
    const std::string url = lastLine(run.standardOutput);
    ASSERT_TRUE(url.starts_with(testCase.urlStart)) << url;
    const std::string rest = url.substr(testCase.urlStart.size());
    EXPECT_TRUE(std::regex_match(rest, std::regex("[0-9a-f]{16}\\.png"))) << url;
    httplib::Result stored = get(port_, "/shots/" + testCase.keyPrefix + rest);
    ASSERT_TRUE(stored);
    EXPECT_EQ(stored->status, 200);
    EXPECT_TRUE(stored->body == kImage) << "the stored object differs from the file";
  }
  const std::vector<std::string> checks = signatureChecks();
  EXPECT_EQ(checks.size(), cases.size());
  for (const std::string& check : checks) {
    EXPECT_TRUE(check.starts_with("ok PUT ")) << check;
  }
}

// s3rver takes any signature: the check above is what would catch a script that signs wrongly.
TEST_F(S3ScriptTest, TheSignatureCheckCatchesARequestSignedWithAnotherSecret) {
  const ProcessResult run = upload("s3.js", settings({{"secretAccessKey", "not-the-secret"}}));
  EXPECT_EQ(run.exitStatus, 0) << run.standardError;
  const std::vector<std::string> checks = signatureChecks();
  ASSERT_EQ(checks.size(), 1u);
  EXPECT_TRUE(checks[0].starts_with("mismatch PUT /shots/")) << checks[0];
}

constexpr const char* kLinkExpirySentence =
    "The setting linkExpiry must be a whole number of seconds from 1 to 604800 (7 days, the longest S3 allows).";

// Settings that would send the request elsewhere than the URL the script answers with, or show a
// secret in it: refused before anything is sent.
TEST_F(S3ScriptTest, RefusesSettingsThatWouldStoreOrShowAnotherURL) {
  const std::string endpoint = "http://127.0.0.1:" + std::to_string(port_);
  const std::string keyPrefixSentence =
      "The setting keyPrefix has a . or .. segment, which would store the object under another key than the URL "
      "names: write the prefix without it.";
  const std::vector<std::pair<Settings, std::string>> cases = {
      {{{"keyPrefix", "../../etc/"}}, keyPrefixSentence},
      {{{"keyPrefix", "a/./b/"}}, keyPrefixSentence},
      {{{"keyPrefix", "a/.."}}, keyPrefixSentence},
      {{{"bucket", ".."}},
       "The setting bucket is a dot or two dots, which would send the request outside every bucket"},
      {{{"endpoint", "http://S3RVER:S3RVER@127.0.0.1:" + std::to_string(port_)}},
       "The setting endpoint has a user name or password in it (NAME:PASSWORD@), which would show in every URL "
       "printed: give the key as the accessKeyId and secretAccessKey settings instead."},
      {{{"endpoint", endpoint + "/?x-id=PutObject"}},
       "The setting endpoint has a query (?...), which a file's name cannot follow: give the address without it."},
      {{{"endpoint", endpoint + "#top"}}, "The setting endpoint has a fragment (#...): give the address without it."},
      {{{"endpoint", endpoint + "/s3/%2E%2E/"}},
       "The setting endpoint has a . or .. segment in its path, which would send the request elsewhere"},
      {{{"publicBaseURL", "https://cdn.example.test/i?size=large"}}, "The setting publicBaseURL has a query (?...)"},
      // A link that would not expire as asked, or could not be read where it points.
      {{{"linkExpiry", "0"}}, kLinkExpirySentence},
      {{{"linkExpiry", "604801"}}, kLinkExpirySentence},
      {{{"linkExpiry", "1.5"}}, kLinkExpirySentence},
      {{{"linkExpiry", "-60"}}, kLinkExpirySentence},
      {{{"linkExpiry", "60"}, {"publicBaseURL", "https://cdn.example.test/i"}},
       "The settings linkExpiry and publicBaseURL are both given, but a link that expires is signed for the endpoint "
       "and cannot be read through publicBaseURL: give one of them."},
  };
  for (const auto& [extra, sentence] : cases) {
    SCOPED_TRACE(extra.front().first + "=" + extra.front().second);
    const ProcessResult run = upload("s3.js", settings(extra));
    EXPECT_EQ(run.exitStatus, 1);
    EXPECT_EQ(run.standardOutput, "");
    EXPECT_TRUE(contains(run.standardError, "the upload failed: " + sentence)) << run.standardError;
  }
  EXPECT_EQ(signatureChecks(), std::vector<std::string>{}) << "a refused setting still sent a request";
}

// With linkExpiry the answer is a presigned GET: it reads an object of a private bucket without
// credentials, is refused once anything in it is changed, and stops working when it expires.
TEST_F(S3ScriptTest, APresignedLinkReadsAPrivateObjectUntilItExpires) {
  ASSERT_TRUE(server_->post("/__private"));
  const std::string origin = "http://127.0.0.1:" + std::to_string(port_);
  const ProcessResult run = upload("s3.js", settings({{"linkExpiry", "600"}, {"keyPrefix", "p q/"}}));
  ASSERT_EQ(run.exitStatus, 0) << run.standardError;
  const std::string url = lastLine(run.standardOutput);
  std::smatch link;
  ASSERT_TRUE(std::regex_match(
      url, link,
      std::regex(std::regex_replace(origin, std::regex("[.]"), "[.]") +
                 "(/shots/p%20q/[0-9a-f]{16}[.]png)[?]X-Amz-Algorithm=AWS4-HMAC-SHA256&X-Amz-Credential=S3RVER%2F"
                 "\\d{8}%2Fus-east-1%2Fs3%2Faws4_request&X-Amz-Date=\\d{8}T\\d{6}Z&X-Amz-Expires=600&"
                 "X-Amz-SignedHeaders=host&X-Amz-Signature=[0-9a-f]{64}")))
      << url;
  const std::string object = link[1];
  const std::string presigned = url.substr(origin.size());
  EXPECT_EQ(get(port_, object)->status, 403) << "the bucket is not private: the test proves nothing";
  httplib::Result read = get(port_, presigned);
  ASSERT_TRUE(read);
  EXPECT_EQ(read->status, 200) << read->body;
  EXPECT_TRUE(read->body == kImage) << "the object read differs from the file";

  const struct {
    std::string name;
    std::string from, to;
  } tamperings[] = {
      {"another signature", presigned.substr(presigned.size() - 1),
       presigned.back() == '0' ? std::string("1") : std::string("0")},
      {"a longer life", "X-Amz-Expires=600", "X-Amz-Expires=604800"},
      {"another object", ".png?", ".jpg?"},
  };
  for (const auto& tampering : tamperings) {
    SCOPED_TRACE(tampering.name);
    std::string changed = presigned;
    changed.replace(changed.rfind(tampering.from), tampering.from.size(), tampering.to);
    ASSERT_NE(changed, presigned);
    httplib::Result refused = get(port_, changed);
    ASSERT_TRUE(refused);
    EXPECT_EQ(refused->status, 403);
    EXPECT_TRUE(contains(refused->body, "<Code>SignatureDoesNotMatch</Code>")) << refused->body;
  }

  // The server's clock moved on instead of the test waiting: still valid just before the end.
  ASSERT_TRUE(server_->post("/__clock?ahead=590"));
  EXPECT_EQ(get(port_, presigned)->status, 200);
  ASSERT_TRUE(server_->post("/__clock?ahead=610"));
  httplib::Result expired = get(port_, presigned);
  ASSERT_TRUE(expired);
  EXPECT_EQ(expired->status, 403);
  EXPECT_TRUE(contains(expired->body, "<Code>AccessDenied</Code><Message>Request has expired")) << expired->body;
  ASSERT_TRUE(server_->post("/__clock?ahead=0"));

  // The longest S3 allows, 7 days, is taken.
  const ProcessResult week = upload("s3.js", settings({{"linkExpiry", "604800"}}));
  ASSERT_EQ(week.exitStatus, 0) << week.standardError;
  const std::string weekLink = lastLine(week.standardOutput);
  EXPECT_TRUE(contains(weekLink, "&X-Amz-Expires=604800&")) << weekLink;
  EXPECT_EQ(get(port_, weekLink.substr(origin.size()))->status, 200);
}

TEST_F(S3ScriptTest, DeletesTheObjectItReportedWithASignedDelete) {
  const std::string port = std::to_string(port_);
  const struct {
    std::string name;
    Settings extra;
    std::string urlStart;  // the answer: this, then the key as the URL writes it
    bool reportKept;       // false: the deletion is given the URL alone, as for an upload that reported nothing
  } cases[] = {
      {"path-style", {{"keyPrefix", "shots 2026/\xC3\xA9+"}}, "http://127.0.0.1:" + port + "/shots/", true},
      {"virtual-host style",
       {{"endpoint", "http://s3.localhost:" + port}, {"addressing", "virtual"}},
       "http://shots.s3.localhost:" + port + "/",
       true},
      {"a public base URL",
       {{"publicBaseURL", "https://cdn.example.test/i"}, {"keyPrefix", "p/"}},
       "https://cdn.example.test/i/",
       true},
      {"the key read back from the URL", {{"keyPrefix", "p q/"}}, "http://127.0.0.1:" + port + "/shots/", false},
      {"the key read back from a public URL",
       {{"publicBaseURL", "https://cdn.example.test/i/"}, {"keyPrefix", "\xC3\xA9/"}},
       "https://cdn.example.test/i/",
       false},
      {"the key read back from a presigned link",
       {{"linkExpiry", "600"}},
       "http://127.0.0.1:" + port + "/shots/",
       false},
  };
  std::size_t signedRequests = 0;
  for (const auto& testCase : cases) {
    SCOPED_TRACE(testCase.name);
    const WorkerRun upload = runScript("s3.js", settings(testCase.extra));
    ASSERT_TRUE(upload.result && upload.result->url) << upload.process.standardOutput;
    const std::string url = *upload.result->url;
    ASSERT_TRUE(url.starts_with(testCase.urlStart)) << url;
    const std::string address = url.substr(0, url.find('?'));  // a presigned link's without its query
    const std::string storedPath = "/shots/" + address.substr(testCase.urlStart.size());
    ASSERT_TRUE(upload.result->deleteWith.has_value());
    EXPECT_EQ(upload.result->deleteWith->at("bucket"), kBucket);
    EXPECT_TRUE(
        upload.result->deleteWith->at("key").ends_with(address.substr(address.size() - 20)))  // the random part, ".png"
        << upload.result->deleteWith->at("key");
    EXPECT_FALSE(upload.result->thumbnailURL || upload.result->deletionURL);
    ASSERT_EQ(server_->get(storedPath)->status, 200) << storedPath;

    WorkerDeleteRequest request = deletionOf(*upload.result);
    if (!testCase.reportKept) request.deleteWith.reset();
    for (int time = 1; time <= 2; ++time) {  // a second deletion finds nothing, which S3 takes as done
      SCOPED_TRACE(time);
      const WorkerRun deletion = runScript("s3.js", settings(testCase.extra), request);
      ASSERT_TRUE(deletion.result.has_value()) << deletion.process.standardOutput;
      EXPECT_EQ(deletion.result->url, url) << deletion.process.standardOutput;
      EXPECT_EQ(server_->get(storedPath)->status, 404) << "the object is still there";
    }
    const std::vector<std::string> checks = signatureChecks();
    ASSERT_EQ(checks.size(), signedRequests + 3);
    EXPECT_TRUE(checks[signedRequests].starts_with("ok PUT ")) << checks[signedRequests];
    for (std::size_t i = signedRequests + 1; i < checks.size(); ++i) {
      EXPECT_TRUE(checks[i].starts_with("ok DELETE ")) << checks[i];
    }
    signedRequests = checks.size();
  }
}

// s3rver takes any signature: the check is what would catch a DELETE signed wrongly.
TEST_F(S3ScriptTest, TheSignatureCheckCatchesADeleteSignedWithAnotherSecret) {
  const WorkerRun upload = runScript("s3.js", settings({}));
  ASSERT_TRUE(upload.result && upload.result->url) << upload.process.standardOutput;
  const WorkerRun deletion =
      runScript("s3.js", settings({{"secretAccessKey", "not-the-secret"}}), deletionOf(*upload.result));
  ASSERT_TRUE(deletion.result.has_value()) << deletion.process.standardOutput;
  const std::vector<std::string> checks = signatureChecks();
  ASSERT_EQ(checks.size(), 2u);
  EXPECT_TRUE(checks[1].starts_with("mismatch DELETE /shots/")) << checks[1];
}

// A deletion that would reach another object, or that names none, is refused before anything is sent.
TEST_F(S3ScriptTest, RefusesADeletionOfAnUnknownOrEscapingKey) {
  const struct {
    WorkerDeleteRequest request;
    std::string sentence;
  } cases[] = {
      {{"https://elsewhere.test/a.png", std::nullopt, std::nullopt, std::nullopt},
       "The upload's object key is not known, and https://elsewhere.test/a.png is not under the bucket's address: it "
       "cannot be deleted with these settings."},
      {{"https://u.test/a", std::nullopt, std::nullopt, {{{"key", "a/../../other/x.png"}}}},
       "The upload's object key or bucket has a . or .. segment, which would delete another object: it is refused."},
      {{"https://u.test/a", std::nullopt, std::nullopt, {{{"key", "x.png"}, {"bucket", ".."}}}},
       "The upload's object key or bucket has a . or .. segment, which would delete another object: it is refused."},
      {{"https://u.test/a", std::nullopt, std::nullopt, {{{"key", "x.png"}, {"bucket", "elsewhere.test/shots"}}}},
       "The upload's bucket \"elsewhere.test/shots\" is not a bucket's name: it is refused."},
  };
  for (const auto& testCase : cases) {
    SCOPED_TRACE(testCase.request.url);
    const WorkerRun run = runScript("s3.js", settings({}), testCase.request);
    ASSERT_TRUE(run.result.has_value()) << run.process.standardOutput;
    EXPECT_EQ(run.result->errorKind, "runtimeError");
    EXPECT_EQ(run.result->errorMessage, testCase.sentence);
  }
  EXPECT_EQ(signatureChecks(), std::vector<std::string>{});
}

TEST(S3Script, ARefusalShowsS3sOwnCodeAndMessage) {
  TestServer server([](httplib::Server& routes, TestServer&) {
    routes.Put(R"(/shots/.*)", [](const httplib::Request&, httplib::Response& response) {
      response.status = 403;
      response.set_content(
          "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<Error><Code>AccessDenied</Code><Message>Access Denied &amp; "
          "logged</Message><RequestId>4442587FB7D0A2F9</RequestId></Error>",
          "application/xml");
    });
  });
  const ProcessResult run = upload("s3.js", {{"endpoint", server.url("")},
                                             {"region", "eu-west-1"},
                                             {"bucket", kBucket},
                                             {"accessKeyId", "AKIDEXAMPLE"},
                                             {"secretAccessKey", "wJalrXUtnFEMI/K7MDENG+bPxRfiCYEXAMPLEKEY"}});
  EXPECT_EQ(run.exitStatus, 1);
  EXPECT_TRUE(
      contains(run.standardError, "S3 refused the upload with status 403: AccessDenied: Access Denied & logged"))
      << run.standardError;
  EXPECT_FALSE(contains(run.standardError, "wJalrXUtnFEMI"));
}

// tus.js deletes only through the termination extension: a server that does not offer it is told
// of in a sentence, and sent no DELETE.
TEST(TusScript, ADeletionNeedsTheTerminationExtension) {
  TestServer server([](httplib::Server& routes, TestServer&) {
    routes.Options("/files/", [](const httplib::Request&, httplib::Response& response) {
      response.status = 204;
      response.set_header("Tus-Resumable", "1.0.0");
      response.set_header("Tus-Extension", "creation,creation-with-upload");
    });
  });
  const WorkerRun run = runScript("tus.js", {{"endpoint", server.url("/files/")}},
                                  WorkerDeleteRequest{server.url("/files/abc"), std::nullopt, std::nullopt});
  ASSERT_TRUE(run.result.has_value()) << run.process.standardOutput;
  EXPECT_EQ(run.result->errorMessage, "The tus server does not offer deletion (the termination extension), so the "
                                      "upload cannot be deleted from here.");
  for (const RecordedRequest& request : server.requests()) EXPECT_NE(request.method, "DELETE");
}

// ---- webdav.js against nginx ---------------------------------------------------------------------

constexpr const char* kUser = "alice";
constexpr const char* kPassword = "correct horse";

class WebDavScriptTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(fs::exists(TESSARY_NGINX)) << "nginx is missing: run scripts/setup";
    const fs::path root = directory_.path();
    server_ = std::make_unique<NginxProcess>(TESSARY_NGINX, root / "nginx", webDavLines(root, kUser, kPassword));
    port_ = server_->port();
    ASSERT_GT(port_, 0) << server_->log();
  }

  Settings settings(const std::string& password) const {
    return {{"collectionURL", "http://127.0.0.1:" + std::to_string(port_) + "/uploads"},
            {"username", kUser},
            {"password", password}};
  }

  ScratchDirectory directory_;
  std::unique_ptr<NginxProcess> server_;
  int port_ = 0;
};

TEST_F(WebDavScriptTest, StoresTheFileInTheCollectionUnderTheURLItAnswersWith) {
  const ProcessResult run = upload("webdav.js", settings(kPassword));
  ASSERT_EQ(run.exitStatus, 0) << run.standardError;
  const std::string url = lastLine(run.standardOutput);
  const std::string start = "http://127.0.0.1:" + std::to_string(port_) + "/uploads/";
  ASSERT_TRUE(url.starts_with(start)) << url;
  EXPECT_TRUE(std::regex_match(url.substr(start.size()), std::regex("[0-9a-f]{16}\\.png"))) << url;
  httplib::Client client("127.0.0.1", port_);
  client.set_basic_auth(kUser, kPassword);
  httplib::Result stored = client.Get(url.substr(url.find("/uploads/")).c_str());
  ASSERT_TRUE(stored);
  EXPECT_EQ(stored->status, 200);
  EXPECT_TRUE(stored->body == kImage) << "the stored file differs from the uploaded one";
}

TEST_F(WebDavScriptTest, AWrongPasswordGivesTheSentenceAboutTheCredentials) {
  const ProcessResult run = upload("webdav.js", settings("wrong horse"));
  EXPECT_EQ(run.exitStatus, 1);
  EXPECT_TRUE(contains(run.standardError, "(401 Unauthorized): check the username and password settings."))
      << run.standardError;
  EXPECT_FALSE(contains(run.standardError, "wrong horse"));
  EXPECT_TRUE(fs::is_empty(directory_.path() / "www" / "uploads"));
}

// A collectionURL that would put the file elsewhere than the URL answered, or show the password in
// it, and a publicBaseURL of the same kinds: refused before anything is sent.
TEST_F(WebDavScriptTest, RefusesURLSettingsThatWouldStoreOrShowAnotherURL) {
  const std::string collection = "http://127.0.0.1:" + std::to_string(port_) + "/uploads/";
  const std::vector<std::tuple<std::string, std::string, std::string>> cases = {
      {"collectionURL", collection + "#frag",
       "The setting collectionURL has a fragment (#...): give the address without it."},
      {"collectionURL", collection + "?token=abc",
       "The setting collectionURL has a query (?...), which a file's name cannot follow: give the address without it."},
      {"collectionURL", "http://alice:correct%20horse@127.0.0.1:" + std::to_string(port_) + "/uploads/",
       "The setting collectionURL has a user name or password in it (NAME:PASSWORD@), which would show in every URL "
       "printed: give them as the username and password settings instead."},
      {"collectionURL", collection + "../uploads/",
       "The setting collectionURL has a . or .. segment in its path, which would send the request elsewhere: write "
       "the path without it."},
      {"collectionURL", collection + "./", "The setting collectionURL has a . or .. segment"},
      {"publicBaseURL", "https://files.example.test/u/#x", "The setting publicBaseURL has a fragment (#...)"},
      {"publicBaseURL", "https://bob:pw@files.example.test/u/",
       "The setting publicBaseURL has a user name or password"},
  };
  for (const auto& [name, value, sentence] : cases) {
    SCOPED_TRACE(name + "=" + value);
    Settings chosen = settings(kPassword);
    std::erase_if(chosen, [&name = name](const auto& setting) { return setting.first == name; });
    chosen.emplace_back(name, value);
    const ProcessResult run = upload("webdav.js", chosen);
    EXPECT_EQ(run.exitStatus, 1);
    EXPECT_EQ(run.standardOutput, "");
    EXPECT_TRUE(contains(run.standardError, "the upload failed: " + sentence)) << run.standardError;
  }
  EXPECT_EQ(std::distance(fs::recursive_directory_iterator(directory_.path() / "www"), {}), 1)
      << "a refused setting still stored a file";
}

TEST_F(WebDavScriptTest, DeletesTheFileItReportedFromTheCollection) {
  const fs::path uploads = directory_.path() / "www" / "uploads";
  const std::string collection = "http://127.0.0.1:" + std::to_string(port_) + "/uploads/";
  for (const bool publicBase : {false, true}) {
    SCOPED_TRACE(publicBase);
    Settings chosen = settings(kPassword);
    if (publicBase) chosen.emplace_back("publicBaseURL", "https://files.example.test/u/");
    const WorkerRun upload = runScript("webdav.js", chosen);
    ASSERT_TRUE(upload.result && upload.result->url) << upload.process.standardOutput;
    const std::string name = upload.result->url->substr(upload.result->url->rfind('/') + 1);
    EXPECT_EQ(upload.result->deleteWith, (std::map<std::string, std::string>{{"resource", collection + name}}));
    ASSERT_TRUE(fs::exists(uploads / name));

    // A second deletion finds the file gone (404), which counts as deleted.
    for (int time = 1; time <= 2; ++time) {
      SCOPED_TRACE(time);
      const WorkerRun deletion = runScript("webdav.js", chosen, deletionOf(*upload.result));
      ASSERT_TRUE(deletion.result.has_value()) << deletion.process.standardOutput;
      EXPECT_EQ(deletion.result->url, upload.result->url) << deletion.process.standardOutput;
      EXPECT_FALSE(fs::exists(uploads / name));
    }
  }

  // Without the reported resource, the file is found by its URL, public or in the collection.
  directory_.writeFile("www/uploads/kept.png", "bytes");
  const WorkerRun byPublicURL =
      runScript("webdav.js",
                {{"collectionURL", collection},
                 {"username", kUser},
                 {"password", kPassword},
                 {"publicBaseURL", "https://files.example.test/u"}},
                WorkerDeleteRequest{"https://files.example.test/u/kept.png", std::nullopt, std::nullopt});
  ASSERT_TRUE(byPublicURL.result.has_value()) << byPublicURL.process.standardOutput;
  EXPECT_EQ(byPublicURL.result->url, "https://files.example.test/u/kept.png") << byPublicURL.process.standardOutput;
  EXPECT_FALSE(fs::exists(uploads / "kept.png"));
}

// The password goes to the collection only: a resource elsewhere is refused and nothing is deleted.
TEST_F(WebDavScriptTest, RefusesToDeleteOutsideTheCollectionAndSaysWhyTheServerRefused) {
  fs::create_directories(directory_.path() / "www" / "other");
  directory_.writeFile("www/other/x.png", "bytes");
  directory_.writeFile("www/uploads/y.png", "bytes");
  const std::string base = "http://127.0.0.1:" + std::to_string(port_);
  const auto deletion = [&](const std::string& resource, const std::string& password) {
    return runScript("webdav.js", settings(password),
                     WorkerDeleteRequest{"https://u.test/x.png", std::nullopt, std::nullopt,
                                         std::map<std::string, std::string>{{"resource", resource}}});
  };
  for (const std::string& resource : std::vector<std::string>{
           base + "/other/x.png", base + "/uploads/../other/x.png", base + "/uploads/%2e%2e",
           std::string("https://elsewhere.test/uploads/x.png"), base + "/uploads/", base + "/uploads/y.png?x=1"}) {
    SCOPED_TRACE(resource);
    const WorkerRun run = deletion(resource, kPassword);
    ASSERT_TRUE(run.result.has_value()) << run.process.standardOutput;
    EXPECT_EQ(run.result->errorMessage, "The upload's file " + resource +
                                            " is not in the collection at collectionURL, so it is not deleted: the "
                                            "password is sent to the collection only.");
  }
  EXPECT_TRUE(fs::exists(directory_.path() / "www" / "other" / "x.png"));

  const WorkerRun wrongPassword = deletion(base + "/uploads/y.png", "wrong horse");
  ASSERT_TRUE(wrongPassword.result.has_value()) << wrongPassword.process.standardOutput;
  EXPECT_EQ(wrongPassword.result->errorMessage,
            "The server did not accept the user name and password (401 Unauthorized): check the username and "
            "password settings.");
  EXPECT_TRUE(fs::exists(directory_.path() / "www" / "uploads" / "y.png"));
}

// The name namePattern gives, percent-encoded in the URL; one that would leave the collection is
// refused and nothing is stored.
TEST_F(WebDavScriptTest, NamesTheFileByItsNamePatternInsideTheCollection) {
  const fs::path file = directory_.writeFile("Caf\xC3\xA9 shot (1).png", kImage);
  const auto uploadFile = [&](const std::string& pattern) {
    std::vector<std::string> arguments;
    for (const auto& [name, value] : settings(kPassword))
      arguments.insert(arguments.end(), {"--set", name + "=" + value});
    arguments.insert(arguments.end(),
                     {"--set", "namePattern=" + pattern, (kShipped / "webdav.js").string(), file.string()});
    return runProcess(TESSARY_UPLOAD_COMMAND, arguments, "", std::chrono::seconds(60));
  };
  const ProcessResult run = uploadFile("{original}{ext}");
  ASSERT_EQ(run.exitStatus, 0) << run.standardError;
  EXPECT_EQ(lastLine(run.standardOutput),
            "http://127.0.0.1:" + std::to_string(port_) + "/uploads/Caf%C3%A9-shot-1.png");
  EXPECT_TRUE(readFile(directory_.path() / "www" / "uploads" / "Caf\xC3\xA9-shot-1.png") == kImage);

  for (const std::string pattern : {"../{original}{ext}", "sub/{random}{ext}", "{ext}"}) {
    SCOPED_TRACE(pattern);
    const ProcessResult refused = uploadFile(pattern);
    EXPECT_EQ(refused.exitStatus, 1);
    EXPECT_TRUE(contains(refused.standardError, "the upload failed: The setting namePattern gives \""))
        << refused.standardError;
  }
  EXPECT_EQ(std::distance(fs::recursive_directory_iterator(directory_.path() / "www"), {}), 2)
      << "a refused name still stored a file";
}

// The PUT and the DELETE are the same however often they are sent: a 503 or a 502 is tried again.
TEST(WebDavScript, ThePutAndTheDeleteAreSentAgainAfterABusyAnswer) {
  std::map<std::string, int> seen;  // requests by method
  std::mutex lock;
  TestServer server([&](httplib::Server& routes, TestServer&) {
    const auto flaky = [&](int busy, int done) {
      return [&, busy, done](const httplib::Request& request, httplib::Response& response) {
        std::lock_guard guard(lock);
        const bool first = ++seen[request.method] == 1;
        response.status = first ? busy : done;
        if (first) response.set_header("Retry-After", "0");
      };
    };
    routes.Put(R"(/dav/[^/]+)", flaky(503, 201));
    routes.Delete(R"(/dav/[^/]+)", flaky(502, 204));
  });
  const Settings settings = {{"collectionURL", server.url("/dav/")}, {"username", "u"}, {"password", "p"}};
  const WorkerRun uploaded = runScript("webdav.js", settings);
  ASSERT_TRUE(uploaded.result.has_value() && uploaded.result->url) << uploaded.process.standardOutput;
  const WorkerRun deleted = runScript("webdav.js", settings, deletionOf(*uploaded.result));
  ASSERT_TRUE(deleted.result.has_value()) << deleted.process.standardOutput;
  EXPECT_EQ(deleted.result->url, uploaded.result->url) << deleted.result->errorMessage.value_or("");
  EXPECT_EQ(seen, (std::map<std::string, int>{{"DELETE", 2}, {"PUT", 2}}));
}

TEST(WebDavScript, EachRefusalSaysWhatToFix) {
  TestServer server([](httplib::Server& routes, TestServer&) {
    routes.Put(R"(/refuse/(\d+)/.*)", [](const httplib::Request& request, httplib::Response& response) {
      response.status = std::stoi(request.matches[1]);
      response.set_content("refused", "text/plain");
    });
  });
  const std::vector<std::pair<int, std::string>> cases = {
      {401, "check the username and password settings."},
      {403, "(403 Forbidden): check the user's rights on collectionURL."},
      {404, "(404 Not Found): check the collectionURL setting."},
      {409, "(409 Conflict): create the folder on the server, or correct the setting."},
      {507, "(507 Insufficient Storage): free some space or raise the user's quota."},
      {500, "The WebDAV server refused the upload with status 500."},
  };
  for (const auto& [status, sentence] : cases) {
    SCOPED_TRACE(status);
    const ProcessResult run =
        upload("webdav.js", {{"collectionURL", server.url("/refuse/" + std::to_string(status) + "/")},
                             {"username", "u"},
                             {"password", "p"}});
    EXPECT_EQ(run.exitStatus, 1);
    EXPECT_TRUE(contains(run.standardError, sentence)) << run.standardError;
  }
}

// ---- namePattern, the names every shipped destination gives ------------------------------------

// The pattern language of the helpers the shipped scripts share, run by the worker at a fixed time:
// the name each pattern gives a file, or the sentence that refuses it.
TEST(NamePattern, GivesTheNameAskedAndRefusesOneThatWouldLeaveItsPlace) {
  const std::string script = "// @setting namePattern — the pattern\n// @setting slashes — yes: folders are allowed\n" +
                             readFile(kExamples / "scripts" / "common" / "destination-helpers.js") + R"(
function uploadFile(file) {
  var at = new Date(Date.UTC(2027, 0, 3, 4, 5, 6));
  reportUploadDetails({ deleteWith: { name: patternName(file, at, "the collection", settings.slashes === "yes") } });
  return "https://names.test/x";
})";
  const struct {
    std::optional<std::string> pattern;
    std::string fileName;
    bool slashes;
    std::string name;  // a regular expression of the name; for a refusal, what the sentence ends with
    bool refused;
  } cases[] = {
      {std::nullopt, "Shot.PNG", false, "[0-9a-f]{16}[.]png", false},
      {"{original}{ext}", "Caf\xC3\xA9 shot #1 (2).JPG", false, "Caf\xC3\xA9-shot-1-2[.]jpg", false},
      {"{original}{ext}", "../../etc/passwd", false, "etc-passwd", false},
      {"{original}", "notes", false, "notes", false},
      {"{date:%Y-%m-%d %H.%M.%S %j %y %%}-{random:4}", "a.png", false, "2027-01-03 04[.]05[.]06 003 27 %-[0-9a-f]{4}",
       false},
      {"{date:%Y/%m}/{original}{ext}", "a.png", true, "2027/01/a[.]png", false},
      {"{date:%Y/%m}/{original}{ext}", "a.png", false,
       ", whose / would put the file outside the collection: write the pattern without /.", true},
      {"../{random}{ext}", "a.png", true,
       ", which would leave the collection: write the pattern without . or .. parts.", true},
      {"x/./{random}", "a.png", true, ", which would leave the collection", true},
      {"/{random}", "a.png", true, ", which has an empty folder (a / at either end or two together)", true},
      {"{original}{ext}", "..png", false, ", which is no name: add a part such as {random:16} or {original}.", true},
      {"{ext}", "a.png", false, ", which is no name", true},
      {"{random}\\{ext}", "a.png", false, ", which has a control character or a backslash", true},
      {"{name}{ext}", "a.png", false,
       "The setting namePattern has {name}, which is no part of a name: use {random:N}, {original}, {ext} and "
       "{date:FORMAT}.",
       true},
      {"{date:%s}", "a.png", false,
       "The setting namePattern has %s in {date:%s}: the date takes %Y, %y, %m, %d, %H, %M, "
       "%S, %j and %%.",
       true},
      {"{random:65}", "a.png", false, "The setting namePattern has {random:65}: give from 1 to 64 random digits.",
       true},
      {"shot{", "a.png", false, "The setting namePattern has a { that opens or closes no part", true},
  };
  for (const auto& testCase : cases) {
    SCOPED_TRACE(testCase.pattern.value_or("(none)") + " " + testCase.fileName);
    WorkerInput input;
    input.script = script;
    input.file =
        WorkerFileInfo{kImagePath, testCase.fileName, "image/png", static_cast<std::int64_t>(fs::file_size(kImagePath)),
                       "file",     std::nullopt};
    input.settings = std::map<std::string, std::string>{{"slashes", testCase.slashes ? "yes" : "no"}};
    if (testCase.pattern) (*input.settings)["namePattern"] = *testCase.pattern;
    const WorkerRun run = runAndReadWorker(encodeWorkerInput(input));
    ASSERT_TRUE(run.result.has_value()) << run.process.standardOutput;
    if (testCase.refused) {
      EXPECT_EQ(run.result->errorKind, "runtimeError");
      EXPECT_TRUE(run.result->errorMessage.value_or("").find(testCase.name) != std::string::npos)
          << run.result->errorMessage.value_or("");
    } else {
      ASSERT_TRUE(run.result->deleteWith.has_value()) << run.process.standardOutput;
      EXPECT_TRUE(std::regex_match(run.result->deleteWith->at("name"), std::regex(testCase.name)))
          << run.result->deleteWith->at("name");
    }
  }
}

// The UTC date, as %Y/%m/%d writes it.
std::string utcDate() {
  const std::time_t now = std::time(nullptr);
  std::tm parts{};
  gmtime_r(&now, &parts);
  char text[16];
  std::strftime(text, sizeof text, "%Y/%m/%d", &parts);
  return text;
}

TEST_F(S3ScriptTest, NamesTheObjectByItsNamePatternUnderTheKeyPrefix) {
  const std::string before = utcDate();
  const ProcessResult run =
      upload("s3.js", settings({{"keyPrefix", "p/"}, {"namePattern", "{date:%Y/%m/%d}/{original}-{random:6}{ext}"}}));
  ASSERT_EQ(run.exitStatus, 0) << run.standardError;
  const std::string url = lastLine(run.standardOutput);
  const std::string start = "http://127.0.0.1:" + std::to_string(port_) + "/shots/p/";
  ASSERT_TRUE(url.starts_with(start)) << url;
  const std::string key = url.substr(start.size());
  EXPECT_TRUE(std::regex_match(key, std::regex("\\d{4}/\\d{2}/\\d{2}/tessary-logo-[0-9a-f]{6}[.]png"))) << key;
  EXPECT_TRUE(key.starts_with(before) || key.starts_with(utcDate())) << key;
  httplib::Result stored = get(port_, "/shots/p/" + key);
  ASSERT_TRUE(stored);
  EXPECT_EQ(stored->status, 200);
  EXPECT_TRUE(stored->body == kImage) << "the stored object differs from the file";

  for (const std::string pattern : {"../{original}{ext}", "a/../../{random}", "{original}//{ext}"}) {
    SCOPED_TRACE(pattern);
    const ProcessResult refused = upload("s3.js", settings({{"keyPrefix", "p/"}, {"namePattern", pattern}}));
    EXPECT_EQ(refused.exitStatus, 1);
    EXPECT_TRUE(contains(refused.standardError, "the upload failed: The setting namePattern gives \""))
        << refused.standardError;
  }
  EXPECT_EQ(signatureChecks().size(), 1u) << "a refused name was still sent";
}

TEST(DestinationScripts, SayWhichSettingIsMissingOrUnusable) {
  const std::vector<std::tuple<std::string, Settings, std::string>> cases = {
      {"s3.js", {}, "The settings endpoint, region, bucket, accessKeyId, secretAccessKey are missing."},
      {"s3.js",
       {{"endpoint", "http://127.0.0.1:9"}, {"region", "r"}, {"accessKeyId", "a"}},
       "The settings bucket, secretAccessKey are missing."},
      {"s3.js",
       {{"endpoint", "ftp://x"}, {"region", "r"}, {"bucket", "b"}, {"accessKeyId", "a"}, {"secretAccessKey", "s"}},
       "The setting endpoint is not an http:// or https:// address."},
      {"s3.js",
       {{"endpoint", "http://127.0.0.1:9000"},
        {"region", "r"},
        {"bucket", "b"},
        {"accessKeyId", "a"},
        {"secretAccessKey", "s"},
        {"addressing", "virtual"}},
       "the endpoint is an IP address, which has no subdomains: use path addressing."},
      {"webdav.js", {}, "The settings collectionURL, username, password are missing."},
      {"webdav.js", {{"collectionURL", "http://127.0.0.1:9/"}, {"username", "u"}}, "The setting password is missing."},
  };
  // Through the worker alone, as a host that does not check the declared settings first runs them.
  for (const auto& [script, settings, sentence] : cases) {
    SCOPED_TRACE(script + " " + sentence);
    WorkerInput input;
    input.script = readFile(kShipped / script);
    input.file = WorkerFileInfo{kImagePath,  "tessary-logo.png",
                                "image/png", static_cast<std::int64_t>(fs::file_size(kImagePath)),
                                "file",      std::nullopt};
    input.settings = std::map<std::string, std::string>(settings.begin(), settings.end());
    const WorkerRun run = runAndReadWorker(encodeWorkerInput(input));
    ASSERT_TRUE(run.result.has_value()) << run.process.standardOutput;
    EXPECT_EQ(run.result->errorKind, "runtimeError");
    EXPECT_TRUE(contains(run.result->errorMessage.value_or(""), sentence)) << run.process.standardOutput;
  }
}

// tessary-upload checks the required settings a script declares before it starts the worker.
TEST(DestinationScripts, TheToolNamesTheMissingRequiredSettings) {
  const std::vector<std::tuple<std::string, Settings, std::string>> cases = {
      {"s3.js",
       {{"endpoint", "http://127.0.0.1:9"}, {"region", "r"}, {"accessKeyId", "a"}, {"bucket", ""}},
       "bucket, secretAccessKey"},
      {"webdav.js", {}, "collectionURL, username, password"},
  };
  for (const auto& [script, settings, names] : cases) {
    SCOPED_TRACE(script);
    const ProcessResult run = upload(script, settings);
    EXPECT_EQ(run.exitStatus, 2);
    EXPECT_EQ(run.standardError, "tessary-upload: " + (kShipped / script).string() +
                                     " needs settings that were not given: " + names +
                                     " (give them with --set NAME=VALUE or --settings FILE)\n");
  }
}

}  // namespace
}  // namespace tessary::testing
