// Every example script, run through tessary-upload and the real worker against the test server,
// which plays the service each script was written for.

#include <gtest/gtest.h>

#include <filesystem>
#include <mutex>
#include <regex>
#include <string>
#include <vector>

#include <tessary/protocol/messages.h>
#include "base/base64.h"
#include "support/server_process.h"
#include "support/test_files.h"
#include "support/test_server.h"
#include "support/worker_process.h"
#include "tessary_upload_process.h"

#ifndef TESSARY_UPLOAD_COMMAND
#error "TESSARY_UPLOAD_COMMAND must name the tessary-upload binary"
#endif
#ifndef TESSARY_EXAMPLES_DIR
#error "TESSARY_EXAMPLES_DIR must name the examples directory"
#endif

namespace tessary::testing {
namespace {

namespace fs = std::filesystem;

// Runs the example upload scripts against a local HTTP server and looks at the runs from two
// sides: what the command prints and how it exits, and what the server received. A test has
// configuredScript write a copy of a script whose settings name the server, passes that copy to
// upload, and then reads the service log. The routes answer on the server's own threads, so they
// and the tests take the log's lock around its fields. Some routes refuse a request that lacks the
// right parts, so a run that succeeds already shows that the script sent them.
const fs::path kExamples = TESSARY_EXAMPLES_DIR;

// What the service routes saw, for the tests to check after a run.
struct ServiceLog {
  std::mutex lock;  // guards everything below
  std::string uploadedBytes;
  std::string uploadedFileName;
  std::string uploadedType;
  std::vector<std::string> steps;

  // Takes the lock itself, and std::mutex is not recursive, so a caller that still holds the lock
  // would deadlock. Call it once the guard has gone out of scope.
  void note(const std::string& step) {
    std::lock_guard guard(lock);
    steps.push_back(step);
  }
};

class ExampleScriptTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The routes get their server as self because server_ is not assigned until make_unique
    // returns.
    server_ = std::make_unique<TestServer>(
        [this](httplib::Server& server, TestServer& self) { addServiceRoutes(server, self); });
    image_ = readFile(kExamples / "assets" / "tessary-logo.png");
    imagePath_ = (kExamples / "assets" / "tessary-logo.png").string();
  }
  // The service routes write to service_, which is destroyed first.
  void TearDown() override { server_.reset(); }

  // The example with its settings (var baseUrl = "..."; and the like) pointed at the test server.
  std::string configuredScript(const std::string& name,
                               const std::vector<std::pair<std::string, std::string>>& settings) {
    std::string script = readFile(kExamples / "scripts" / name);
    for (const auto& [variable, value] : settings) {
      // For baseUrl the pattern is var baseUrl = "[^"]*"; with exactly these spaces and double
      // quotes, so a script that writes its setting otherwise does not match, and the expectation
      // below names it. That expectation is not fatal because ASSERT_TRUE cannot be used in a
      // function that returns a value.
      std::regex line("var " + variable + " = \"[^\"]*\";");
      EXPECT_TRUE(std::regex_search(script, line)) << name << " has no setting " << variable;
      // The value becomes part of a format string, in which $ starts a reference to the match, and
      // then part of a quoted literal in the script. The values passed in these tests are URLs and
      // plain tokens, which hold neither $ nor a double quote.
      script = std::regex_replace(script, line, "var " + variable + " = \"" + value + "\";");
    }
    return directory_.writeFile(name, script).string();
  }

  ProcessResult upload(const std::vector<std::string>& arguments) { return TessaryUploadProcess{}.run(arguments); }

  void addServiceRoutes(httplib::Server& server, TestServer& self);

  ScratchDirectory directory_;
  std::unique_ptr<TestServer> server_;
  ServiceLog service_;
  std::string image_;
  std::string imagePath_;
};

void ExampleScriptTest::addServiceRoutes(httplib::Server& server, TestServer& self) {
  // The handlers copy this lambda, because the local variable is gone by the time a request
  // arrives. It gives the lock back when it returns, so a handler may call note right after it.
  auto keepFile = [this](const httplib::MultipartFormData& file) {
    std::lock_guard guard(service_.lock);
    service_.uploadedBytes = file.content;
    service_.uploadedFileName = file.filename;
    service_.uploadedType = file.content_type;
  };

  // form-upload.js: multipart with "file" and the extra field; the reply body is the URL.
  server.Post("/form/upload", [keepFile](const httplib::Request& request, httplib::Response& response) {
    // The test does not look at the expires field itself: a missing file or a value other than 7d
    // gets status 400, and the run then cannot end with the expected URL.
    if (!request.has_file("file") || request.get_file_value("expires").content != "7d") {
      response.status = 400;
      return;
    }
    keepFile(request.get_file_value("file"));
    // The body ends in a newline, while the test expects exactly one after the URL in the output,
    // so a newline kept from the reply on top of the command's own would fail it.
    response.set_content("https://files.test/f/" + request.get_file_value("file").filename + "\n", "text/plain");
  });

  // json-api.js: a bearer token, the part "media" and a title; {"data":{"link":...}}.
  server.Post("/api/v1/media", [this, keepFile](const httplib::Request& request, httplib::Response& response) {
    if (request.get_header_value("Authorization") != "Bearer test-token") {
      response.status = 401;
      response.set_content("{\"error\":\"unauthorized\"}", "application/json");
      return;
    }
    // A request without the part is refused before its name is compared. The title has to equal
    // the part's file name, so a successful run proves both.
    if (!request.has_file("media") ||
        request.get_file_value("title").content != request.get_file_value("media").filename) {
      response.status = 400;
      return;
    }
    keepFile(request.get_file_value("media"));
    service_.note("description=" + request.get_file_value("description").content);
    response.set_content("{\"data\":{\"id\":7,\"link\":\"https://media.test/7.png\"}}", "application/json");
  });

  // two-step.js: a ticket, a raw PUT to the ticket's URL, then completion.
  server.Post("/storage/uploads", [this, &self](const httplib::Request& request, httplib::Response& response) {
    // The address in the reply is put together when the request arrives and leads to the PUT route
    // below. The test looks for the same address in the console output, so the script has to take
    // it from here.
    service_.note("ticket " + request.body);
    response.set_content("{\"id\":\"42\",\"uploadUrl\":\"" + self.url("/storage/blobs/42") + "\"}", "application/json");
  });
  server.Put("/storage/blobs/42", [this](const httplib::Request& request, httplib::Response& response) {
    {
      // The block ends before note is called, which takes the same lock again.
      std::lock_guard guard(service_.lock);
      service_.uploadedBytes = request.body;
      service_.uploadedType = request.get_header_value("Content-Type");
    }
    // A body sent as a form would arrive wrapped in part headers. Recording which kind came lets
    // the test insist on the bare bytes.
    service_.note(request.is_multipart_form_data() ? "multipart blob" : "raw blob");
    response.status = 200;
  });
  server.Post("/storage/uploads/42/complete", [this](const httplib::Request&, httplib::Response& response) {
    service_.note("complete");
    response.set_content("{\"url\":\"https://cdn.test/42/tessary-logo.png\"}", "application/json");
  });

  // screenshot-base64.js: JSON with the name and the bare base64 text.
  server.Post("/shots/api/screenshots", [this](const httplib::Request& request, httplib::Response& response) {
    // Content type and body go into one string, so a single comparison in the test covers both,
    // down to the order of the JSON fields.
    service_.note(request.get_header_value("Content-Type") + " " + request.body);
    response.status = 201;
    response.set_content("{\"url\":\"https://shots.test/s/1.png\"}", "application/json");
  });

  // error-handling.js: the service's failures in its own words, and one success.
  server.Post("/errors/json/upload", [](const httplib::Request&, httplib::Response& response) {
    // The failing routes differ in the shape of their answers: a message inside an object, a bare
    // string, plain text with a newline at its end, and no body at all. For the last one only the
    // status is left to report, so the test expects a sentence with 500 in it.
    response.status = 413;
    response.set_content("{\"error\":{\"message\":\"The file is larger than 1 MB.\"}}", "application/json");
  });
  server.Post("/errors/flat/upload", [](const httplib::Request&, httplib::Response& response) {
    response.status = 429;
    response.set_content("{\"error\":\"Slow down: 10 uploads an hour.\"}", "application/json");
  });
  server.Post("/errors/text/upload", [](const httplib::Request&, httplib::Response& response) {
    response.status = 403;
    response.set_content("Uploads are closed today.\n", "text/plain");
  });
  server.Post("/errors/empty/upload",
              [](const httplib::Request&, httplib::Response& response) { response.status = 500; });
  server.Post("/errors/ok/upload", [](const httplib::Request& request, httplib::Response& response) {
    // Without the file part the reply has no url, so the run that should succeed cannot print the
    // expected address by chance.
    response.set_content(request.has_file("file") ? "{\"url\":\"https://files.test/ok.png\"}" : "{}",
                         "application/json");
  });
}

TEST_F(ExampleScriptTest, FormUploadTakesTheReplyBodyAsTheUrl) {
  auto run = upload({configuredScript("form-upload.js", {{"baseUrl", server_->url("/form")}}), imagePath_});
  ASSERT_EQ(run.exitStatus, 0) << run.standardError;
  EXPECT_EQ(run.standardOutput, "https://files.test/f/tessary-logo.png\n");
  EXPECT_TRUE(
      contains(run.standardError, "console: Uploading tessary-logo.png (" + std::to_string(image_.size()) + " bytes)"));
  std::lock_guard guard(service_.lock);
  // Compared inside EXPECT_TRUE, so that a mismatch does not print the image's bytes as EXPECT_EQ
  // would.
  EXPECT_TRUE(service_.uploadedBytes == image_);
  EXPECT_EQ(service_.uploadedType, "image/png");
}

TEST_F(ExampleScriptTest, JsonApiSendsTheBearerTokenAndReadsTheLink) {
  auto run = upload({"--text", "a logo",
                     configuredScript("json-api.js", {{"baseUrl", server_->url("/api")}, {"apiToken", "test-token"}}),
                     imagePath_});
  ASSERT_EQ(run.exitStatus, 0) << run.standardError;
  EXPECT_EQ(run.standardOutput, "https://media.test/7.png\n");
  {
    // The block gives the lock back before the next run, since a route that records something
    // would otherwise wait for this test.
    std::lock_guard guard(service_.lock);
    EXPECT_TRUE(service_.uploadedBytes == image_);
    EXPECT_EQ(service_.steps, std::vector<std::string>{"description=a logo"});
  }

  run =
      upload({configuredScript("json-api.js", {{"baseUrl", server_->url("/api")}, {"apiToken", "wrong"}}), imagePath_});
  // The route's 401 body says only unauthorized, so the sentence checked below, which names
  // apiToken, is not the server's.
  EXPECT_EQ(run.exitStatus, 1);
  EXPECT_TRUE(contains(run.standardError, "Error: The token was refused: check apiToken.")) << run.standardError;
}

TEST_F(ExampleScriptTest, TwoStepUploadAsksPutsRawAndCompletes) {
  auto run = upload({configuredScript("two-step.js", {{"baseUrl", server_->url("/storage")}}), imagePath_});
  ASSERT_EQ(run.exitStatus, 0) << run.standardError;
  EXPECT_EQ(run.standardOutput, "https://cdn.test/42/tessary-logo.png\n");
  EXPECT_TRUE(contains(run.standardError, "console: Upload 42 goes to " + server_->url("/storage/blobs/42")));
  std::lock_guard guard(service_.lock);
  // The order counts as well as the content: ticket, bytes, completion. The expected vector stands
  // in extra parentheses because the preprocessor would otherwise split the macro's arguments at
  // the commas between its braces.
  EXPECT_EQ(service_.steps,
            (std::vector<std::string>{"ticket {\"name\":\"tessary-logo.png\",\"type\":\"image/png\",\"size\":" +
                                          std::to_string(image_.size()) + "}",
                                      "raw blob", "complete"}));
  EXPECT_TRUE(service_.uploadedBytes == image_);
  EXPECT_EQ(service_.uploadedType, "image/png");
}

TEST_F(ExampleScriptTest, ScreenshotGoesAsBase64JsonThroughUploadImage) {
  std::string script = configuredScript("screenshot-base64.js", {{"baseUrl", server_->url("/shots")}});
  auto run = upload({"--screenshot", imagePath_, "--name", "Screen Shot.png", script});
  ASSERT_EQ(run.exitStatus, 0) << run.standardError;
  EXPECT_EQ(run.standardOutput, "https://shots.test/s/1.png\n");

  // A host that sends a data-URL header: the script removes it before sending.
  WorkerInput input{readFile(script), "data:image/png;base64," + encodeBase64(image_), "", std::nullopt};
  // The worker is started directly here, without tessary-upload, so that the test can hand it the
  // image as a data URL with an empty name. Its request has to carry the bare base64 text and the
  // name screenshot.png, which is what expectedUnnamed holds.
  const WorkerRun direct = runAndReadWorker(encodeWorkerInput(input));
  ASSERT_TRUE(direct.result) << direct.process.standardOutput;
  EXPECT_EQ(direct.result->url, "https://shots.test/s/1.png") << direct.process.standardOutput;

  std::string expectedDocument =
      "application/json {\"name\":\"Screen Shot.png\",\"image\":\"" + encodeBase64(image_) + "\"}";
  std::string expectedUnnamed =
      "application/json {\"name\":\"screenshot.png\",\"image\":\"" + encodeBase64(image_) + "\"}";
  std::lock_guard guard(service_.lock);
  EXPECT_EQ(service_.steps, (std::vector<std::string>{expectedDocument, expectedUnnamed}));

  // Screenshots only: a file run has no uploadFile to call.
  run = upload({script, imagePath_});
  EXPECT_EQ(run.exitStatus, 1);
  EXPECT_TRUE(contains(run.standardError, "(missingFileFunction)"));
}

TEST_F(ExampleScriptTest, ErrorHandlingRejectsWithTheServicesOwnMessage) {
  // Each pair is a base URL and the words that the command must print. The last text stops before
  // the reason why the connection failed, and its 31:25 is a line and column of error-handling.js,
  // so moving that code means changing it here. Replacing the baseUrl value does not shift the
  // lines after it, as the new value has no newline.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {server_->url("/errors/json"), "the upload failed: The file is larger than 1 MB.\n"},
      {server_->url("/errors/flat"), "the upload failed: Slow down: 10 uploads an hour.\n"},
      {server_->url("/errors/text"), "the upload failed: Uploads are closed today.\n"},
      {server_->url("/errors/empty"), "the upload failed: The service answered with status 500.\n"},
      // An Error names the place where the script made it ("SCRIPT" stands for the script's path).
      {"http://127.0.0.1:" + std::to_string(testing::unusedLoopbackPort()),
       "the upload failed: SCRIPT:31:25: Error: The upload did not reach the service: "},
  };
  // Taken by value because words is changed in the loop: the six letters of SCRIPT give way to the
  // path of the copy just written.
  for (auto [baseUrl, words] : cases) {
    const std::string script = configuredScript("error-handling.js", {{"baseUrl", baseUrl}});
    if (const std::size_t at = words.find("SCRIPT"); at != std::string::npos) words.replace(at, 6, script);
    auto run = upload({script, imagePath_});
    SCOPED_TRACE(run.standardError);
    EXPECT_EQ(run.exitStatus, 1);
    EXPECT_EQ(run.standardOutput, "");
    EXPECT_TRUE(contains(run.standardError, "tessary-upload: error (runtimeError): " + words));
  }
  // The same script against a route that takes the file shows that the failures above come from
  // the service's answers and not from the request.
  auto run = upload({configuredScript("error-handling.js", {{"baseUrl", server_->url("/errors/ok")}}), imagePath_});
  EXPECT_EQ(run.exitStatus, 0) << run.standardError;
  EXPECT_EQ(run.standardOutput, "https://files.test/ok.png\n");
}

}  // namespace
}  // namespace tessary::testing
