// A person's uploads to three real hosts on 127.0.0.1, remembered by tessary-upload's history and
// deleted from each through `tessary-upload delete`: the S3-compatible server that checks every
// signature (s3rver behind aws4), nginx's WebDAV module, and a .sxcu host with a deletion link (the
// tests' HTTP server). The destinations are set up as a person does, with no session bus, so that
// their secrets go to the file beside them.

#include <gtest/gtest.h>
#include <httplib.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <regex>
#include <string>
#include <vector>

#include "demo_host_process.h"
#include "nginx_process.h"
#include "s3_server_process.h"
#include "support/server_process.h"
#include "support/test_files.h"
#include "support/test_server.h"
#include "support/worker_process.h"
#include "tus_server_process.h"

#ifndef TESSARY_UPLOAD_COMMAND
#error "TESSARY_UPLOAD_COMMAND must name the tessary-upload binary"
#endif
#if !defined(TESSARY_EXAMPLES_DIR) || !defined(TESSARY_NODE) || !defined(TESSARY_NGINX)
#error "TESSARY_EXAMPLES_DIR, TESSARY_NODE and TESSARY_NGINX must be defined"
#endif

namespace tessary::testing {
namespace {

namespace fs = std::filesystem;

// Follows uploads from the command line to the host and out again: a test starts its hosts, adds
// the destinations, uploads a small file to each, deletes it by its id from the history, and looks
// at the host before and after. The look before the deletion matters, as a file that never arrived
// would be missing afterwards too. Configuration and history live in the test's scratch directory,
// named in the environment of every run, so the runs of one test share them. SxcuHost keeps its
// files in memory, where its routes and the test meet under one mutex.
const fs::path kServers = fs::path(TESSARY_EXAMPLES_DIR) / "destinations-test";
constexpr const char* kBucket = "shots";
constexpr const char* kS3Secret = "s3-hist-s3cret";
constexpr const char* kDavUser = "alice";
constexpr const char* kDavPassword = "dav hist passw0rd";

// A host of the kind .sxcu files are written for: POST /upload stores the form's file and answers
// its URL and a deletion link as JSON; GET of the link deletes it, once.
class SxcuHost {
 public:
  // The members that the routes reach through this are declared before server_, so they are
  // constructed before a server exists that could call the routes.
  SxcuHost()
      : server_([this](httplib::Server& routes, TestServer& self) {
          routes.Post("/upload", [this, &self](const httplib::Request& request, httplib::Response& response) {
            // The part's name has to match FileFormName in the .sxcu file that the test writes.
            const auto file = request.files.find("file");
            if (file == request.files.end()) {
              response.status = 400;
              return;
            }
            std::lock_guard<std::mutex> lock(mutex_);
            // The counter keeps uploads of the same file name apart, as in 1-paste.txt and
            // 2-paste.txt. It is read again for the token below under the same lock, so name and
            // token carry the same number.
            const std::string name = std::to_string(++uploads_) + "-" + file->second.filename;
            stored_[name] = file->second.content;
            response.set_content("{\"url\":\"" + self.url("/f/" + name) + "\",\"delete\":\"" +
                                     self.url("/delete/" + name + "?token=tk" + std::to_string(uploads_)) + "\"}",
                                 "application/json");
          });
          routes.Get(R"(/f/(.+))", [this](const httplib::Request& request, httplib::Response& response) {
            std::lock_guard<std::mutex> lock(mutex_);
            // matches[1] is the text after /f/, the key under which the upload route stored the
            // bytes.
            const auto found = stored_.find(request.matches[1]);
            response.status = found == stored_.end() ? 404 : 200;
            if (found != stored_.end()) response.set_content(found->second, "application/octet-stream");
          });
          routes.Get(R"(/delete/(.+))", [this](const httplib::Request& request, httplib::Response& response) {
            std::lock_guard<std::mutex> lock(mutex_);
            // Without a token parameter nothing is erased, because the left side of && is tested
            // first; the token's value is not compared. erase returns 1 for the first request and
            // 0 for a repeated one, which then gets 404.
            const bool erased = request.has_param("token") && stored_.erase(request.matches[1]) == 1;
            response.status = erased ? 200 : 404;
            response.set_content(erased ? "Deleted." : "No such file.", "text/plain");
          });
        }) {}

  std::string url(const std::string& path) const { return server_.url(path); }
  // Takes a URL as the upload route gave it and looks up what follows its last /f/, hence the 3.
  // The URL must contain that segment. The mutex is mutable so that this const method can lock it.
  bool holds(const std::string& url) const {
    std::lock_guard<std::mutex> lock(mutex_);
    return stored_.count(url.substr(url.rfind("/f/") + 3)) == 1;
  }

 private:
  mutable std::mutex mutex_;  // guards stored_ and uploads_
  std::map<std::string, std::string> stored_;
  int uploads_ = 0;
  TestServer server_;  // last: its routes stop before the state they use goes
};

// The history's line for `id` in `json` (one object per line); "" when there is none.
std::string lineOf(const std::string& json, const std::string& id) {
  // Goes from newline to newline, so a last line without one is not looked at. The id counts only
  // as the first field at the start of a line; the same digits further on, in a URL for instance,
  // do not match.
  for (std::size_t start = 0, end; (end = json.find('\n', start)) != std::string::npos; start = end + 1) {
    const std::string line = json.substr(start, end - start);
    if (line.find("{\"id\":\"" + id + "\"") == 0) return line;
  }
  return "";
}

TEST(HistoryDeletion, ThreeUploadsToThreeHostsAreListedAndEachDeletedFromItsServer) {
  ASSERT_TRUE(fs::exists(TESSARY_NODE)) << "node is missing: run scripts/setup";
  ASSERT_TRUE(fs::exists(kServers / "node_modules" / "s3rver")) << "the npm packages are missing: run scripts/setup";
  ASSERT_TRUE(fs::exists(TESSARY_NGINX)) << "nginx is missing: run scripts/setup";
  ScratchDirectory scratch;
  const std::vector<std::string> environment = {"XDG_CONFIG_HOME=" + (scratch.path() / "config").string(),
                                                "XDG_STATE_HOME=" + (scratch.path() / "state").string(),
                                                "HOME=" + scratch.path().string()};
  auto run = [&](const std::vector<std::string>& arguments, const std::string& input = "") {
    return runProcess(TESSARY_UPLOAD_COMMAND, arguments, input, std::chrono::seconds(60), environment);
  };

  S3ServerProcess s3(TESSARY_NODE, kServers, scratch.path() / "s3", kBucket, kS3Secret);
  ASSERT_GT(s3.port(), 0) << s3.log();
  NginxProcess nginx(TESSARY_NGINX, scratch.path() / "dav" / "nginx",
                     webDavLines(scratch.path() / "dav", kDavUser, kDavPassword));
  const int davPort = nginx.port();
  ASSERT_GT(davPort, 0) << nginx.log();
  SxcuHost sxcuHost;
  // The two {json:...} expressions name the fields url and delete of the JSON that SxcuHost
  // answers. That is how the deletion link gets from the host into the history.
  const fs::path sxcu = scratch.writeFile(
      "paste.sxcu", R"({"Version": "15.0.0", "Name": "paste", "RequestMethod": "POST", "RequestURL": ")" +
                        sxcuHost.url("/upload") + R"(", "Body": "MultipartFormData", "FileFormName": "file",
                        "URL": "{json:url}", "DeletionURL": "{json:delete}"})");

  const std::string s3Endpoint = "http://127.0.0.1:" + std::to_string(s3.port());
  // --secret gives only the setting's name. The value follows as a line on standard input, so it
  // is not among the command's arguments.
  ProcessResult added =
      run({"destination", "add", "shots", "s3", "--set", "endpoint=" + s3Endpoint, "--set", "region=us-east-1", "--set",
           std::string("bucket=") + kBucket, "--set", "accessKeyId=S3RVER", "--secret", "secretAccessKey"},
          std::string(kS3Secret) + "\n");
  ASSERT_EQ(added.exitStatus, 0) << added.standardError;
  // The slash at the end is part of the prefix, so that cutting the collection off the uploaded
  // URL further down leaves the bare file name.
  const std::string collection = "http://127.0.0.1:" + std::to_string(davPort) + "/uploads/";
  added = run({"destination", "add", "files", "webdav", "--set", "collectionURL=" + collection, "--set",
               std::string("username=") + kDavUser, "--secret", "password"},
              std::string(kDavPassword) + "\n");
  ASSERT_EQ(added.exitStatus, 0) << added.standardError;
  ASSERT_EQ(run({"destination", "add", "paste", sxcu.string()}).exitStatus, 0);

  // Three uploads, one to each.
  struct Upload {
    std::string destination;
    std::string url;
    std::string id;
  };
  // The url is filled in after the upload and the id once the history has been read. The deletion
  // loop needs both.
  std::vector<Upload> uploads = {{"shots", "", ""}, {"files", "", ""}, {"paste", "", ""}};
  for (Upload& upload : uploads) {
    // Each file is named after its destination and says so in its bytes, so a mix-up between the
    // hosts would show.
    const fs::path file = scratch.writeFile(upload.destination + ".txt", "the bytes of " + upload.destination);
    ProcessResult sent = run({"--to", upload.destination, file.string()});
    ASSERT_EQ(sent.exitStatus, 0) << upload.destination << ": " << sent.standardError;
    upload.url = sent.standardOutput.substr(0, sent.standardOutput.find('\n'));
  }
  // These checks are fatal because the substr calls below cut the prefixes off by their length.
  // The S3 endpoint has no slash at its end, so s3Path keeps its leading one.
  ASSERT_TRUE(uploads[0].url.starts_with(s3Endpoint + "/shots/")) << uploads[0].url;
  ASSERT_TRUE(uploads[1].url.starts_with(collection)) << uploads[1].url;
  const std::string s3Path = uploads[0].url.substr(s3Endpoint.size());
  const fs::path davFile = scratch.path() / "dav" / "www" / "uploads" / uploads[1].url.substr(collection.size());
  ASSERT_EQ(s3.get(s3Path)->status, 200);
  ASSERT_EQ(readFile(davFile), "the bytes of files");
  ASSERT_TRUE(sxcuHost.holds(uploads[2].url));

  ProcessResult listed = run({"history"});
  ASSERT_EQ(listed.exitStatus, 0) << listed.standardError;
  std::smatch id;
  for (std::size_t i = 0; i < uploads.size(); ++i) {
    const std::regex line("(^|\\n)([0-9a-f]{12})  \\S+  " + uploads[i].destination + "  " + uploads[i].destination +
                          "\\.txt  " +
                          std::regex_replace(uploads[i].url, std::regex(R"([.?*+^$()\[\]{}|\\])"), R"(\$&)") + "\\n");
    ASSERT_TRUE(std::regex_search(listed.standardOutput, id, line)) << listed.standardOutput;
    // The match points into listed.standardOutput, so the id is copied out before listed is
    // assigned again.
    uploads[i].id = id[2];
  }
  const std::string stored = run({"history", "--json"}).standardOutput;
  // What a later deletion needs is kept with the entry: bucket and key for the S3 destination, the
  // link from the host's answer for the .sxcu one.
  EXPECT_NE(lineOf(stored, uploads[0].id).find(R"("deleteWith":{"bucket":"shots","key":")"), std::string::npos)
      << stored;
  EXPECT_NE(lineOf(stored, uploads[2].id).find(R"("deletionURL":")" + sxcuHost.url("/delete/")), std::string::npos)
      << stored;

  for (const Upload& upload : uploads) {
    ProcessResult deleted = run({"delete", upload.id});
    EXPECT_EQ(deleted.exitStatus, 0) << upload.destination << ": " << deleted.standardError;
    EXPECT_EQ(deleted.standardOutput, "deleted " + upload.url + "\n");
  }
  EXPECT_EQ(s3.get(s3Path)->status, 404) << "the object is still in the bucket";
  const std::vector<std::string> checks = s3.signatureChecks();
  // One signed request for the upload and one for the deletion, in that order. The test's own
  // s3.get calls are not counted among them.
  ASSERT_EQ(checks.size(), 2u);
  EXPECT_TRUE(checks[1].starts_with("ok DELETE /shots/")) << checks[1];
  EXPECT_FALSE(fs::exists(davFile)) << "the file is still in the collection";
  EXPECT_FALSE(sxcuHost.holds(uploads[2].url)) << "the .sxcu host still holds the file";

  const std::string after = run({"history", "--json"}).standardOutput;
  listed = run({"history"});
  for (const Upload& upload : uploads) {
    // A deletion marks the entry and does not remove it: the JSON gains a deleted field, and the
    // list still shows the URL with a note after it.
    EXPECT_NE(lineOf(after, upload.id).find(R"("deleted":")"), std::string::npos) << after;
    EXPECT_NE(listed.standardOutput.find(upload.url + "  (deleted)\n"), std::string::npos) << listed.standardOutput;
  }
  // Read straight from the file, so the check covers what is stored and not just what the history
  // command prints.
  const std::string history = readFile(scratch.path() / "state" / "tessary-upload" / "history.jsonl");
  EXPECT_EQ(history.find(kS3Secret), std::string::npos);
  EXPECT_EQ(history.find(kDavPassword), std::string::npos);
}

// The other shipped destinations delete what they uploaded too: tus by the protocol's termination
// extension, which @tus/server offers, and the demo host, by the script and by its .sxcu, with the
// token its answer gave for that upload alone.
TEST(HistoryDeletion, TheTusAndDemoHostDestinationsDeleteWhatTheyUploaded) {
  ASSERT_TRUE(fs::exists(kServers / "node_modules" / "@tus" / "server"))
      << "the npm packages are missing: run scripts/setup";
  ScratchDirectory scratch;
  const std::vector<std::string> environment = {"XDG_CONFIG_HOME=" + (scratch.path() / "config").string(),
                                                "XDG_STATE_HOME=" + (scratch.path() / "state").string(),
                                                "HOME=" + scratch.path().string()};
  auto run = [&](const std::vector<std::string>& arguments, const std::string& input = "") {
    return runProcess(TESSARY_UPLOAD_COMMAND, arguments, input, std::chrono::seconds(60), environment);
  };
  constexpr const char* kTusToken = "tus-hist-t0ken";
  TusServerProcess tus(TESSARY_NODE, kServers, scratch.path() / "tus", kTusToken);
  ASSERT_GT(tus.port(), 0) << tus.log();
  DemoHostProcess demo(scratch.path() / "demo");
  ASSERT_GT(demo.port(), 0);
  // The shipped file names port 8080, while this host's address is known only once it runs. The
  // dots in the pattern are escaped so that they match nothing but dots.
  const std::string sxcu = std::regex_replace(readFile(fs::path(TESSARY_EXAMPLES_DIR) / "sxcu" / "demo-host.sxcu"),
                                              std::regex("http://127\\.0\\.0\\.1:8080"), demo.baseUrl());

  // The secret is the whole value of the header field, with the word Bearer, and not the bare
  // token.
  ProcessResult added = run({"destination", "add", "resumable", "tus", "--set",
                             "endpoint=http://127.0.0.1:" + std::to_string(tus.port()) + "/files/", "--set",
                             "headerName=Authorization", "--secret", "headerValue"},
                            std::string("Bearer ") + kTusToken + "\n");
  ASSERT_EQ(added.exitStatus, 0) << added.standardError;
  added = run({"destination", "add", "local", "demo-host", "--set", "baseUrl=" + demo.baseUrl()});
  ASSERT_EQ(added.exitStatus, 0) << added.standardError;
  ASSERT_EQ(run({"destination", "add", "local-sxcu", scratch.writeFile("demo.sxcu", sxcu).string()}).exitStatus, 0);

  for (const std::string destination : {"resumable", "local", "local-sxcu"}) {
    SCOPED_TRACE(destination);
    const fs::path file = scratch.writeFile(destination + ".txt", "the bytes of " + destination);
    const ProcessResult sent = run({"--to", destination, file.string()});
    ASSERT_EQ(sent.exitStatus, 0) << sent.standardError;
    const std::string url = sent.standardOutput.substr(0, sent.standardOutput.find('\n'));
    // Asks the host anew at each call, once before the deletion and once after it. A tus upload is
    // looked up on the server's disk by the last segment of its URL, while the demo host has to
    // serve the exact bytes.
    const auto stored = [&]() {
      if (destination == "resumable") return fs::exists(tus.stored(url.substr(url.rfind('/') + 1)));
      const httplib::Result served = demo.client().Get(url.substr(demo.baseUrl().size()));
      return served && served->status == 200 && served->body == "the bytes of " + destination;
    };
    ASSERT_TRUE(stored()) << url;

    const std::string history = run({"history", "--json"}).standardOutput;
    std::smatch id;
    // Finds the first id in the history, which is this upload's because each round ends by
    // forgetting its entry. The raw string has the delimiter re since the pattern itself contains
    // )" and would end a plain one early.
    ASSERT_TRUE(std::regex_search(history, id, std::regex(R"re(\{"id":"([0-9a-f]{12})")re"))) << history;
    const ProcessResult deleted = run({"delete", id[1]});
    EXPECT_EQ(deleted.exitStatus, 0) << deleted.standardError;
    EXPECT_EQ(deleted.standardOutput, "deleted " + url + "\n");
    EXPECT_FALSE(stored()) << "the host still holds " << url;
    EXPECT_EQ(run({"history", "--forget", id[1]}).exitStatus, 0);
  }
  const std::vector<std::string> requests = tus.requests();
  // OPTIONS is how a tus client learns which extensions a server offers, termination among them.
  EXPECT_TRUE(std::find(requests.begin(), requests.end(), "OPTIONS /files/") != requests.end());
  // The 13 characters compared are DELETE /files, without the upload's id. As the last entry it
  // also shows that nothing was sent to the server after the deletion.
  EXPECT_EQ(requests.back().substr(0, 13), "DELETE /files");
}

}  // namespace
}  // namespace tessary::testing
