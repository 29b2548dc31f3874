// nativeUploadFile through the real worker binary, against the test server's upload routes.

#include <sys/socket.h>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "protocol/json_writer.h"
#include "protocol/messages.h"
#include "support/process_probes.h"
#include "support/test_files.h"
#include "support/test_server.h"
#include "support/upload_routes.h"
#include "support/worker_process.h"

namespace tessary {
namespace {

namespace fs = std::filesystem;
using testing::randomBytes;
using testing::ReceivedUpload;
using testing::replaceAll;
using testing::TestServer;
using testing::UploadRoutes;
using testing::WorkerRun;

// The file description of the input; none for a screenshot run.
struct InputFile {
  fs::path path;
  std::string fileName;
  std::string mimeType;
};

std::string workerInput(const std::string& script, const std::optional<InputFile>& file,
                        const std::string& imageBase64 = "") {
  WorkerInput input{script, imageBase64, "shot.png", std::nullopt};
  if (file) {
    std::error_code ignored;
    const auto size = fs::file_size(file->path, ignored);
    input.file = WorkerFileInfo{
        file->path.string(), file->fileName, file->mimeType, static_cast<std::int64_t>(ignored ? 0 : size), "file",
        std::nullopt};
  }
  return encodeWorkerInput(input);
}

// Wraps nativeUploadFile in a promise whose url is the reply, as JSON: [error, status, body, the
// number of arguments].
constexpr std::string_view kUploadHelper = R"(
function upload(url, method, headers, path, options) {
  return new Promise(function (resolve) {
    nativeUploadFile(url, method, headers, path, options, function (error, status, body) {
      resolve(JSON.stringify([error, status, body, arguments.length]));
    });
  });
}
)";

// A well-ended run: one result line, last, exit status 0, nothing on standard error.
void expectOneResultLine(const WorkerRun& run) {
  EXPECT_FALSE(run.process.timedOut);
  EXPECT_EQ(run.process.exitStatus, 0);
  EXPECT_EQ(run.resultLines, 1) << run.process.standardOutput;
  EXPECT_EQ(run.undecodedLines, 0) << run.process.standardOutput;
  EXPECT_TRUE(run.resultLast) << run.process.standardOutput;
  EXPECT_EQ(run.process.standardError, "");
}

WorkerRun runAndRead(const std::string& input) { return testing::runAndReadWorker(input, std::chrono::seconds(30)); }

class UploadFileBridgeTest : public ::testing::Test {
 protected:
  // A script whose uploadFile gives `call`, an expression, as its promise.
  std::string uploadFileScript(const std::string& call) {
    return std::string(kUploadHelper) + "function uploadFile(file) { return " + call + "; }";
  }

  std::string url(const std::string& path) { return jsonQuoted(server_.url(path)); }

  testing::ScratchDirectory directory_;
  UploadRoutes routes_;
  // Run by /resize-then-307 before it answers; set before the worker starts.
  std::function<void()> resize_;
  TestServer server_{[this](httplib::Server& server, TestServer& self) {
    // A receive window that the kernel does not grow (on loopback it would take in megabytes),
    // so that a slow route holds the upload back.
    server.set_socket_options([](int socket) {
      const int reuse = 1, receiveBuffer = 65536;
      ::setsockopt(socket, SOL_SOCKET, SO_REUSEADDR, &reuse, sizeof reuse);
      ::setsockopt(socket, SOL_SOCKET, SO_RCVBUF, &receiveBuffer, sizeof receiveBuffer);
    });
    routes_.adder()(server, self);
    server.Post("/resize-then-307", [this](const httplib::Request&, httplib::Response& response) {
      if (resize_) resize_();
      response.status = 307;
      response.set_header("Location", "/upload");
    });
  }};
};

TEST_F(UploadFileBridgeTest, MultipartFormReadBackIdenticalWithDefaultsFromTheInputAndSortedFields) {
  const std::string content = randomBytes(2500000, 21);
  const InputFile file{directory_.writeFile("upload.bin", content), "Holiday photo.png", "image/png"};
  // Sorted by scalar values after composition: B before a, photo10 before photo2, and the
  // precomposed é before e + combining acute + z, which composes to éz.
  const WorkerRun run =
      runAndRead(workerInput(uploadFileScript("upload(" + url("/upload") +
                                              ", '', {}, file.path, {fields: {photo2: 'p2', photo10: 'p10', "
                                              "a: 'x', B: 2, '\\u00e9': 'acute', 'e\\u0301z': 'combining'}})"),
                             file));
  expectOneResultLine(run);
  const auto reply = run.reply();
  ASSERT_TRUE(reply.has_value()) << run.process.standardOutput;
  EXPECT_FALSE(reply->error.has_value()) << *reply->error;
  EXPECT_EQ(reply->status, 200);
  EXPECT_EQ(reply->body, "https://files.example.test/Holiday photo.png");
  EXPECT_EQ(reply->argumentCount, 4);

  const auto uploads = routes_.uploads();
  ASSERT_EQ(uploads.size(), 1u);
  const ReceivedUpload& received = uploads[0];
  EXPECT_EQ(received.method, "POST");
  EXPECT_TRUE(received.complete);
  std::vector<std::pair<std::string, std::string>> fields;
  for (const auto& part : received.parts) {
    if (part.fileName.empty()) fields.emplace_back(part.name, part.content);
  }
  const std::vector<std::pair<std::string, std::string>> expected = {
      {"B", "2"}, {"a", "x"}, {"photo10", "p10"}, {"photo2", "p2"}, {"\xC3\xA9", "acute"}, {"e\xCC\x81z", "combining"}};
  EXPECT_EQ(fields, expected);
  ASSERT_EQ(received.parts.size(), 7u);
  EXPECT_EQ(received.parts.back().name, "file");
  EXPECT_EQ(received.parts.back().fileName, "Holiday photo.png");
  EXPECT_EQ(received.parts.back().contentType, "image/png");
  EXPECT_TRUE(received.parts.back().content == content) << "the file part differs from the file";
  EXPECT_EQ(received.header("Content-Type").rfind("multipart/form-data; boundary=TessaryBoundary-", 0), 0u);

  ASSERT_FALSE(run.fractions.empty());
  EXPECT_EQ(run.fractions.back(), 1.0);
}

TEST_F(UploadFileBridgeTest, RawUploadCarriesExactlyTheScriptsHeaderFields) {
  const std::string content = randomBytes(1500000, 22);
  const InputFile file{directory_.writeFile("raw.bin", content), "raw.bin", "application/pdf"};
  // multipart false: field, fileName, mimeType and fields are not read.
  const WorkerRun run = runAndRead(workerInput(
      uploadFileScript("upload(" + url("/upload") +
                       ", 'put', {'X-Token': 'abc', 'X-Count': 5}, file.path, "
                       "{multipart: false, field: 'f', fileName: 'n', mimeType: 'text/plain', fields: {a: 1}})"),
      file));
  expectOneResultLine(run);
  const auto reply = run.reply();
  ASSERT_TRUE(reply.has_value()) << run.process.standardOutput;
  EXPECT_EQ(reply->status, 200);
  const auto uploads = routes_.uploads();
  ASSERT_EQ(uploads.size(), 1u);
  EXPECT_EQ(uploads[0].method, "PUT");
  EXPECT_FALSE(uploads[0].multipart);
  EXPECT_TRUE(uploads[0].body == content) << "the raw body differs from the file";
  EXPECT_EQ(testing::fieldsBeyondEveryRequests(uploads[0].headers), (std::set<std::string>{"X-Count", "X-Token"}));
  EXPECT_EQ(uploads[0].header("X-Count"), "5");
  EXPECT_EQ(uploads[0].header("Content-Length"), std::to_string(content.size()));
}

TEST_F(UploadFileBridgeTest, OptionsOfTheWrongKindGiveTheDefaults) {
  const InputFile file{directory_.writeFile("a.bin", "abc"), "from-input.txt", "text/x-input"};
  // field as a number is ignored; multipart as the text "false" still sends a form; fields that is
  // not an object gives no field.
  const WorkerRun run =
      runAndRead(workerInput(uploadFileScript("upload(" + url("/upload") +
                                              ", '', null, file.path, "
                                              "{field: 7, multipart: 'false', fileName: null, fields: 'a=1'})"),
                             file));
  expectOneResultLine(run);
  const auto uploads = routes_.uploads();
  ASSERT_EQ(uploads.size(), 1u);
  ASSERT_EQ(uploads[0].parts.size(), 1u);
  EXPECT_EQ(uploads[0].parts[0].name, "file");
  EXPECT_EQ(uploads[0].parts[0].fileName, "from-input.txt");
  EXPECT_EQ(uploads[0].parts[0].contentType, "text/x-input");
  EXPECT_EQ(uploads[0].parts[0].content, "abc");
}

TEST_F(UploadFileBridgeTest, ScreenshotRunAnnouncesThePathsLastComponentAndOctetStream) {
  // No uploadImage: uploadFile gets a temporary PNG, and the input has no file description.
  const WorkerRun run = runAndRead(workerInput(
      uploadFileScript("upload(" + url("/upload") + ", '', {}, file.path, undefined)"), std::nullopt, "iVBORw0KGgo="));
  expectOneResultLine(run);
  const auto uploads = routes_.uploads();
  ASSERT_EQ(uploads.size(), 1u);
  ASSERT_EQ(uploads[0].parts.size(), 1u);
  EXPECT_EQ(uploads[0].parts[0].fileName.rfind("tessary-upload-", 0), 0u) << uploads[0].parts[0].fileName;
  EXPECT_EQ(fs::path(uploads[0].parts[0].fileName).extension(), ".png");
  EXPECT_EQ(uploads[0].parts[0].contentType, "application/octet-stream");
  EXPECT_EQ(uploads[0].parts[0].content, "\x89PNG\r\n\x1a\n");
}

TEST_F(UploadFileBridgeTest, AFourthArgumentCarriesTheUrlThatAnsweredAfterARedirect) {
  const InputFile file{directory_.writeFile("a.txt", "abc"), "a.txt", "text/plain"};
  const WorkerRun run = runAndRead(workerInput(
      "function uploadFile(file) { return new Promise(function (resolve) { nativeUploadFile(" +
          url("/redirect/307?to=/upload") +
          ", '', {}, file.path, {}, function (error, status, body, response) {"
          " resolve(JSON.stringify([status, body, response.url, response.headers['content-type']])); }); }); }",
      file));
  expectOneResultLine(run);
  ASSERT_TRUE(run.result.has_value());
  EXPECT_EQ(run.result->url,
            "[200,\"https://files.example.test/a.txt\"," + jsonQuoted(server_.url("/upload")) + ",\"text/plain\"]");
}

TEST_F(UploadFileBridgeTest, EarlyRepliesComeBeforeTheCallReturnsAndSendNothing) {
  const fs::path present = directory_.writeFile("present.bin", "abc");
  const std::string missing = (directory_.path() / "missing.bin").string();
  const std::string script = std::string(kUploadHelper) + R"(
function uploadFile(file) {
  function call(label, url, path, headers, callback) {
    var returned = false;
    nativeUploadFile(url, '', headers, path, {}, callback === undefined ? function (error, status, body) {
      console.log(label, returned, arguments.length, JSON.stringify([error, status, body]));
    } : callback);
    returned = true;
  }
  call('badUrlAndMissingFile', '', MISSING, {});
  call('missingFile', GOOD, MISSING, {});
  call('badHeader', GOOD, PRESENT, {'X-Bad': 'a\r\nInjected: 1'});
  nativeUploadFile(GOOD, '', {}, PRESENT, {}, undefined);
  nativeUploadFile(GOOD, '', {}, PRESENT, {}, null);
  return 'https://example.test/done';
}
)";
  const std::string filled = replaceAll(
      replaceAll(replaceAll(script, "MISSING", jsonQuoted(missing)), "PRESENT", jsonQuoted(present.string())), "GOOD",
      url("/upload"));
  const WorkerRun run = runAndRead(workerInput(filled, InputFile{present, "present.bin", "text/plain"}));
  expectOneResultLine(run);
  ASSERT_TRUE(run.result.has_value());
  EXPECT_EQ(run.result->url, "https://example.test/done");
  const std::vector<std::string> expected = {
      R"(badUrlAndMissingFile false 3 ["Invalid URL: ",0,""])",
      "missingFile false 3 " + std::string("[\"Can't read the file to upload: ") + missing + "\",0,\"\"]",
      R"(badHeader false 3 ["Invalid header field: X-Bad",0,""])",
  };
  EXPECT_EQ(run.result->logs, expected);
  EXPECT_TRUE(server_.requests().empty()) << "a refused call sent a request";
}

TEST_F(UploadFileBridgeTest, MultipartResentWholeAndIdenticalAfterA307) {
  const std::string content = randomBytes(1200000, 23);
  const InputFile file{directory_.writeFile("photo.bin", content), "photo.jpg", "image/jpeg"};
  const WorkerRun run = runAndRead(workerInput(
      uploadFileScript("upload(" + url("/redirect/307?to=/upload") + ", '', {}, file.path, {fields: {a: 'x'}})"),
      file));
  expectOneResultLine(run);
  const auto reply = run.reply();
  ASSERT_TRUE(reply.has_value()) << run.process.standardOutput;
  EXPECT_FALSE(reply->error.has_value()) << *reply->error;
  EXPECT_EQ(reply->status, 200);
  const auto redirected = server_.lastRequest("/redirect/307");
  ASSERT_TRUE(redirected.has_value());
  const auto uploads = routes_.uploads();
  ASSERT_EQ(uploads.size(), 1u);
  EXPECT_EQ(uploads[0].method, "POST");
  EXPECT_EQ(uploads[0].header("Content-Type"), redirected->header("Content-Type").value_or(""));
  EXPECT_EQ(uploads[0].header("Content-Length"), redirected->header("Content-Length").value_or(""));
  ASSERT_EQ(uploads[0].parts.size(), 2u);
  EXPECT_EQ(uploads[0].parts[0].content, "x");
  EXPECT_TRUE(uploads[0].parts[1].content == content);
}

// The first send reads the file as the bridge measured it; the route then changes the file and
// asks for the body again with a 307, so the second send meets a file of another size.
class ResizedFileTest : public UploadFileBridgeTest, public ::testing::WithParamInterface<bool> {};

TEST_P(ResizedFileTest, FileThatGrewOrShrankEndsTheRunWithOneReply) {
  const bool grows = GetParam();
  const std::string content = randomBytes(600000, 24);
  const fs::path path = directory_.path() / "changing.bin";
  resize_ = [path, grows, &content] {
    if (grows) {
      std::ofstream(path, std::ios::binary | std::ios::app).write(content.data(), 100000);
    } else {
      fs::resize_file(path, content.size() / 2);
    }
  };
  directory_.writeFile("changing.bin", content);
  const WorkerRun run =
      runAndRead(workerInput(uploadFileScript("upload(" + url("/resize-then-307") + ", '', {}, file.path, {})"),
                             InputFile{path, "changing.bin", "application/octet-stream"}));
  expectOneResultLine(run);
  const auto reply = run.reply();
  ASSERT_TRUE(reply.has_value()) << run.process.standardOutput;
  // The second send meets the changed file and fails before its body is whole; the bytes beyond
  // the announced length never become a request of their own.
  EXPECT_EQ(reply->error, grows
                              ? "The file changed while it was being uploaded: expected 600000 bytes, found more."
                              : "The file changed while it was being uploaded: ended after 300000 of the 600000 bytes "
                                "announced.");
  EXPECT_EQ(reply->status, 0);
  // The worker ends as soon as its second send fails, which can be before the server's thread has
  // routed that request: it is waited for, not read while the server is still at work on it.
  ASSERT_TRUE(testing::eventually([&] { return server_.requests().size() >= 2; }));
  const auto requests = server_.requests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[0].path, "/resize-then-307");
  EXPECT_EQ(requests[1].path, "/upload");
  const auto uploads = routes_.uploads();
  ASSERT_EQ(uploads.size(), 1u);
  EXPECT_FALSE(uploads[0].complete);
}

INSTANTIATE_TEST_SUITE_P(GrewOrShrank, ResizedFileTest, ::testing::Values(true, false),
                         [](const ::testing::TestParamInfo<bool>& info) { return info.param ? "Grew" : "Shrank"; });

TEST_F(UploadFileBridgeTest, ServerClosingInMidUploadGivesTheCallbackAnError) {
  const InputFile file{directory_.writeFile("big.bin", randomBytes(4000000, 25)), "big.bin",
                       "application/octet-stream"};
  const WorkerRun run = runAndRead(workerInput(
      uploadFileScript("upload(" + url("/upload/close-after?bytes=200000") + ", '', {}, file.path, {})"), file));
  expectOneResultLine(run);
  const auto reply = run.reply();
  ASSERT_TRUE(reply.has_value()) << run.process.standardOutput;
  ASSERT_TRUE(reply->error.has_value());
  EXPECT_FALSE(reply->error->empty());
  EXPECT_EQ(reply->status, 0);
  EXPECT_EQ(reply->body, "");
}

TEST_F(UploadFileBridgeTest, UploadStillRunningAtSettlementIsCancelledAndTheWorkerEndsAtOnce) {
  const InputFile file{directory_.writeFile("big.bin", randomBytes(8000000, 26)), "big.bin",
                       "application/octet-stream"};
  const std::string script = std::string(kUploadHelper) + "function uploadFile(file) { nativeUploadFile(" +
                             url("/upload/stall") +
                             ", '', {}, file.path, {}, function () { console.log('late reply'); });"
                             " return 'https://example.test/settled'; }";
  const WorkerRun run = runAndRead(workerInput(script, file));
  expectOneResultLine(run);
  ASSERT_TRUE(run.result.has_value());
  EXPECT_EQ(run.result->url, "https://example.test/settled");
  EXPECT_TRUE(run.result->logs.empty());
  // The stalled route holds the upload for minutes; the worker does not wait for it.
  EXPECT_LT(run.process.elapsed, std::chrono::seconds(10));
}

TEST_F(UploadFileBridgeTest, ProgressLinesWhileASlowServerReads) {
  // The worker's send buffer takes in up to 4 MiB at once (the usual tcp_wmem limit); twice that,
  // read at 8 MB/s, leaves half a second of progress.
  const std::string content = randomBytes(8 * 1024 * 1024, 27);
  const InputFile file{directory_.writeFile("slow.bin", content), "slow.bin", "application/octet-stream"};
  const WorkerRun run = runAndRead(
      workerInput(uploadFileScript("upload(" + url("/upload/slow?ms=8") + ", '', {}, file.path, {})"), file));
  expectOneResultLine(run);
  const auto reply = run.reply();
  ASSERT_TRUE(reply.has_value()) << run.process.standardOutput;
  EXPECT_EQ(reply->status, 200);
  ASSERT_GE(run.fractions.size(), 3u) << run.process.standardOutput;
  int belowOne = 0;
  for (std::size_t i = 0; i < run.fractions.size(); ++i) {
    EXPECT_GE(run.fractions[i], 0.0);
    EXPECT_LE(run.fractions[i], 1.0);
    if (i > 0) {
      EXPECT_LE(run.fractions[i - 1], run.fractions[i]);
    }
    belowOne += run.fractions[i] < 1.0 ? 1 : 0;
  }
  EXPECT_GE(belowOne, 3);
  EXPECT_EQ(run.fractions.back(), 1.0);
  // Throttled to one line a tenth of a second, completion lines aside.
  EXPECT_LE(belowOne, run.process.elapsed.count() / 100 + 1) << run.process.standardOutput;
}

}  // namespace
}  // namespace tessary
