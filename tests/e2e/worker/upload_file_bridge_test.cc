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

#include <tessary/protocol/messages.h>
#include "protocol/json_writer.h"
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
  // The name announced to the worker. It may differ from the last component of `path`, as "Holiday
  // photo.png" does from upload.bin, so that a test can tell which of the two was sent.
  std::string fileName;
  std::string mimeType;
};

// Without a file the input describes a screenshot run with the given image; with one it also
// carries the file's description. Tracing has to be asked for by tests that read request events.
std::string workerInput(const std::string& script, const std::optional<InputFile>& file,
                        const std::string& imageBase64 = "", bool trace = false) {
  WorkerInput input{script, imageBase64, "shot.png", std::nullopt};
  input.trace = trace;
  if (file) {
    std::error_code ignored;
    // This form of file_size reports a failure through the error code instead of throwing. Its
    // return value is then the largest unsigned number, which would become -1 in the signed field,
    // so 0 is written instead.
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
  // These are non-fatal checks, so one failing run reports everything wrong with it. They do not
  // stop the test, which is why callers still assert on the result or the reply before reading it.
  EXPECT_FALSE(run.process.timedOut);
  EXPECT_EQ(run.process.exitStatus, 0);
  EXPECT_EQ(run.resultLines, 1) << run.process.standardOutput;
  EXPECT_EQ(run.undecodedLines, 0) << run.process.standardOutput;
  EXPECT_TRUE(run.resultLast) << run.process.standardOutput;
  EXPECT_EQ(run.process.standardError, "");
}

WorkerRun runAndRead(const std::string& input) { return testing::runAndReadWorker(input, std::chrono::seconds(30)); }

// The fixture runs an HTTP server inside the test process and the worker as a child process. A
// test writes a file, builds a script with uploadFileScript() and url(), and runs the worker to
// its end. It then compares the reply the script resolved with to what routes_ and server_
// recorded. server_ is declared last because its handlers use routes_ and resize_: it is built
// after them and destroyed before them.
class UploadFileBridgeTest : public ::testing::Test {
 protected:
  // A script whose uploadFile gives `call`, an expression, as its promise.
  std::string uploadFileScript(const std::string& call) {
    // `call` may use the parameter `file`. The helper's promise gives the reply as a JSON string,
    // which becomes the URL of the run, and run.reply() reads it back from there.
    return std::string(kUploadHelper) + "function uploadFile(file) { return " + call + "; }";
  }

  // Returns the address with quotes around it, ready to be pasted into a script as a string
  // literal. Expected values that need the bare address use server_.url() directly.
  std::string url(const std::string& path) { return jsonQuoted(server_.url(path)); }

  testing::ScratchDirectory directory_;
  UploadRoutes routes_;
  // Run by /resize-then-307 before it answers; set before the worker starts.
  std::function<void()> resize_;
  TestServer server_{[this](httplib::Server& server, TestServer& self) {
    // A receive window that the kernel does not grow (on loopback it would take in megabytes),
    // so that a slow route holds the upload back.
    server.set_socket_options([](int socket) {
      // Setting this callback replaces the library's own socket options, so address reuse is set
      // here too. The options go on the listening socket, and the connections it accepts inherit
      // the buffer size.
      const int reuse = 1, receiveBuffer = 65536;
      ::setsockopt(socket, SOL_SOCKET, SO_REUSEADDR, &reuse, sizeof reuse);
      ::setsockopt(socket, SOL_SOCKET, SO_RCVBUF, &receiveBuffer, sizeof receiveBuffer);
    });
    // The common routes are added first; the redirect below sends the client on to /upload, which
    // is one of them.
    routes_.adder()(server, self);
    server.Post("/resize-then-307", [this](const httplib::Request&, httplib::Response& response) {
      // The handler runs after the library has read the request body, so the file changes between
      // the first send and the second. The test for an empty function is needed because calling
      // one throws. Status 307 makes the client repeat the method and the body.
      if (resize_) resize_();
      response.status = 307;
      response.set_header("Location", "/upload");
    });
  }};
};

TEST_F(UploadFileBridgeTest, MultipartFormReadBackIdenticalWithDefaultsFromTheInputAndSortedFields) {
  const std::string content = randomBytes(2500000, 21);
  // The path ends in upload.bin, while the description says "Holiday photo.png" and image/png. The
  // script passes neither, so the values in the form must come from the description.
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
  // A completed request gives the callback four arguments, although the helper's function names
  // three. The refused calls in later tests give three.
  EXPECT_EQ(reply->argumentCount, 4);

  const auto uploads = routes_.uploads();
  ASSERT_EQ(uploads.size(), 1u);
  const ReceivedUpload& received = uploads[0];
  EXPECT_EQ(received.method, "POST");
  EXPECT_TRUE(received.complete);
  std::vector<std::pair<std::string, std::string>> fields;
  // A part without a file name is taken as a plain field. The loop keeps the order of arrival,
  // since that order is what is being tested.
  for (const auto& part : received.parts) {
    if (part.fileName.empty()) fields.emplace_back(part.name, part.content);
  }
  // The names are expected in the bytes the script used, so composing them affects their order and
  // not what is sent. Sorted by raw bytes, the last name would come right after "a", because it
  // starts with a plain e. The number 2 arrives as the text "2".
  const std::vector<std::pair<std::string, std::string>> expected = {
      {"B", "2"}, {"a", "x"}, {"photo10", "p10"}, {"photo2", "p2"}, {"\xC3\xA9", "acute"}, {"e\xCC\x81z", "combining"}};
  EXPECT_EQ(fields, expected);
  // Six fields and the file make seven parts, and the file comes last.
  ASSERT_EQ(received.parts.size(), 7u);
  EXPECT_EQ(received.parts.back().name, "file");
  EXPECT_EQ(received.parts.back().fileName, "Holiday photo.png");
  EXPECT_EQ(received.parts.back().contentType, "image/png");
  // Compared inside EXPECT_TRUE, so that a mismatch does not print 2.5 million random bytes.
  EXPECT_TRUE(received.parts.back().content == content) << "the file part differs from the file";
  // rfind with position 0 tests for a prefix. What follows the prefix in the boundary is left
  // open.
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
  // The script gave the method as "put"; it goes out in capitals.
  EXPECT_EQ(uploads[0].method, "PUT");
  EXPECT_FALSE(uploads[0].multipart);
  EXPECT_TRUE(uploads[0].body == content) << "the raw body differs from the file";
  // Equality of the sets catches a header field the script did not ask for as well as one that is
  // missing.
  EXPECT_EQ(testing::fieldsBeyondEveryRequests(uploads[0].headers), (std::set<std::string>{"X-Count", "X-Token"}));
  EXPECT_EQ(uploads[0].header("X-Count"), "5");
  EXPECT_EQ(uploads[0].header("Content-Length"), std::to_string(content.size()));
}

TEST_F(UploadFileBridgeTest, OptionsOfTheWrongKindGiveTheDefaults) {
  // File name, announced name and type all differ from one another and from the script's options,
  // so the values received show where each default came from.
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
  // The single part is the file: the text 'a=1' given as fields was not split up into a field.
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
  // Only the beginning and the extension of the temporary name are checked; the part between them
  // is not fixed.
  EXPECT_EQ(uploads[0].parts[0].fileName.rfind("tessary-upload-", 0), 0u) << uploads[0].parts[0].fileName;
  EXPECT_EQ(fs::path(uploads[0].parts[0].fileName).extension(), ".png");
  EXPECT_EQ(uploads[0].parts[0].contentType, "application/octet-stream");
  // These are the eight bytes that the base64 text stands for, so the image was decoded before it
  // was written and sent.
  EXPECT_EQ(uploads[0].parts[0].content, "\x89PNG\r\n\x1a\n");
}

TEST_F(UploadFileBridgeTest, AFourthArgumentCarriesTheUrlThatAnsweredAfterARedirect) {
  const InputFile file{directory_.writeFile("a.txt", "abc"), "a.txt", "text/plain"};
  // The script calls nativeUploadFile itself because the helper's callback passes on no fourth
  // argument. The response header is looked up by its name in small letters.
  const WorkerRun run = runAndRead(workerInput(
      "function uploadFile(file) { return new Promise(function (resolve) { nativeUploadFile(" +
          url("/redirect/307?to=/upload") +
          ", '', {}, file.path, {}, function (error, status, body, response) {"
          " resolve(JSON.stringify([status, body, response.url, response.headers['content-type']])); }); }); }",
      file));
  expectOneResultLine(run);
  ASSERT_TRUE(run.result.has_value());
  // The request went to /redirect/307, and the expected address is /upload: response.url names the
  // end of the chain, not its start.
  EXPECT_EQ(run.result->url,
            "[200,\"https://files.example.test/a.txt\"," + jsonQuoted(server_.url("/upload")) + ",\"text/plain\"]");
}

TEST_F(UploadFileBridgeTest, EarlyRepliesComeBeforeTheCallReturnsAndSendNothing) {
  const fs::path present = directory_.writeFile("present.bin", "abc");
  const std::string missing = (directory_.path() / "missing.bin").string();
  // `returned` turns true after nativeUploadFile comes back, so a logged false shows that the
  // callback ran inside the call. The first case has two faults and shows that the URL is checked
  // before the file. The last two calls have a good URL and a readable file but no callback; they
  // must neither throw, or the return would not be reached, nor send anything.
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
  // The markers are in capitals and the labels are not, so a label such as missingFile stays as it
  // is. The values are inserted as quoted literals.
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
  // This also covers the two calls without a callback, which leave no trace in the logs.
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
  // The boundary is part of Content-Type, so equal fields mean that the second send used the same
  // boundary and announced the same length as the first.
  EXPECT_EQ(uploads[0].header("Content-Type"), redirected->header("Content-Type").value_or(""));
  EXPECT_EQ(uploads[0].header("Content-Length"), redirected->header("Content-Length").value_or(""));
  // The field a comes first and the file second, as in a form that was not redirected.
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
  // The lambda holds `content` by reference. That works because it is called while the worker
  // runs, and the string lives until the test returns.
  resize_ = [path, grows, &content] {
    if (grows) {
      // Appending makes the file 700000 bytes long, while the upload was announced with the 600000
      // measured at the start.
      std::ofstream(path, std::ios::binary | std::ios::app).write(content.data(), 100000);
    } else {
      // Half of 600000 leaves 300000 bytes, the number in the message expected below.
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
  // The first send went to /resize-then-307, which is a route of the fixture and not of routes_,
  // so one recorded upload is right although two requests arrived.
  ASSERT_EQ(uploads.size(), 1u);
  EXPECT_FALSE(uploads[0].complete);
}

INSTANTIATE_TEST_SUITE_P(GrewOrShrank, ResizedFileTest, ::testing::Values(true, false),
                         [](const ::testing::TestParamInfo<bool>& info) { return info.param ? "Grew" : "Shrank"; });

TEST_F(UploadFileBridgeTest, ServerClosingInMidUploadGivesTheCallbackAnError) {
  // The file is twenty times as long as the 200000 bytes after which the route closes, so much of
  // the body is still to come at that moment.
  const InputFile file{directory_.writeFile("big.bin", randomBytes(4000000, 25)), "big.bin",
                       "application/octet-stream"};
  const WorkerRun run = runAndRead(workerInput(
      uploadFileScript("upload(" + url("/upload/close-after?bytes=200000") + ", '', {}, file.path, {})"), file));
  expectOneResultLine(run);
  const auto reply = run.reply();
  ASSERT_TRUE(reply.has_value()) << run.process.standardOutput;
  ASSERT_TRUE(reply->error.has_value());
  // The wording depends on how the connection broke, so the test asks for some text and not for a
  // particular one. Status 0 and an empty body stand for a request that got no answer.
  EXPECT_FALSE(reply->error->empty());
  EXPECT_EQ(reply->status, 0);
  EXPECT_EQ(reply->body, "");
}

TEST_F(UploadFileBridgeTest, UploadStillRunningAtSettlementIsCancelledAndTheWorkerEndsAtOnce) {
  const InputFile file{directory_.writeFile("big.bin", randomBytes(8000000, 26)), "big.bin",
                       "application/octet-stream"};
  // uploadFile returns its URL without waiting for the upload it started. The callback logs a
  // line, so a reply delivered after the run had settled would show up in the logs.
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
      // Neighbouring values may be equal here. The tests with a progressTotal are stricter and
      // want each line to rise.
      EXPECT_LE(run.fractions[i - 1], run.fractions[i]);
    }
    belowOne += run.fractions[i] < 1.0 ? 1 : 0;
  }
  EXPECT_GE(belowOne, 3);
  EXPECT_EQ(run.fractions.back(), 1.0);
  // Throttled to one line a tenth of a second, completion lines aside.
  EXPECT_LE(belowOne, run.process.elapsed.count() / 100 + 1) << run.process.standardOutput;
}

// ---- Ranges of a file --------------------------------------------------------------------------

// The request events of a run's uploads, in order.
std::vector<TraceEvent> uploadRequests(const WorkerRun& run) {
  // Works only on a run that was started with tracing; otherwise the list is empty. Events of
  // other kinds, and requests that are not uploads, are passed over.
  std::vector<TraceEvent> requests;
  for (const TraceEvent& event : run.traces) {
    if (event.event == kTraceRequest && event.upload) requests.push_back(event);
  }
  return requests;
}

// A script whose uploadFile sends one upload after another, each with the base options and one
// entry of `optionsList` (a JS array of objects), and answers with [error, status] of each.
std::string sequentialUploads(const std::string& url, const std::string& baseOptions, const std::string& optionsList) {
  // next(i) starts upload i + 1 only after the reply to upload i, so the server's records and the
  // trace are in the order of the list and can be matched by index. `baseOptions` is pasted in as
  // a literal, so each call makes a new object for Object.assign to change, and the entry's own
  // keys win over the base.
  return std::string(kUploadHelper) + "function uploadFile(file) {\n  var list = " + optionsList +
         ", replies = [];\n"
         "  function next(i) {\n"
         "    if (i === list.length) return JSON.stringify(replies);\n"
         "    return upload(" +
         url + ", 'PUT', {'X-Part': String(i)}, file.path, Object.assign(" + baseOptions +
         ", list[i])).then(function (reply) {\n"
         "      replies.push(JSON.parse(reply).slice(0, 2));\n"
         "      return next(i + 1);\n"
         "    });\n"
         "  }\n"
         "  return next(0);\n"
         "}\n";
}

TEST_F(UploadFileBridgeTest, ARangeSendsExactlyItsBytesRawOrInAFormAndAnnouncesItsLength) {
  constexpr std::size_t kSize = 2 * 1024 * 1024 + 333;
  const std::string content = randomBytes(kSize, 31);
  const InputFile file{directory_.writeFile("ranged.bin", content), "ranged.bin", "application/octet-stream"};
  struct Case {
    std::string options;
    // The range expected after defaults are filled in, not the one written in the options:
    // {offset: 1000} has the length kSize - 1000.
    std::size_t offset;
    std::size_t length;
    // Says whether the script gave a range at all, which decides whether the trace must contain
    // one.
    bool rangeGiven;
  };
  // Empty ranges are allowed, also at the very end of the file. The long range starts at 524287,
  // one byte before 512 KiB, and ends at 1572866, two bytes past 1.5 MiB, so neither end falls on
  // a round chunk border.
  const Case cases[] = {
      {"{offset: 0, length: 1000}", 0, 1000, true},
      {"{offset: 1000}", 1000, kSize - 1000, true},
      {"{length: 5}", 0, 5, true},
      {"{offset: 524287, length: 1048579}", 524287, 1048579, true},  // across the writer's chunks
      {"{offset: 100, length: 0}", 100, 0, true},
      {"{offset: " + std::to_string(kSize) + "}", kSize, 0, true},
      {"{offset: undefined, length: undefined}", 0, kSize, false},  // undefined is absent
  };
  std::string list = "[";
  for (const Case& c : cases) list += c.options + ",";
  // Each entry is added with a comma after it, and the last comma is then turned into the closing
  // bracket. This relies on the list having at least one case.
  list.back() = ']';
  for (const bool multipart : {false, true}) {
    SCOPED_TRACE(multipart ? "multipart" : "raw");
    // Each pass has a server and records of its own, so upload i belongs to case i in the second
    // pass too. The fixture's server is not used here.
    UploadRoutes routes;
    TestServer server(routes.adder());
    const WorkerRun run = runAndRead(
        workerInput(sequentialUploads(jsonQuoted(server.url("/upload")), multipart ? "{}" : "{multipart: false}", list),
                    file, "", true));
    expectOneResultLine(run);
    ASSERT_TRUE(run.result && run.result->url) << run.process.standardOutput;
    std::string everyReplyOk = "[";
    for (std::size_t i = 0; i < std::size(cases); ++i) everyReplyOk += std::string(i ? "," : "") + "[null,200]";
    EXPECT_EQ(*run.result->url, everyReplyOk + "]");
    const auto uploads = routes.uploads();
    const auto requests = uploadRequests(run);
    ASSERT_EQ(uploads.size(), std::size(cases));
    ASSERT_EQ(requests.size(), std::size(cases));
    for (std::size_t i = 0; i < std::size(cases); ++i) {
      const Case& c = cases[i];
      SCOPED_TRACE(c.options);
      const std::string expected = content.substr(c.offset, c.length);
      EXPECT_TRUE(uploads[i].complete);
      // A missing bodyBytes becomes "-1", which no Content-Length can equal, so a request event
      // without the number fails the comparison.
      EXPECT_EQ(std::to_string(requests[i].bodyBytes.value_or(-1)), uploads[i].header("Content-Length"));
      if (multipart) {
        ASSERT_EQ(uploads[i].parts.size(), 1u);
        EXPECT_TRUE(uploads[i].parts[0].content == expected) << "the file part differs from the range";
        // The same form around each range: the length announced grows with the range alone.
        EXPECT_EQ(std::stoll(uploads[i].header("Content-Length")) - static_cast<long long>(c.length),
                  std::stoll(uploads[0].header("Content-Length")) - static_cast<long long>(cases[0].length));
      } else {
        EXPECT_TRUE(uploads[i].body == expected) << "the body differs from the range";
        EXPECT_EQ(uploads[i].header("Content-Length"), std::to_string(c.length));
      }
      // Written only when the script gave a range.
      EXPECT_EQ(requests[i].offset, c.rangeGiven ? std::optional<std::int64_t>(c.offset) : std::nullopt);
      EXPECT_EQ(requests[i].length, c.rangeGiven ? std::optional<std::int64_t>(c.length) : std::nullopt);
      EXPECT_EQ(requests[i].progressTotal, std::nullopt);
    }
  }
}

TEST_F(UploadFileBridgeTest, AWrongRangeOrProgressTotalRepliesAtOnceAndSendsNothing) {
  const InputFile file{directory_.writeFile("hundred.bin", std::string(100, 'h')), "hundred.bin", "text/plain"};
  // 9007199254740992 is 2 to the power of 53, the first whole number past the range JavaScript
  // counts as safe, and it is refused like a fraction. null is refused as well, whereas undefined
  // counts as absent in the test above. The last four options are valid numbers that do not fit
  // into the 100 bytes of the file.
  const std::string script = R"(
function uploadFile(file) {
  [{offset: -1}, {offset: 1.5}, {offset: '10'}, {offset: null}, {offset: NaN}, {length: Infinity},
   {offset: 9007199254740992}, {length: -1}, {offset: true, multipart: false}, {progressTotal: -5},
   {progressTotal: 2.5}, {offset: 101}, {offset: 10, length: 91}, {length: 101}, {offset: 100, length: 1}
  ].forEach(function (options) {
    var returned = false;
    nativeUploadFile(URL, '', {}, file.path, options, function (error, status, body) {
      console.log(returned, arguments.length, JSON.stringify([error, status, body]));
    });
    returned = true;
  });
  return 'https://example.test/done';
}
)";
  const WorkerRun run = runAndRead(workerInput(replaceAll(script, "URL", url("/upload")), file));
  expectOneResultLine(run);
  ASSERT_TRUE(run.result.has_value());
  EXPECT_EQ(run.result->url, "https://example.test/done");
  // "false 3" means that the callback ran before nativeUploadFile returned and got three
  // arguments, without the response that comes with an answered request.
  auto refused = [](const std::string& sentence) { return "false 3 [\"" + sentence + "\",0,\"\"]"; };
  auto notBytes = [&](const std::string& key) {
    return refused("Invalid upload option: " + key + " must be a whole number of bytes, 0 or more.");
  };
  // One sentence for each option object, in the same order. Offset 10 with length 91 ends at 101,
  // one byte too far. Where the script left the offset out, as in {length: 101}, the message names
  // the default 0.
  const std::vector<std::string> expected = {
      notBytes("offset"),
      notBytes("offset"),
      notBytes("offset"),
      notBytes("offset"),
      notBytes("offset"),
      notBytes("length"),
      notBytes("offset"),
      notBytes("length"),
      notBytes("offset"),
      notBytes("progressTotal"),
      notBytes("progressTotal"),
      refused("Invalid upload range: offset 101 is beyond the end of the file (100 bytes)."),
      refused("Invalid upload range: offset 10 and length 91 go beyond the end of the file (100 bytes)."),
      refused("Invalid upload range: offset 0 and length 101 go beyond the end of the file (100 bytes)."),
      refused("Invalid upload range: offset 100 and length 1 go beyond the end of the file (100 bytes)."),
  };
  EXPECT_EQ(run.result->logs, expected);
  EXPECT_TRUE(run.fractions.empty());
  EXPECT_TRUE(server_.requests().empty()) << "a refused call sent a request";
}

// As ResizedFileTest, for a range: the file must still hold the range, and only a range that
// reaches the file's end must still end there.
TEST_F(UploadFileBridgeTest, ARangeFailsWhenTheFileNoLongerHoldsItOrGrewPastARangeToItsEnd) {
  const std::string content = randomBytes(600000, 32);
  const fs::path path = directory_.path() / "changing.bin";
  struct Case {
    std::string options;
    std::int64_t change;  // bytes added (positive) or the new size (0 or less: 0 - new size)
    std::optional<std::string> error;
  };
  // In the first case the file is cut to 250000 bytes, so 150000 are left from offset 100000. In
  // the second it grows to 700000, but the range ends at 300000, before the old end, and is not
  // affected. In the third the range runs from 400000 to the old end at 600000, and the added
  // bytes make it fail.
  const Case cases[] = {
      {"{offset: 100000, length: 200000}", -250000,
       "The file changed while it was being uploaded: ended after 150000 of the 200000 bytes announced."},
      {"{offset: 100000, length: 200000, multipart: false}", 100000, std::nullopt},
      {"{offset: 400000}", 100000, "The file changed while it was being uploaded: expected 600000 bytes, found more."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.options);
    // The case before has changed the file, so it is written anew with its 600000 bytes.
    directory_.writeFile("changing.bin", content);
    resize_ = [path, change = c.change, &content] {
      if (change > 0) {
        std::ofstream(path, std::ios::binary | std::ios::app).write(content.data(), change);
      } else {
        fs::resize_file(path, static_cast<std::uintmax_t>(-change));
      }
    };
    // routes_ keeps the uploads of earlier cases, so the count before the run is what tells when
    // this case's upload has been recorded.
    const std::size_t uploadsBefore = routes_.uploads().size();
    const WorkerRun run = runAndRead(
        workerInput(uploadFileScript("upload(" + url("/resize-then-307") + ", '', {}, file.path, " + c.options + ")"),
                    InputFile{path, "changing.bin", "application/octet-stream"}));
    expectOneResultLine(run);
    const auto reply = run.reply();
    ASSERT_TRUE(reply.has_value()) << run.process.standardOutput;
    EXPECT_EQ(reply->error, c.error);
    EXPECT_EQ(reply->status, c.error ? 0 : 200);
    // The worker can end before the server's thread has recorded the upload, so the record is
    // waited for. After that, the last entry belongs to this case.
    ASSERT_TRUE(testing::eventually([&] { return routes_.uploads().size() > uploadsBefore; }));
    const ReceivedUpload received = routes_.uploads().back();
    EXPECT_EQ(received.complete, !c.error);
    if (!c.error) {
      // The case that succeeds sends the raw body, so it can be compared with the range itself.
      // The numbers are that case's offset and length.
      EXPECT_TRUE(received.body == content.substr(100000, 200000)) << "the range differs after the file grew";
    }
  }
}

// The progress lines of a run as the host reads them, in order with the trace's request events.
struct ProgressStep {
  // A step has exactly one of its two members set, so readers test for one and treat the step as
  // the other if it is empty.
  std::optional<double> fraction;     // a progress line
  std::optional<TraceEvent> request;  // an upload's request event
};

std::vector<ProgressStep> progressSteps(const WorkerRun& run) {
  std::vector<ProgressStep> steps;
  // run.fractions and run.traces are separate lists and do not say which line came first. Reading
  // the output line by line keeps that order, which the tests of parts depend on. Lines that do
  // not decode are skipped here.
  for (const std::string& line : run.process.lines()) {
    std::optional<WorkerMessage> message = decodeWorkerMessage(line);
    if (message && message->fraction) steps.push_back({message->fraction, std::nullopt});
    if (message && message->trace && message->trace->event == kTraceRequest && message->trace->upload) {
      steps.push_back({std::nullopt, message->trace});
    }
  }
  return steps;
}

// Progress lines that rise with every line, below 1 but for the last, which is 1.
void expectRisingToOne(const std::vector<double>& fractions, std::size_t leastBelowOne, const std::string& output) {
  // A failure leaves this helper, not the calling test. The check also guarantees at least one
  // element, which back() below needs.
  ASSERT_GE(fractions.size(), leastBelowOne + 1) << output;
  // The comparison is strict, so a repeated value fails. Together with the last value being 1, it
  // also means that the values before it are below 1.
  for (std::size_t i = 1; i < fractions.size(); ++i) EXPECT_LT(fractions[i - 1], fractions[i]) << output;
  EXPECT_EQ(fractions.back(), 1.0) << output;
}

// Must stay equal to PART in the script below, which has the same number written out: 3 * 1024 *
// 1024 = 3145728.
constexpr std::int64_t kPartBytes = 3 * 1024 * 1024;
// The scripts list the parts as [0, 1, 2, 3], so a change here has to be made there too. Four
// parts give a file of 12582912 bytes, and the last one is as long as the others.
constexpr int kParts = 4;

// The file of kParts parts and the script's function that sends part i to a URL with the total.
constexpr std::string_view kSendPart = R"(
var PART = 3145728;
function sendPart(file, i, url) {
  return upload(url, 'PUT', {'X-Part': String(i)}, file.path,
                {multipart: false, offset: i * PART, length: Math.min(PART, file.size - i * PART),
                 progressTotal: file.size});
}
)";

TEST_F(UploadFileBridgeTest, PartsOneAfterAnotherGiveOneRisingProgressThatIsOneAfterTheLastByte) {
  const std::string content = randomBytes(kParts * kPartBytes, 33);
  const InputFile file{directory_.writeFile("parts.bin", content), "parts.bin", "application/octet-stream"};
  // Part 1 is cut off by the server and sent again; after the parts, an upload without a total
  // writes no progress of its own.
  const std::string script = std::string(kUploadHelper) + std::string(kSendPart) + R"(
function uploadFile(file) {
  var replies = [], chain = Promise.resolve();
  [0, 1, 2, 3].forEach(function (i) {
    chain = chain.then(function () {
      if (i !== 1) return sendPart(file, i, SLOW);
      return sendPart(file, i, CLOSING).then(function (reply) {
        replies.push(JSON.parse(reply)[0] !== null);
        return sendPart(file, i, SLOW);
      });
    }).then(function (reply) { replies.push(JSON.parse(reply)[1]); });
  });
  return chain.then(function () { return upload(FAST, 'PUT', {}, file.path, {multipart: false}); })
      .then(function (reply) { replies.push(JSON.parse(reply)[1]); return JSON.stringify(replies); });
}
)";
  // Part 1 goes first to the route that closes after 300000 of its 3145728 bytes, and then to the
  // slow route like the other parts.
  const std::string filled = replaceAll(replaceAll(replaceAll(script, "SLOW", url("/upload/slow?ms=8")), "CLOSING",
                                                   url("/upload/close-after?bytes=300000")),
                                        "FAST", url("/upload"));
  const WorkerRun run = runAndRead(workerInput(filled, file, "", true));
  expectOneResultLine(run);
  ASSERT_TRUE(run.result && run.result->url) << run.process.standardOutput;
  // In order: part 0, true for the error of the cut-off part 1, its second try, parts 2 and 3, and
  // the upload of the whole file.
  EXPECT_EQ(*run.result->url, "[200,true,200,200,200,200]");
  expectRisingToOne(run.fractions, 3, run.process.standardOutput);

  // No line says more than the parts whose requests have gone out could have sent, and the 1
  // comes once all of them are out, before the upload without a total, which adds no line.
  std::set<std::int64_t> partsOut;
  bool wholeFileOut = false;
  for (const ProgressStep& step : progressSteps(run)) {
    if (step.request) {
      if (step.request->progressTotal) {
        EXPECT_EQ(step.request->progressTotal, kParts * kPartBytes);
        // A set of offsets counts the repeated part 1 once, so the retry does not raise the limit
        // that the progress lines are held to.
        partsOut.insert(*step.request->offset);
      } else {
        wholeFileOut = true;
      }
      // A request step has no fraction, so it must not reach the checks below, which read one.
      continue;
    }
    EXPECT_FALSE(wholeFileOut) << "a line after the upload without a total";
    // With the requests of parts 0 and 1 out, for example, a line may say at most 2 / 4 = 0.5.
    EXPECT_LE(*step.fraction, static_cast<double>(partsOut.size()) / kParts) << run.process.standardOutput;
    if (*step.fraction == 1.0) {
      EXPECT_EQ(partsOut.size(), static_cast<std::size_t>(kParts));
    }
  }
  EXPECT_TRUE(wholeFileOut);

  const auto uploads = routes_.uploads();
  // The two beyond the four parts are the cut-off try of part 1 and the upload of the whole file.
  ASSERT_EQ(uploads.size(), static_cast<std::size_t>(kParts + 2));
  for (const ReceivedUpload& received : uploads) {
    // Leaves out those two uploads, neither of which holds exactly one complete part.
    if (received.path != "/upload/slow") continue;
    const int part = std::stoi(received.header("X-Part"));
    EXPECT_TRUE(received.body == content.substr(part * kPartBytes, kPartBytes)) << "part " << part;
  }
}

TEST_F(UploadFileBridgeTest, PartsInParallelGiveOneRisingProgressEndingWithOne) {
  const std::string content = randomBytes(kParts * kPartBytes, 34);
  const InputFile file{directory_.writeFile("parts.bin", content), "parts.bin", "application/octet-stream"};
  const std::string script = std::string(kUploadHelper) + std::string(kSendPart) + R"(
function uploadFile(file) {
  return Promise.all([0, 1, 2, 3].map(function (i) { return sendPart(file, i, SLOW); })).then(function (replies) {
    return JSON.stringify(replies.map(function (reply) { return JSON.parse(reply)[1]; }));
  });
}
)";
  const WorkerRun run = runAndRead(workerInput(replaceAll(script, "SLOW", url("/upload/slow?ms=8")), file, "", true));
  expectOneResultLine(run);
  ASSERT_TRUE(run.result && run.result->url) << run.process.standardOutput;
  // Promise.all keeps the order of the parts in its results, whichever of them finishes first.
  EXPECT_EQ(*run.result->url, "[200,200,200,200]");
  // At least one line below 1 is asked for here, fewer than in the test with the parts in
  // sequence, because the four uploads overlap and the whole takes less time.
  expectRisingToOne(run.fractions, 1, run.process.standardOutput);
  std::size_t partsOut = 0;
  for (const ProgressStep& step : progressSteps(run)) {
    // A plain count is enough here, since no part is sent twice.
    partsOut += step.request ? 1 : 0;
    // Comparing an empty optional with 1.0 gives false, so request steps pass through without a
    // check of their own.
    if (step.fraction == 1.0) {
      EXPECT_EQ(partsOut, static_cast<std::size_t>(kParts));
    }
  }
  const auto uploads = routes_.uploads();
  ASSERT_EQ(uploads.size(), static_cast<std::size_t>(kParts));
  std::set<int> partsReceived;
  for (const ReceivedUpload& received : uploads) {
    // Parallel parts can arrive in a different order, so the header the script set, not the
    // position in the list, says which bytes to expect.
    const int part = std::stoi(received.header("X-Part"));
    partsReceived.insert(part);
    EXPECT_TRUE(received.body == content.substr(part * kPartBytes, kPartBytes)) << "part " << part;
  }
  // Four uploads with four different part numbers mean that no part is missing and none came
  // twice.
  EXPECT_EQ(partsReceived.size(), static_cast<std::size_t>(kParts));
}

}  // namespace
}  // namespace tessary
