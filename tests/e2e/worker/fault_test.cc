// Faults met through the real worker binary, run as the host runs it: connections that break,
// files that change under an upload, a host that stops reading, many transfers at once and runs far
// larger than usual. Every run must end with exactly one result line, last, and status 0.

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <tessary/protocol/messages.h>
#include "protocol/json_writer.h"
#include "support/test_files.h"
#include "support/test_server.h"
#include "support/upload_routes.h"
#include "support/worker_process.h"

namespace tessary {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::CallbackReply;
using testing::randomBytes;
using testing::replaceAll;
using testing::TestServer;
using testing::WorkerRun;

constexpr std::size_t kChangeAfterBytes = 64 * 1024;
constexpr std::string_view kServerFailedBody = "Server failed.";
constexpr std::size_t kResetReplyAnnounced = 100000;
constexpr std::size_t kResetReplySent = 1000;

// ---- The routes of this file ----------------------------------------------------------------------

// A gzip document that inflates to `runs` * 258 + 1 zero bytes, about 160 times its own size: one
// fixed-Huffman deflate block of a literal zero followed by matches of 258 bytes at distance 1.
std::string gzipOfZeros(std::size_t runs) {
  std::string out("\x1f\x8b\x08\x00\x00\x00\x00\x00\x00\x03", 10);
  unsigned bits = 0, filled = 0;
  auto put = [&](unsigned value, unsigned count) {  // least significant bit first
    for (unsigned i = 0; i < count; ++i) {
      bits |= ((value >> i) & 1u) << filled;
      if (++filled == 8) out += static_cast<char>(std::exchange(bits, 0u)), filled = 0;
    }
  };
  auto code = [&](unsigned value, unsigned count) {  // Huffman codes go most significant bit first
    for (unsigned i = count; i-- > 0;) put((value >> i) & 1u, 1);
  };
  put(1, 1);      // the final block
  put(1, 2);      // fixed Huffman codes
  code(0x30, 8);  // literal 0
  for (std::size_t i = 0; i < runs; ++i) {
    code(0xc5, 8);  // length 258
    code(0, 5);     // distance 1
  }
  code(0, 7);  // end of block
  if (filled > 0) out += static_cast<char>(bits);
  std::uint32_t table[256];
  for (std::uint32_t n = 0; n < 256; ++n) {
    std::uint32_t c = n;
    for (int k = 0; k < 8; ++k) c = (c & 1) ? 0xedb88320u ^ (c >> 1) : c >> 1;
    table[n] = c;
  }
  const std::uint64_t size = runs * 258 + 1;
  std::uint32_t crc = 0xffffffffu;
  for (std::uint64_t i = 0; i < size; ++i) crc = table[crc & 0xff] ^ (crc >> 8);
  crc ^= 0xffffffffu;
  for (std::uint32_t word : {crc, static_cast<std::uint32_t>(size)}) {
    for (int i = 0; i < 4; ++i) out += static_cast<char>((word >> (8 * i)) & 0xff);
  }
  return out;
}

// Reads the body, multipart or not, handing the count of every piece of content to `consumed`,
// which may end the read by returning false. True when the body was read whole (a well-formed
// document when multipart).
bool readBody(const httplib::Request& request, const httplib::ContentReader& reader,
              const std::function<bool(std::size_t count)>& consumed) {
  if (request.is_multipart_form_data()) {
    return reader([](const httplib::MultipartFormData&) { return true; },
                  [&](const char*, std::size_t count) { return consumed(count); });
  }
  return reader([&](const char*, std::size_t count) { return consumed(count); });
}

// The routes of this file, beside the shared ones and the upload routes:
//
//   /fault/reset-mid-reply      GET, or POST and PUT after reading the body whole: status 200
//                               announcing 100000 bytes, 1000 of them sent, then a reset
//   /fault/reset-mid-upload?bytes=N
//                               POST or PUT: reads about N bytes of the body, then a reset
//   /fault/500-then-close       GET, POST or PUT, reading no body: 500 "Server failed." as a
//                               complete keep-alive response, then the connection closed
//   /fault/gzip-bomb            GET or POST: 200, gzip that inflates to about 100 MiB of zeros
//   /fault/endless-body         GET or POST: 200 and a chunked body that never ends
//   /fault/huge-field           GET or POST: 200 with one header field of 1 MiB
//   /fault/many-fields          GET or POST: 200 with twenty header fields of 64 KiB each
//   /fault/change-mid-upload    POST or PUT: reads 64 KiB of the body, runs the test's change, reads
//                               the rest; 200 "received N" with N the content bytes when read
//                               whole, 400 "incomplete after N" otherwise
class FaultRoutes {
 public:
  // Set before the run whose upload it changes.
  void setChange(std::function<void()> change) {
    std::lock_guard guard(lock_);
    change_ = std::move(change);
  }

  void add(httplib::Server& server, TestServer& self) {
    // Threads enough for every connection of a hundred requests and twenty uploads at once: each
    // thread keeps its keep-alive connection for seconds.
    server.new_task_queue = [] { return new httplib::ThreadPool(192); };
    // A receive window that the kernel does not grow (on loopback it would take in megabytes), so
    // that an upload is still reading its file when a route acts in its middle.
    server.set_socket_options([](int socket) {
      const int reuse = 1, receiveBuffer = 65536;
      ::setsockopt(socket, SOL_SOCKET, SO_REUSEADDR, &reuse, sizeof reuse);
      ::setsockopt(socket, SOL_SOCKET, SO_RCVBUF, &receiveBuffer, sizeof receiveBuffer);
    });

    auto resetReply = [&self](const httplib::Request& request, httplib::Response& response) {
      response.set_content_provider(
          kResetReplyAnnounced, "text/plain",
          [&self, remotePort = request.remote_port](std::size_t offset, std::size_t, httplib::DataSink& sink) {
            if (offset == 0) {
              const std::string part(kResetReplySent, 'r');
              sink.write(part.data(), part.size());
              return true;
            }
            // Time for the first part to reach the client before the reset.
            self.pause(100ms);
            self.resetConnection(remotePort);
            return false;
          });
    };
    server.Get("/fault/reset-mid-reply", resetReply);
    auto readThenResetReply = [resetReply](const httplib::Request& request, httplib::Response& response,
                                           const httplib::ContentReader& reader) {
      readBody(request, reader, [](std::size_t) { return true; });
      resetReply(request, response);
    };
    server.Post("/fault/reset-mid-reply", readThenResetReply).Put("/fault/reset-mid-reply", readThenResetReply);

    auto resetUpload = [&self](const httplib::Request& request, httplib::Response& response,
                               const httplib::ContentReader& reader) {
      const std::size_t resetAfter = std::stoull(request.get_param_value("bytes"));
      std::size_t read = 0;
      readBody(request, reader, [&](std::size_t count) {
        read += count;
        if (read < resetAfter) return true;
        self.resetConnection(request.remote_port);
        return false;
      });
      response.status = 400;
    };
    server.Post("/fault/reset-mid-upload", resetUpload).Put("/fault/reset-mid-upload", resetUpload);

    auto failThenClose = [&self](const httplib::Request& request, httplib::Response& response) {
      response.status = 500;
      response.set_content_provider(
          kServerFailedBody.size(), "text/plain",
          [](std::size_t, std::size_t, httplib::DataSink& sink) {
            sink.write(kServerFailedBody.data(), kServerFailedBody.size());
            return true;
          },
          // Runs once the response has been written.
          [&self, remotePort = request.remote_port](bool) { self.closeConnection(remotePort); });
    };
    server.Get("/fault/500-then-close", failThenClose);
    auto failThenCloseUnread = [failThenClose](const httplib::Request& request, httplib::Response& response,
                                               const httplib::ContentReader&) { failThenClose(request, response); };
    server.Post("/fault/500-then-close", failThenCloseUnread).Put("/fault/500-then-close", failThenCloseUnread);

    auto gzipBomb = [](const httplib::Request&, httplib::Response& response) {
      static const std::string body = gzipOfZeros(400000);
      response.set_header("Content-Encoding", "gzip");
      response.set_content(body, "application/octet-stream");
    };
    auto endlessBody = [](const httplib::Request&, httplib::Response& response) {
      response.set_chunked_content_provider("application/octet-stream", [](std::size_t, httplib::DataSink& sink) {
        static const std::string chunk(64 << 10, 'e');
        return sink.write(chunk.data(), chunk.size());
      });
    };
    auto hugeField = [](const httplib::Request&, httplib::Response& response) {
      response.set_header("X-Huge", std::string(1 << 20, 'h'));
      response.set_content("unread", "text/plain");
    };
    auto manyFields = [](const httplib::Request&, httplib::Response& response) {
      for (int i = 0; i < 20; ++i) response.set_header("X-Large-" + std::to_string(i), std::string(64 << 10, 'l'));
      response.set_content("unread", "text/plain");
    };
    for (const auto& route :
         std::vector<std::pair<std::string, httplib::Server::Handler>>{{"/fault/gzip-bomb", gzipBomb},
                                                                       {"/fault/endless-body", endlessBody},
                                                                       {"/fault/huge-field", hugeField},
                                                                       {"/fault/many-fields", manyFields}}) {
      // Named copies: clang cannot capture a structured binding in a lambda.
      const std::string& path = route.first;
      const httplib::Server::Handler handler = route.second;
      server.Get(path, handler);
      server.Post(path, [handler](const httplib::Request& request, httplib::Response& response,
                                  const httplib::ContentReader& reader) {
        readBody(request, reader, [](std::size_t) { return true; });
        handler(request, response);
      });
    }

    auto changeMidUpload = [this](const httplib::Request& request, httplib::Response& response,
                                  const httplib::ContentReader& reader) {
      std::function<void()> change;
      {
        std::lock_guard guard(lock_);
        change = change_;
      }
      std::size_t read = 0;
      const bool whole = readBody(request, reader, [&](std::size_t count) {
        const bool before = read < kChangeAfterBytes;
        read += count;
        if (before && read >= kChangeAfterBytes && change) change();
        return true;
      });
      response.status = whole ? 200 : 400;
      response.set_content((whole ? "received " : "incomplete after ") + std::to_string(read), "text/plain");
    };
    server.Post("/fault/change-mid-upload", changeMidUpload).Put("/fault/change-mid-upload", changeMidUpload);
  }

 private:
  std::mutex lock_;  // guards change_
  std::function<void()> change_;
};

// ---- Runs of the worker ---------------------------------------------------------------------------

// A well-ended run: lines that decode, one result line and last, status 0, nothing on standard
// error.
void expectOneResultLine(const WorkerRun& run) {
  EXPECT_FALSE(run.process.timedOut);
  EXPECT_EQ(run.process.exitStatus, 0);
  EXPECT_EQ(run.process.standardError, "");
  EXPECT_EQ(run.undecodedLines, 0) << run.process.standardOutput.substr(0, 2000);
  EXPECT_EQ(run.resultLines, 1) << run.process.standardOutput.substr(0, 2000);
  EXPECT_TRUE(run.resultLast);
  EXPECT_TRUE(run.process.standardOutput.ends_with('\n'));
}

// Wrap a native call in a promise fulfilled with its reply as JSON: [error, status, body, the
// number of arguments].
constexpr std::string_view kReplyHelpers = R"(
function replyOf(start) {
  return new Promise(function (resolve) {
    start(function (error, status, body) {
      resolve(JSON.stringify([error, status, body, arguments.length]));
    });
  });
}
function request(url, method, body) {
  return replyOf(function (reply) { nativeHTTPRequest(url, method, {}, body, reply); });
}
function upload(url, path, options) {
  return replyOf(function (reply) { nativeUploadFile(url, '', {}, path, options, reply); });
}
)";

class WorkerFaults : public ::testing::Test {
 protected:
  // The test server's URL for `path` as a script's string literal.
  std::string url(std::string_view path) const { return jsonQuoted(server_.url(path)); }

  // A file run of `script` (after kReplyHelpers) on the file at `path`.
  static WorkerInput fileInput(std::string_view script, const fs::path& path) {
    std::error_code ignored;
    const auto size = fs::file_size(path, ignored);
    return {std::string(kReplyHelpers) + std::string(script), "", "",
            WorkerFileInfo{path.string(), path.filename().string(), "application/octet-stream",
                           static_cast<std::int64_t>(ignored ? 0 : size), "file", std::nullopt}};
  }

  // A screenshot run of `script` (after kReplyHelpers), whose uploadFile gets the temporary file.
  static WorkerInput screenshotInput(std::string_view script, std::string imageBase64 = "iVBORw0KGgo=") {
    return {std::string(kReplyHelpers) + std::string(script), std::move(imageBase64), "shot.png", std::nullopt};
  }

  // Runs the worker with this test's own temporary directory.
  WorkerRun run(const WorkerInput& input, std::optional<std::size_t> closeOutputAfter = std::nullopt) const {
    return testing::readWorkerRun(testing::runProcess(TESSARY_WORKER_BINARY, {}, encodeWorkerInput(input), 30s,
                                                      {"TMPDIR=" + temporary_.path().string()}, {}, closeOutputAfter));
  }

  testing::ScratchDirectory temporary_;  // the worker's TMPDIR, for its temporary screenshot files alone
  testing::ScratchDirectory files_;      // the files that the scripts upload
  FaultRoutes faults_;
  testing::UploadRoutes uploads_;
  TestServer server_{[this](httplib::Server& server, TestServer& self) {
    faults_.add(server, self);
    uploads_.adder()(server, self);
  }};
};

// ---- The tests ------------------------------------------------------------------------------------

TEST_F(WorkerFaults, AConnectionResetInMidUploadOrMidReplyReachesTheCallbackAsAnError) {
  const fs::path small = files_.writeFile("small.bin", randomBytes(20000, 1));
  const fs::path large = files_.writeFile("large.bin", randomBytes(4 << 20, 2));
  const std::string midReply(kResetReplySent, 'r');
  struct ResetCase {
    std::string name;
    std::string call;  // a script expression giving the reply's promise; `file` is the file record
    fs::path file;
    std::int64_t status;
    std::string body;  // what had arrived before the reset
  };
  const std::vector<ResetCase> cases = {
      {"a request, mid-reply", "request(" + url("/fault/reset-mid-reply") + ", 'GET', null)", small, 200, midReply},
      {"an upload, mid-reply", "upload(" + url("/fault/reset-mid-reply") + ", file.path, {})", small, 200, midReply},
      {"a multipart upload, mid-upload", "upload(" + url("/fault/reset-mid-upload?bytes=200000") + ", file.path, {})",
       large, 0, ""},
      {"a raw upload, mid-upload",
       "upload(" + url("/fault/reset-mid-upload?bytes=200000") + ", file.path, {multipart: false})", large, 0, ""},
      {"a request with a large body, mid-body",
       "request(" + url("/fault/reset-mid-upload?bytes=200000") + ", 'POST', 'x'.repeat(4 << 20))", small, 0, ""},
  };
  for (const ResetCase& testCase : cases) {
    SCOPED_TRACE(testCase.name);
    const WorkerRun run =
        this->run(fileInput("function uploadFile(file) { return " + testCase.call + "; }", testCase.file));
    expectOneResultLine(run);
    const std::optional<CallbackReply> reply = run.reply();
    ASSERT_TRUE(reply.has_value()) << run.process.standardOutput.substr(0, 2000);
    ASSERT_TRUE(reply->error.has_value());
    // Sending or receiving, as the reset happens to meet the transfer.
    EXPECT_TRUE(reply->error->starts_with("The connection to the server 127.0.0.1:" + std::to_string(server_.port()) +
                                          " failed while the ") &&
                reply->error->ends_with("Connection reset by peer."))
        << *reply->error;
    EXPECT_EQ(reply->status, testCase.status);
    EXPECT_EQ(reply->body, testCase.body);
    EXPECT_EQ(reply->argumentCount, 4);
  }
}

TEST_F(WorkerFaults, A500FollowedByACloseIsAnAnswerAndTheNextRequestsStillGoThrough) {
  // Each request starts as soon as the one before has replied, so that it may meet the closed
  // connection while the shared session still holds it.
  const std::string script = replaceAll(replaceAll(R"(
function uploadFile(file) {
  var steps = [
    function () { return request(FAIL, 'GET', null); },
    function () { return request(ECHO, 'POST', 'after the close'); },
    function () { return request(FAIL, 'GET', null); },
    function () { return request(ECHO, 'PUT', 'again'); },
    function () { return request(FAIL, 'POST', 'a body the server never reads'); },
    function () { return request(ECHO, 'GET', null); },
  ];
  var chain = Promise.resolve();
  steps.forEach(function (step) {
    chain = chain.then(step).then(function (reply) {
      var parsed = JSON.parse(reply);
      if (parsed[1] === 200) parsed[2] = JSON.parse(parsed[2]).method + ' ' + JSON.parse(parsed[2]).body;
      console.log(JSON.stringify(parsed));
    });
  });
  return chain.then(function () { return 'https://example.test/done'; });
}
)",
                                                   "FAIL", url("/fault/500-then-close")),
                                        "ECHO", url("/echo"));
  const WorkerRun run = this->run(fileInput(script, files_.writeFile("unused.bin", "x")));
  expectOneResultLine(run);
  ASSERT_TRUE(run.result.has_value());
  EXPECT_EQ(run.result->url, "https://example.test/done") << run.result->errorMessage.value_or("");
  const std::string failed = R"([null,500,"Server failed.",4])";
  EXPECT_EQ(run.result->logs,
            (std::vector<std::string>{failed, R"([null,200,"POST after the close",4])", failed,
                                      R"([null,200,"PUT again",4])", failed, R"([null,200,"GET ",4])"}));
}

// An upload that the server answers before it has read the body, and then closes: libcurl stops
// sending at the early answer, unless the reset that the unread body causes reaches it first.
TEST_F(WorkerFaults, A500FollowedByACloseInMidUploadIsAnAnswerOrAnError) {
  const fs::path large = files_.writeFile("large.bin", randomBytes(8 << 20, 3));
  for (const std::string options : {"{}", "{multipart: false}"}) {
    SCOPED_TRACE(options);
    const WorkerRun run = this->run(fileInput("function uploadFile(file) { return upload(" +
                                                  url("/fault/500-then-close") + ", file.path, " + options + "); }",
                                              large));
    expectOneResultLine(run);
    const std::optional<CallbackReply> reply = run.reply();
    ASSERT_TRUE(reply.has_value()) << run.process.standardOutput.substr(0, 2000);
    if (reply->error) {
      EXPECT_TRUE(reply->error->ends_with("Connection reset by peer.")) << *reply->error;
    } else {
      EXPECT_EQ(reply->status, 500);
      EXPECT_EQ(reply->body, kServerFailedBody);
    }
  }
}

// The route changes the file once the upload is under way (64 KiB read of 16 MiB, with at most a few
// MiB in buffers), so the change meets the upload's reading of the file in its middle.
TEST_F(WorkerFaults, AFileChangedInMidUploadGivesAClearReply) {
  constexpr std::size_t kFileSize = 16 << 20;
  const std::string content = randomBytes(kFileSize, 4);
  const std::string received = "received " + std::to_string(kFileSize);
  enum class Change { deleted, truncated, grown };
  struct ChangeCase {
    std::string name;
    Change change;
    bool multipart;
    // The reply: an error that starts so, or else none; the status; the body.
    std::optional<std::string> errorStart;
    std::int64_t status;
    std::string body;
  };
  const fs::path path = files_.path() / "changing.bin";
  const std::string grew =
      "The file changed while it was being uploaded: expected " + std::to_string(kFileSize) + " bytes, found more.";
  const std::string shrankStart = "The file changed while it was being uploaded: ended after ";
  const std::vector<ChangeCase> cases = {
      // The upload holds the file open: the removed file is sent whole.
      {"deleted, raw", Change::deleted, false, std::nullopt, 200, received},
      {"deleted, multipart", Change::deleted, true, std::nullopt, 200, received},
      // Never a whole body that is not the file: the upload fails, saying how.
      {"truncated, raw", Change::truncated, false, shrankStart, 0, ""},
      {"truncated, multipart", Change::truncated, true, shrankStart, 0, ""},
      {"grown, raw", Change::grown, false, grew, 0, ""},
      {"grown, multipart", Change::grown, true, grew, 0, ""},
  };
  for (const ChangeCase& testCase : cases) {
    SCOPED_TRACE(testCase.name);
    files_.writeFile("changing.bin", content);
    faults_.setChange([&path, change = testCase.change] {
      switch (change) {
        case Change::deleted:
          fs::remove(path);
          break;
        case Change::truncated:
          fs::resize_file(path, 1 << 20);
          break;
        case Change::grown:
          std::ofstream(path, std::ios::binary | std::ios::app) << std::string(1 << 20, 'g');
          break;
      }
    });
    const WorkerRun run =
        this->run(fileInput("function uploadFile(file) { return upload(" + url("/fault/change-mid-upload") +
                                ", file.path, {multipart: " + (testCase.multipart ? "true" : "false") + "}); }",
                            path));
    expectOneResultLine(run);
    const std::optional<CallbackReply> reply = run.reply();
    ASSERT_TRUE(reply.has_value()) << run.process.standardOutput.substr(0, 2000);
    if (testCase.errorStart) {
      ASSERT_TRUE(reply->error.has_value());
      EXPECT_TRUE(reply->error->starts_with(*testCase.errorStart)) << *reply->error;
    } else {
      EXPECT_FALSE(reply->error.has_value()) << *reply->error;
    }
    EXPECT_EQ(reply->status, testCase.status);
    EXPECT_EQ(reply->body, testCase.body);
  }
}

// A path that is not a regular file is refused before anything is sent, in both modes: a FIFO would
// otherwise block whatever opened it, a directory cannot be read as a body.
TEST_F(WorkerFaults, APathThatIsNotARegularFileIsRefusedBeforeAnythingIsSent) {
  const fs::path fifo = files_.path() / "fifo";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  const fs::path directory = files_.path() / "folder";
  fs::create_directory(directory);
  const std::string prefix = "Can't read the file to upload: ";
  const std::vector<std::pair<fs::path, std::string>> paths = {
      {fifo, prefix + fifo.string() + ": it is not a regular file"},
      {directory, prefix + directory.string() + ": it is a directory"},
  };
  for (const auto& [path, error] : paths) {
    for (const std::string options : {"{}", "{multipart: false}"}) {
      SCOPED_TRACE(path.string() + " " + options);
      const WorkerRun run = this->run(fileInput(
          "function uploadFile(file) { return upload(" + url("/upload") + ", file.path, " + options + "); }", path));
      expectOneResultLine(run);
      const std::optional<CallbackReply> reply = run.reply();
      ASSERT_TRUE(reply.has_value()) << run.process.standardOutput.substr(0, 2000);
      EXPECT_EQ(reply->error, error);
      EXPECT_EQ(reply->status, 0);
      EXPECT_EQ(reply->body, "");
    }
  }
  EXPECT_TRUE(server_.requests().empty()) << "nothing may be sent";
}

// A file whose attributes say 0 bytes but whose reads give more (as files under /proc do) is not
// sent as a document cut short and answered as a success.
TEST_F(WorkerFaults, AFileLongerThanItsMeasuredSizeFailsTheUpload) {
  for (const std::string options : {"{}", "{multipart: false}"}) {
    SCOPED_TRACE(options);
    const WorkerRun run = this->run(fileInput(
        "function uploadFile(file) { return upload(" + url("/upload") + ", '/proc/version', " + options + "); }",
        files_.writeFile("unused.bin", "x")));
    expectOneResultLine(run);
    const std::optional<CallbackReply> reply = run.reply();
    ASSERT_TRUE(reply.has_value()) << run.process.standardOutput.substr(0, 2000);
    EXPECT_EQ(reply->error, "The file changed while it was being uploaded: expected 0 bytes, found more.");
    EXPECT_EQ(reply->status, 0);
  }
  EXPECT_TRUE(uploads_.uploads().empty() || !uploads_.uploads().back().complete) << "a whole body was received";

  // An empty file that stays empty goes out as an empty body.
  const WorkerRun empty = this->run(
      fileInput("function uploadFile(file) { return upload(" + url("/upload") + ", file.path, {multipart: false}); }",
                files_.writeFile("empty.bin", "")));
  expectOneResultLine(empty);
  const std::optional<CallbackReply> emptyReply = empty.reply();
  ASSERT_TRUE(emptyReply.has_value()) << empty.process.standardOutput.substr(0, 2000);
  EXPECT_FALSE(emptyReply->error.has_value()) << *emptyReply->error;
  EXPECT_EQ(emptyReply->status, 200);
}

// The worker cannot tell a host that has stopped listening; it goes on with the run, the upload
// included, and ends as usual.
TEST_F(WorkerFaults, AHostClosingStandardOutputEarlyLeavesStatusZero) {
  const fs::path slowFile = files_.writeFile("slow.bin", randomBytes(4 << 20, 5));
  struct ClosedCase {
    std::string name;
    WorkerInput input;
    std::size_t closeAfter;
  };
  const std::vector<ClosedCase> cases = {
      {"before the first line, a screenshot run",
       screenshotInput("function uploadFile(file) { return upload(" + url("/upload") + ", file.path, {}); }"), 0},
      // The first progress line comes at once; the rest and the result come while the server reads.
      {"after the first line, an upload that the server reads slowly",
       fileInput("function uploadFile(file) { return upload(" + url("/upload/slow?ms=4") + ", file.path, {}); }",
                 slowFile),
       1},
  };
  for (const ClosedCase& testCase : cases) {
    SCOPED_TRACE(testCase.name);
    const std::size_t uploadsBefore = uploads_.uploads().size();
    const WorkerRun run = this->run(testCase.input, testCase.closeAfter);
    EXPECT_FALSE(run.process.timedOut);
    EXPECT_EQ(run.process.exitStatus, 0);
    EXPECT_EQ(run.process.standardError, "");
    EXPECT_EQ(run.resultLines, 0) << "the result was written before the host stopped listening";
    EXPECT_EQ(run.undecodedLines, 0);
    EXPECT_EQ(run.fractions.empty(), testCase.closeAfter == 0);
    const auto uploads = uploads_.uploads();
    ASSERT_EQ(uploads.size(), uploadsBefore + 1);
    EXPECT_TRUE(uploads.back().complete);
    EXPECT_TRUE(fs::is_empty(temporary_.path())) << "the temporary screenshot file was left behind";
  }
}

TEST_F(WorkerFaults, AHundredRequestsAndTwentyUploadsAtOnceAllReply) {
  const std::string content = randomBytes(256 << 10, 6);
  const std::string script = R"(
function uploadFile(file) {
  return new Promise(function (resolve) {
    var left = 120;
    function done(line) {
      console.log(line);
      if (--left === 0) resolve('https://example.test/all');
    }
    for (var i = 0; i < 100; i++) (function (i) {
      nativeHTTPRequest(ECHO + '?request=' + i, 'GET', {}, null, function (error, status, body) {
        done('request ' + i + ' ' + error + ' ' + status + ' ' + (status === 200 ? JSON.parse(body).query : body));
      });
    })(i);
    for (var j = 0; j < 20; j++) (function (j) {
      nativeUploadFile(UPLOAD, '', {}, file.path, {fileName: 'copy' + j + '.bin'}, function (error, status, body) {
        done('upload ' + j + ' ' + error + ' ' + status + ' ' + body);
      });
    })(j);
  });
}
var ECHO = )" + url("/echo") +
                             ", UPLOAD = " + url("/upload") + ";";
  const WorkerRun run = this->run(fileInput(script, files_.writeFile("many.bin", content)));
  expectOneResultLine(run);
  ASSERT_TRUE(run.result.has_value());
  EXPECT_EQ(run.result->url, "https://example.test/all") << run.result->errorMessage.value_or("");
  std::vector<std::string> expected;
  for (int i = 0; i < 100; ++i) {
    expected.push_back("request " + std::to_string(i) + " null 200 request=" + std::to_string(i));
  }
  for (int j = 0; j < 20; ++j) {
    expected.push_back("upload " + std::to_string(j) + " null 200 https://files.example.test/copy" + std::to_string(j) +
                       ".bin");
  }
  std::vector<std::string> logs = run.result->logs;
  std::sort(logs.begin(), logs.end());
  std::sort(expected.begin(), expected.end());
  std::vector<std::string> unexpected, missing;
  std::set_difference(logs.begin(), logs.end(), expected.begin(), expected.end(), std::back_inserter(unexpected));
  std::set_difference(expected.begin(), expected.end(), logs.begin(), logs.end(), std::back_inserter(missing));
  EXPECT_TRUE(unexpected.empty() && missing.empty())
      << "unexpected: " << ::testing::PrintToString(unexpected) << "\nmissing: " << ::testing::PrintToString(missing);
  const auto uploads = uploads_.uploads();
  ASSERT_EQ(uploads.size(), 20u);
  for (const auto& received : uploads) {
    ASSERT_EQ(received.parts.size(), 1u);
    EXPECT_TRUE(received.complete && received.parts[0].content == content) << received.parts[0].fileName;
  }
}

// Lines logged on the main thread, then in a reply on a networking thread; the long line holds
// every kind of character that the JSON writer escapes or encodes.
TEST_F(WorkerFaults, TenThousandConsoleLinesAndATenMegabyteLineReachTheResultWholeAndInOrder) {
  const std::string unitScript =
      R"('quote " backslash \\ tab \t newline \n return \r control \u0001 caf\u00e9 snowman \u2603 face \ud83d\ude00 | ')";
  const std::string unit =
      "quote \" backslash \\ tab \t newline \n return \r control \x01 caf\xC3\xA9 snowman \xE2\x98\x83 face "
      "\xF0\x9F\x98\x80 | ";
  const std::size_t repeats = ((10 << 20) + unit.size() - 1) / unit.size();
  const std::string script = R"(
function uploadFile(file) {
  for (var i = 0; i < 5000; i++) console.log('line ' + i);
  var long = UNIT.repeat(REPEATS);
  return new Promise(function (resolve) {
    nativeHTTPRequest(ECHO, 'GET', {}, null, function () {
      console.log(long);
      for (var i = 5000; i < 10000; i++) console.log('line', i);
      resolve('https://example.test/logged');
    });
  });
}
var UNIT = )" + unitScript +
                             ", REPEATS = " + std::to_string(repeats) + ", ECHO = " + url("/echo") + ";";
  const WorkerRun run = this->run(fileInput(script, files_.writeFile("unused.bin", "x")));
  expectOneResultLine(run);
  ASSERT_TRUE(run.result.has_value());
  EXPECT_EQ(run.result->url, "https://example.test/logged") << run.result->errorMessage.value_or("");
  const std::vector<std::string>& logs = run.result->logs;
  ASSERT_EQ(logs.size(), 10001u);
  std::string longLine;
  longLine.reserve(unit.size() * repeats);
  for (std::size_t i = 0; i < repeats; ++i) longLine += unit;
  for (std::size_t i = 0; i < logs.size(); ++i) {
    if (i == 5000) {
      EXPECT_EQ(logs[i].size(), longLine.size());
      EXPECT_TRUE(logs[i] == longLine) << "the long line differs from what was logged";
    } else {
      ASSERT_EQ(logs[i], "line " + std::to_string(i < 5000 ? i : i - 1));
    }
  }
}

// The input is read to its end and decoded whole, however large; checked through what the script
// receives. The memory that it takes is a matter for the benchmarks.
TEST_F(WorkerFaults, ATwoHundredMegabyteInputIsReadWhole) {
  constexpr std::size_t kImageSize = 200 << 20;
  constexpr std::string_view kAlphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string image(kImageSize, '\0');
  for (std::size_t i = 0; i < kImageSize; ++i) image[i] = kAlphabet[(i * 7 + i / 4093) % kAlphabet.size()];
  const std::string expected = "https://example.test/" + std::to_string(kImageSize) + "/" + image.substr(0, 16) + "/" +
                               image.substr(kImageSize / 2, 16) + "/" + image.substr(kImageSize - 16) + "/big.png";
  const WorkerInput input{"function uploadImage(image, name) { return 'https://example.test/' + image.length + '/' +"
                          " image.slice(0, 16) + '/' + image.substr(image.length / 2, 16) + '/' + image.slice(-16) +"
                          " '/' + name; }",
                          std::move(image), "big.png", std::nullopt};
  const WorkerRun run = this->run(input);
  expectOneResultLine(run);
  ASSERT_TRUE(run.result.has_value());
  EXPECT_EQ(run.result->url, expected) << run.result->errorMessage.value_or("");
}

// A reply is held in memory whole, so a server that sends more than the bound (an endless body, a
// small gzip body that inflates past it, a head of megabytes) gets an error, never the worker's
// memory. What had come of the reply is dropped: (the sentence, 0, "").
TEST_F(WorkerFaults, AnAnswerLargerThanTheBoundsIsAnErrorAndTheRunEnds) {
  const std::string tooLarge = "The server's answer is larger than 64 MiB, so it was not read.";
  const fs::path small = files_.writeFile("small.bin", randomBytes(20000, 7));
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"request(" + url("/fault/gzip-bomb") + ", 'GET', null)", tooLarge},
      {"request(" + url("/fault/endless-body") + ", 'GET', null)", tooLarge},
      {"upload(" + url("/fault/gzip-bomb") + ", file.path, {})", tooLarge},
      {"upload(" + url("/fault/endless-body") + ", file.path, {multipart: false})", tooLarge},
      {"request(" + url("/fault/huge-field") + ", 'GET', null)",
       "A header field of the server's response is larger than 100 KiB, so the response was not read."},
      {"request(" + url("/fault/many-fields") + ", 'GET', null)",
       "The server's response headers are larger than 256 KiB, so they were not read."},
      {"upload(" + url("/fault/many-fields") + ", file.path, {})",
       "The server's response headers are larger than 256 KiB, so they were not read."},
  };
  for (const auto& [call, error] : cases) {
    SCOPED_TRACE(call);
    const WorkerRun run = this->run(fileInput("function uploadFile(file) { return " + call + "; }", small));
    expectOneResultLine(run);
    const std::optional<CallbackReply> reply = run.reply();
    ASSERT_TRUE(reply.has_value()) << run.process.standardOutput.substr(0, 2000);
    EXPECT_EQ(reply->error, error);
    EXPECT_EQ(reply->status, 0);
    EXPECT_EQ(reply->body.size(), 0u);
  }
}

// A redirect to another origin (another host here, and another port) does not carry the script's
// credentials there, whatever the redirect's kind: no field that the trace hides as one, named as
// the script wrote it. Other fields go along, a 307 sends the body again, and the trace's redirect
// names what was left behind. A redirect within the origin keeps every field.
TEST_F(WorkerFaults, CredentialsAreNotCarriedAcrossARedirectToAnotherOrigin) {
  TestServer otherHost({}, "127.0.0.2");
  TestServer otherPort;
  const std::string otherEcho = otherHost.url("/echo");
  const std::string schemeRelative = otherEcho.substr(std::string_view("http:").size());
  const std::vector<std::string> credentials = {"Authorization", "Cookie", "Proxy-Authorization", "X-API-Key",
                                                "x-auth-token"};
  struct Case {
    std::string name;
    std::string redirect;
    bool sameOrigin;
  };
  const std::vector<Case> cases = {
      {"302", "/redirect/302?to=" + otherEcho, false},
      {"302, scheme-relative", "/redirect/302?to=" + schemeRelative, false},
      {"307", "/redirect/307?to=" + otherEcho, false},
      {"307, another port", "/redirect/307?to=" + otherPort.url("/echo"), false},
      {"307, the same origin", "/redirect/307?to=/echo", true},
  };
  for (const auto& [name, redirect, sameOrigin] : cases) {
    SCOPED_TRACE(name);
    const std::string script = R"(
function uploadFile(file) {
  return replyOf(function (reply) {
    nativeHTTPRequest()" + url(redirect) +
                               R"(, 'PUT', {'Authorization': 'Bearer secret', 'Cookie': 'session=secret',
      'Proxy-Authorization': 'Basic c2VjcmV0', 'X-API-Key': 'secret', 'x-auth-token': 'secret',
      'X-Note': 'kept'}, 'the body', reply);
  });
})";
    WorkerInput input = fileInput(script, files_.writeFile("unused.bin", "x"));
    input.trace = true;
    const WorkerRun run = this->run(input);
    expectOneResultLine(run);
    const std::optional<CallbackReply> reply = run.reply();
    ASSERT_TRUE(reply.has_value()) << run.process.standardOutput.substr(0, 2000);
    EXPECT_FALSE(reply->error.has_value()) << *reply->error;
    EXPECT_EQ(reply->status, 200);
    const std::optional<testing::EchoedRequest> echoed = testing::parseEcho(reply->body);
    ASSERT_TRUE(echoed.has_value()) << reply->body;
    for (const std::string& field : credentials) {
      EXPECT_EQ(echoed->header(field).has_value(), sameOrigin) << field;
    }
    EXPECT_EQ(echoed->header("X-Note"), "kept");
    EXPECT_EQ(echoed->method, "PUT");
    EXPECT_EQ(echoed->body, "the body");
    const auto redirectEvent = std::find_if(run.traces.begin(), run.traces.end(),
                                            [](const TraceEvent& event) { return event.event == "redirect"; });
    ASSERT_NE(redirectEvent, run.traces.end()) << run.process.standardOutput.substr(0, 2000);
    EXPECT_EQ(redirectEvent->droppedHeaders,
              sameOrigin ? std::nullopt : std::optional<std::vector<std::string>>(credentials));
  }
}

// The screenshot file goes to TMPDIR only when that is an absolute path: a relative one would hand
// the script a relative path, an empty one used to fail the run. TMP is never read.
TEST_F(WorkerFaults, TheTemporaryDirectoryIsAnAbsoluteTmpdirOrElseSlashTmp) {
  const WorkerInput input =
      screenshotInput("function uploadFile(file) { console.log(file.path); return 'https://example.test/'; }");
  const std::vector<std::pair<std::vector<std::string>, fs::path>> cases = {
      {{"TMPDIR=" + temporary_.path().string()}, temporary_.path()},
      {{"TMPDIR="}, "/tmp"},
      {{"TMPDIR=relative/dir"}, "/tmp"},
      {{"TMP=" + temporary_.path().string()}, "/tmp"},
  };
  for (const auto& [environment, directory] : cases) {
    SCOPED_TRACE(environment[0]);
    const WorkerRun run = testing::readWorkerRun(
        testing::runProcess(TESSARY_WORKER_BINARY, {}, encodeWorkerInput(input), 30s, environment));
    expectOneResultLine(run);
    ASSERT_TRUE(run.result.has_value());
    ASSERT_EQ(run.result->logs.size(), 1u) << run.process.standardOutput;
    const fs::path path = run.result->logs[0];
    EXPECT_EQ(path.parent_path(), directory);
    EXPECT_TRUE(path.filename().string().starts_with("tessary-upload-")) << path;
    EXPECT_FALSE(fs::exists(path));
  }
}

// Vertical tab, DEL and the other controls but tab are not allowed in a field value, as CR, LF and
// NUL are not, nor a name that is not a token: both natives refuse them before anything is sent,
// with one sentence.
TEST_F(WorkerFaults, HeaderValuesWithControlCharactersAreRefusedBeforeAnythingIsSent) {
  const std::string script = R"(
function uploadFile(file) {
  return Promise.all([
    replyOf(function (reply) { nativeHTTPRequest(ECHO, 'GET', {'X-Vt': 'a\u000bb'}, null, reply); }),
    replyOf(function (reply) { nativeHTTPRequest(ECHO, 'GET', {'X-Del': 'a\u007f'}, null, reply); }),
    replyOf(function (reply) { nativeUploadFile(UPLOAD, '', {'X-Vt': 'a\u000bb'}, file.path, {}, reply); }),
    replyOf(function (reply) { nativeUploadFile(UPLOAD, '', {'X-Ff': 'a\u000cb'}, file.path, {multipart: false}, reply); }),
    replyOf(function (reply) { nativeHTTPRequest(ECHO, 'GET', {'X Space': 'v'}, null, reply); }),
    replyOf(function (reply) { nativeUploadFile(UPLOAD, '', {'X:Colon': 'v'}, file.path, {}, reply); }),
  ]).then(function (replies) { replies.forEach(function (reply) { console.log(reply); }); return 'https://example.test/'; });
}
var ECHO = )" + url("/echo") +
                             ", UPLOAD = " + url("/upload") + ";";
  const WorkerRun run = this->run(fileInput(script, files_.writeFile("small.bin", "x")));
  expectOneResultLine(run);
  ASSERT_TRUE(run.result.has_value());
  EXPECT_EQ(run.result->logs,
            (std::vector<std::string>{
                R"(["Invalid header field: X-Vt",0,"",3])", R"(["Invalid header field: X-Del",0,"",3])",
                R"(["Invalid header field: X-Vt",0,"",3])", R"(["Invalid header field: X-Ff",0,"",3])",
                R"(["Invalid header field: X Space",0,"",3])", R"(["Invalid header field: X:Colon",0,"",3])"}))
      << run.process.standardOutput;
  EXPECT_TRUE(server_.requests().empty()) << "nothing may be sent";
}

TEST_F(WorkerFaults, AFailedScreenshotRunLeavesNoTemporaryFile) {
  const std::string reset = url("/fault/reset-mid-upload?bytes=1");
  const std::string logPath = "console.log(file.path); ";
  struct FailedCase {
    std::string name;
    WorkerInput input;
    WorkerOutput expected;  // without the logged path of the temporary file
    bool fileWritten = true;
    bool errorMessageIsAStart = false;
  };
  const std::vector<FailedCase> cases = {
      {"an upload reset in its middle, its error thrown",
       screenshotInput("function uploadFile(file) { " + logPath + "return upload(" + reset +
                       ", file.path, {}).then(function (reply) { throw new Error(JSON.parse(reply)[0]); }); }"),
       {std::nullopt, "runtimeError", "Error: The connection to the server 127.0.0.1:", {}},
       true,
       true},
      {"a 500 answer, rejected",
       screenshotInput("function uploadFile(file) { " + logPath + "return upload(" + url("/fault/500-then-close") +
                       ", file.path, {}).then(function (reply) { return Promise.reject('The server answered ' +"
                       " JSON.parse(reply)[1] + '.'); }); }"),
       {std::nullopt, "runtimeError", "The server answered 500.", {}}},
      {"a reset whose reply settles nothing",
       screenshotInput("function uploadFile(file) { " + logPath + "return new Promise(function () { nativeUploadFile(" +
                       reset + ", '', {}, file.path, {}, function () {}); }); }"),
       {std::nullopt, "runtimeError", "The upload script finished without producing a result.", {}}},
      {"an uploaded file answered with no URL",
       screenshotInput("function uploadFile(file) { " + logPath + "return upload(" + url("/upload") +
                       ", file.path, {}).then(function () { return ' '; }); }"),
       {std::nullopt, "invalidReturnValue", std::nullopt, {}}},
      {"a screenshot that is not base64",
       screenshotInput("function uploadFile(file) { " + logPath + "return 'https://example.test/never'; }",
                       "iVBORw0KGgo"),
       {std::nullopt, "runtimeError", "The screenshot couldn't be prepared for upload.", {}},
       false},
  };
  for (const FailedCase& testCase : cases) {
    SCOPED_TRACE(testCase.name);
    const WorkerRun run = this->run(testCase.input);
    expectOneResultLine(run);
    ASSERT_TRUE(run.result.has_value());
    WorkerOutput output = *run.result;
    if (testCase.fileWritten) {
      // The script was handed the path of a file in the temporary directory.
      ASSERT_EQ(output.logs.size(), 1u) << run.process.standardOutput;
      const fs::path path = output.logs[0];
      EXPECT_EQ(path.parent_path(), temporary_.path());
      EXPECT_TRUE(path.filename().string().starts_with("tessary-upload-")) << path;
      output.logs.clear();
    }
    if (testCase.errorMessageIsAStart && output.errorMessage &&
        output.errorMessage->starts_with(*testCase.expected.errorMessage)) {
      output.errorMessage = testCase.expected.errorMessage;
    }
    EXPECT_EQ(output, testCase.expected) << run.process.standardOutput;
    EXPECT_TRUE(fs::is_empty(temporary_.path())) << "a file was left in the temporary directory";
  }
}

}  // namespace
}  // namespace tessary
