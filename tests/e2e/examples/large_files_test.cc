// Large files through the shipped destinations, with tessary-upload and the real worker: s3.js's
// multipart upload against s3rver (behind the fixture that checks every signature and what s3rver
// leaves unchecked of a multipart upload), tus.js against @tus/server, an interrupted tus upload
// resumed from the state tessary-upload keeps, and both behind nginx refusing bodies over 100 MB.

#include <gtest/gtest.h>
#include <httplib.h>
#include <signal.h>
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <regex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "nginx_process.h"
#include "s3_server_process.h"
#include "support/resetting_proxy.h"
#include "support/test_files.h"
#include "support/test_server.h"
#include "support/worker_process.h"
#include "tus_server_process.h"

#if !defined(TESSARY_UPLOAD_COMMAND) || !defined(TESSARY_EXAMPLES_DIR) || !defined(TESSARY_NODE) || \
    !defined(TESSARY_NGINX)
#error "TESSARY_UPLOAD_COMMAND, TESSARY_EXAMPLES_DIR, TESSARY_NODE and TESSARY_NGINX must be defined"
#endif

namespace tessary::testing {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Sends files through the upload command, up to 256 MiB in full and one sparse file of 60 GiB in
// part, and compares what the server holds with the file byte for byte, or checks how a run fails.
// upload and runJson build the command's arguments and read back the worker's JSON lines. The two
// fixtures each start a real server and answer questions about its requests; the tests that need
// unusual answers use a TestServer with routes of their own. Tests of interrupted uploads give
// their runs the same state directory, where the second run finds what it needs to resume.
const fs::path kExamples = TESSARY_EXAMPLES_DIR;
const fs::path kShipped = TESSARY_SHIPPED_SCRIPTS_DIR;  // the scripts as the build joins them
const fs::path kServers = kExamples / "destinations-test";
// 1,048,576 bytes, the number that appears as received= for a full 1 MiB chunk in the expected
// request lists.
constexpr std::uint64_t kMebibyte = 1 << 20;

using Settings = std::vector<std::pair<std::string, std::string>>;

// `size` bytes in which every 8-byte word differs from its neighbours, so that a part stored in
// the wrong place shows; quick to write, as a large file must be.
fs::path writePatternedFile(const fs::path& path, std::uint64_t size) {
  // Writes blocks of 1 MiB and cuts the last one: 27 MiB and 12,345 bytes take 28 rounds, the last
  // of which writes 12,345 bytes. A size of zero leaves an empty file. The stream is closed when
  // the function returns, so the caller can use the file at once.
  std::ofstream out(path, std::ios::binary);
  std::vector<std::uint64_t> block(kMebibyte / 8);
  std::uint64_t word = 0;
  for (std::uint64_t written = 0; written < size; written += kMebibyte) {
    for (std::uint64_t& value : block) {
      // The counter runs on across the blocks. Multiplying by an odd number and folding in the
      // shifted upper bits can each be undone in 64 bits, so two different counters never give the
      // same word, and no two blocks of a file are alike.
      std::uint64_t mixed = (++word) * 0x9E3779B97F4A7C15ull;
      value = mixed ^ (mixed >> 31);
    }
    out.write(reinterpret_cast<const char*>(block.data()),
              static_cast<std::streamsize>(std::min<std::uint64_t>(kMebibyte, size - written)));
  }
  return path;
}

// Whether the file at `path` holds exactly `bytes`.
bool holds(const fs::path& path, std::string_view bytes) {
  std::error_code error;
  // file_size reports a missing file through error and not by an exception, and the answer is then
  // false. With the sizes known to be equal, the loop below does not ask for more than the file
  // has.
  if (fs::file_size(path, error) != bytes.size() || error) return false;
  std::ifstream in(path, std::ios::binary);
  // Reads 1 MiB at a time, so that comparing a 256 MiB file does not take a second copy of it in
  // memory.
  std::string block(kMebibyte, '\0');
  for (std::size_t at = 0; at < bytes.size(); at += block.size()) {
    const std::size_t size = std::min<std::size_t>(block.size(), bytes.size() - at);
    in.read(block.data(), static_cast<std::streamsize>(size));
    if (std::string_view(block.data(), size) != bytes.substr(at, size)) return false;
  }
  return true;
}

// Only b is read into memory whole. a is compared block by block, and a missing a counts as
// different.
bool sameFiles(const fs::path& a, const fs::path& b) { return holds(a, readFile(b)); }

// tessary-upload --json with `arguments` after it: the worker's lines, read.
WorkerRun runJson(std::vector<std::string> arguments, const std::vector<std::string>& environment = {},
                  const std::function<void(int processId)>& started = {}) {
  // --json is put in front, so it stands before the script and the file whatever the caller
  // passes. started, when given, receives the id of the running process, which is how the tests
  // come to interrupt it.
  arguments.insert(arguments.begin(), "--json");
  return readWorkerRun(runProcess(TESSARY_UPLOAD_COMMAND, arguments, "", 60s, environment, started));
}

// The script with the settings, as a person runs it.
WorkerRun upload(const std::string& script, const Settings& settings, const fs::path& file,
                 const std::vector<std::string>& environment = {},
                 const std::function<void(int processId)>& started = {}) {
  // Each setting becomes --set NAME=VALUE in the order given, followed by the script's path and
  // the file. Tests that need another option, such as -v, build the list themselves and call
  // runJson.
  std::vector<std::string> arguments;
  for (const auto& [name, value] : settings) {
    arguments.push_back("--set");
    arguments.push_back(name + "=" + value);
  }
  arguments.push_back((kShipped / script).string());
  arguments.push_back(file.string());
  return runJson(std::move(arguments), environment, started);
}

// The progress of a run that succeeded: rising, and 1 at its end.
void expectProgressRisesToOne(const WorkerRun& run) {
  // A fatal check ends only this helper, not the test that called it. Equal neighbours are allowed
  // but no step back, so a part or chunk that is sent again must not lower the progress.
  ASSERT_FALSE(run.fractions.empty());
  for (std::size_t i = 1; i < run.fractions.size(); ++i) {
    EXPECT_GE(run.fractions[i], run.fractions[i - 1]) << "line " << i;
  }
  EXPECT_EQ(run.fractions.back(), 1.0);
}

// For a run without a URL the text in parentheses carries the worker's output. It matches none of
// the URL patterns in the tests, so the caller's check fails and shows what the worker said.
std::string urlOf(const WorkerRun& run) {
  return run.result && run.result->url ? *run.result->url : "(no URL: " + run.process.standardOutput + ")";
}

// ---- s3.js multipart against s3rver ---------------------------------------------------------------

constexpr const char* kBucket = "shots";

// Gives each test an S3 server of its own, with its files in the test's scratch directory. The
// tests read signatureChecks to learn which requests came and in what order. A fatal failure in
// SetUp keeps the test body from running, so the bodies use server_ without checking it.
class S3MultipartTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(fs::exists(kServers / "node_modules" / "s3rver")) << "run scripts/setup";
    // The secret passed here has to equal secretAccessKey in settings(), or the signatures made by
    // the script would not match.
    server_ = std::make_unique<S3ServerProcess>(TESSARY_NODE, kServers, directory_.path() / "s3", kBucket, "S3RVER");
    ASSERT_GT(server_->port(), 0) << server_->log();
  }

  // The port is a parameter so that a test can send the script to a proxy and still read the
  // result from the server itself. extra is appended and replaces nothing, so it is for settings
  // that the list does not have yet.
  Settings settings(int port, const Settings& extra) const {
    Settings all = {{"endpoint", "http://127.0.0.1:" + std::to_string(port)},
                    {"region", "us-east-1"},
                    {"bucket", kBucket},
                    {"accessKeyId", "S3RVER"},
                    {"secretAccessKey", "S3RVER"}};
    all.insert(all.end(), extra.begin(), extra.end());
    return all;
  }

  // The keys of the uploads started and neither completed nor aborted.
  std::string unfinishedUploads() const {
    // The result has a space after each key and is empty when no upload is pending. A request that
    // fails gives a text of its own, so it cannot pass for an empty list.
    httplib::Result listed = server_->get("/shots?uploads");
    if (!listed) return "(no answer)";
    std::string keys;
    static const std::regex kKey("<Key>([^<]*)</Key>");
    for (auto match = std::sregex_iterator(listed->body.begin(), listed->body.end(), kKey);
         match != std::sregex_iterator(); ++match) {
      keys += (*match)[1].str() + " ";
    }
    return keys;
  }

  int mostPartsInFlight() const {
    // A request without an answer counts as 0, which fails the tests' lower bound of 2.
    httplib::Result most = server_->get("/__parts-in-flight");
    return most ? std::stoi(most->body) : 0;
  }

  // Declared before server_ and so destroyed after it: the server is gone before the directory
  // that holds its files.
  ScratchDirectory directory_;
  std::unique_ptr<S3ServerProcess> server_;
};

TEST_F(S3MultipartTest, SendsThePartsSideBySideAndStoresTheFileByteForByte) {
  // Six parts, the last shorter, three at once.
  const fs::path file = writePatternedFile(directory_.path() / "large.bin", 27 * kMebibyte + 12345);
  // Five parts of 5 MiB take 25 MiB and leave 2 MiB and 12,345 bytes for the sixth. S3 takes a
  // part below 5 MiB only as the last one.
  const WorkerRun run = upload(
      "s3.js", settings(server_->port(), {{"multipartThreshold", "5MiB"}, {"partSize", "5MiB"}, {"concurrency", "3"}}),
      file);
  ASSERT_EQ(run.process.exitStatus, 0) << run.process.standardOutput;
  const std::string start = "http://127.0.0.1:" + std::to_string(server_->port()) + "/shots/";
  const std::string url = urlOf(run);
  // The object's name is sixteen hex digits and the file's extension, not the file's own name, so
  // the path to fetch it has to be cut out of the answered URL.
  ASSERT_TRUE(std::regex_match(url, std::regex(start + "[0-9a-f]{16}\\.bin"))) << url;
  httplib::Result stored = server_->get(url.substr(url.find("/shots/")));
  ASSERT_TRUE(stored);
  EXPECT_EQ(stored->status, 200);
  EXPECT_TRUE(holds(file, stored->body)) << "the stored object differs from the file";

  const std::vector<std::string> checks = server_->signatureChecks();
  // One request starts the upload, six carry the parts and one completes it. The first and last
  // entries are checked by position.
  ASSERT_EQ(checks.size(), 8u);
  EXPECT_TRUE(std::regex_match(checks.front(), std::regex("ok POST /shots/[0-9a-f]{16}\\.bin\\?uploads=")))
      << checks.front();
  for (std::size_t part = 1; part <= 6; ++part) {
    // Parts sent side by side may arrive in any order, so each number is counted and not looked up
    // at a fixed position. The &uploadId= behind the number makes sure that it matches as a whole.
    EXPECT_EQ(std::count_if(checks.begin(), checks.end(),
                            [&](const std::string& check) {
                              return check.starts_with("ok PUT ") &&
                                     contains(check, "?partNumber=" + std::to_string(part) + "&uploadId=");
                            }),
              1)
        << "part " << part;
  }
  EXPECT_TRUE(std::regex_match(checks.back(), std::regex("ok POST /shots/[0-9a-f]{16}\\.bin\\?uploadId=[0-9a-f]+")))
      << checks.back();
  // Two parts must have overlapped. Whether a third joins them at the same moment depends on
  // timing, so 3 is only the upper limit, as set by concurrency.
  EXPECT_GE(mostPartsInFlight(), 2) << "the parts went one after the other";
  EXPECT_LE(mostPartsInFlight(), 3);
  EXPECT_EQ(unfinishedUploads(), "");
  expectProgressRisesToOne(run);
}

TEST_F(S3MultipartTest, AFailingPartAbortsTheUploadSoThatNoneIsLeft) {
  // Sent before the run, so that the server already knows which part to refuse. 26 MiB in parts of
  // 5 MiB make six, so the third is neither the first nor the last.
  httplib::Client(("http://127.0.0.1:" + std::to_string(server_->port())).c_str()).Post("/__fail-part?number=3");
  const fs::path file = writePatternedFile(directory_.path() / "large.bin", 26 * kMebibyte);
  const WorkerRun run = upload(
      "s3.js", settings(server_->port(), {{"multipartThreshold", "5MiB"}, {"partSize", "5MiB"}, {"concurrency", "2"}}),
      file);
  ASSERT_TRUE(run.result.has_value()) << run.process.standardOutput;
  EXPECT_EQ(run.process.exitStatus, 1);
  EXPECT_EQ(run.result->errorMessage.value_or(""),
            "S3 refused part 3 of the upload with status 500: InternalError: We encountered an internal error. "
            "Please try again.");
  const std::vector<std::string> checks = server_->signatureChecks();
  ASSERT_FALSE(checks.empty());
  // With two parts at a time, another one may still be on its way when part 3 fails. The abort
  // being the last request shows that no part reached the server after it.
  EXPECT_TRUE(std::regex_match(checks.back(), std::regex("ok DELETE /shots/[0-9a-f]{16}\\.bin\\?uploadId=[0-9a-f]+")))
      << checks.back();
  // The starting request has ?uploads= and a part has &uploadId=, so a POST with ?uploadId= is the
  // one that would complete the upload.
  EXPECT_EQ(std::count_if(
                checks.begin(), checks.end(),
                [](const std::string& check) { return contains(check, "?uploadId=") && check.starts_with("ok POST"); }),
            0)
      << "the upload was completed after all";
  EXPECT_EQ(unfinishedUploads(), "");
}

TEST_F(S3MultipartTest, RefusesPartSettingsS3WouldNotTake) {
  const fs::path file = writePatternedFile(directory_.path() / "small.bin", kMebibyte);
  // Each case adds one setting to the valid ones. Some sentences are given by their beginning
  // alone, which is why the loop compares with starts_with.
  const std::vector<std::pair<Settings, std::string>> cases = {
      {{{"partSize", "4MiB"}},
       "The setting partSize is smaller than 5MiB, the smallest part S3 takes (but the last): give 5MiB or more."},
      {{{"partSize", "16 MB"}},
       "The setting partSize is not a size: give a number of bytes, or a number followed by KiB, MiB or GiB (such as "
       "16MiB)."},
      {{{"multipartThreshold", "-1"}}, "The setting multipartThreshold is not a size"},
      {{{"concurrency", "0"}}, "The setting concurrency must be a whole number of parts from 1 to 9999."},
  };
  for (const auto& [extra, sentence] : cases) {
    SCOPED_TRACE(extra.front().first + "=" + extra.front().second);
    const WorkerRun run = upload("s3.js", settings(server_->port(), extra), file);
    ASSERT_TRUE(run.result.has_value()) << run.process.standardOutput;
    EXPECT_TRUE(run.result->errorMessage.value_or("").starts_with(sentence)) << run.result->errorMessage.value_or("");
  }
  // The list covers the runs of all cases, so one look at the end shows that none of them got as
  // far as a request.
  EXPECT_EQ(server_->signatureChecks(), std::vector<std::string>{}) << "a refused setting still sent a request";
}

// S3 takes 10,000 parts at the most: for a file of 60 GiB (sparse, and never sent whole: the server
// refuses each part) 5 MiB parts would be too many, so they are 7 MiB, and the refused parts end in
// an abort.
TEST(S3Multipart, RaisesThePartSizeToStayWithinTenThousandParts) {
  // Both counters are atomic because the server's threads write them while the test reads them.
  // They are declared before the server whose routes refer to them, and so outlive it.
  std::atomic<std::size_t> partBytes = 0;
  std::atomic<int> aborts = 0;
  TestServer server([&](httplib::Server& routes, TestServer&) {
    routes.Post(R"(/shots/.*)", [](const httplib::Request&, httplib::Response& response) {
      response.set_content("<InitiateMultipartUploadResult><UploadId>u1</UploadId></InitiateMultipartUploadResult>",
                           "application/xml");
    });
    routes.Put(R"(/shots/.*)", [&partBytes](const httplib::Request& request, httplib::Response& response) {
      partBytes = request.body.size();
      response.status = 500;
    });
    routes.Delete(R"(/shots/.*)", [&aborts](const httplib::Request& request, httplib::Response& response) {
      // An abort counts only if it names the upload id that the POST route gave out.
      if (request.get_param_value("uploadId") == "u1") ++aborts;
      response.status = 204;
    });
  });
  ScratchDirectory directory;
  const fs::path file = directory.path() / "sparse.bin";
  std::ofstream(file).close();
  // Growing an empty file sets its length without writing data. The ull is needed because 60 << 30
  // does not fit an int.
  fs::resize_file(file, 60ull << 30);
  // 60 GiB are 61,440 MiB, which make 12,288 parts of 5 MiB, 10,240 of 6 MiB or 8,778 of 7 MiB, so
  // 7 is the first whole number of MiB that stays within the limit. With concurrency 1 no second
  // part is on its way while the first is refused, so partBytes holds the size of part 1.
  const WorkerRun run = upload("s3.js",
                               {{"endpoint", server.url("")},
                                {"region", "us-east-1"},
                                {"bucket", kBucket},
                                {"accessKeyId", "a"},
                                {"secretAccessKey", "s"},
                                {"partSize", "5MiB"},
                                {"concurrency", "1"}},
                               file);
  ASSERT_TRUE(run.result.has_value()) << run.process.standardOutput;
  // The refusal has no body, so the message ends at the status, without a code or a sentence from
  // the server.
  EXPECT_EQ(run.result->errorMessage.value_or(""), "S3 refused part 1 of the upload with status 500.");
  EXPECT_EQ(partBytes, 7 * kMebibyte);
  EXPECT_EQ(aborts, 1);
}

// CompleteMultipartUpload can fail after its 200: only an answer whose root is the result is a
// success; an <Error> (with its namespace or without) says S3's code, anything else says what is
// missing, and both abort the upload.
TEST(S3Multipart, OnlyACompleteMultipartUploadResultCompletesTheUpload) {
  constexpr std::string_view kHead = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n";
  struct Case {
    std::string answer;
    std::string errorMessage;  // "" for a success
  };
  // The second answer puts white space before its root element and has no message, so its expected
  // text ends at the code. The last answer is the only one that may end in a URL.
  const std::vector<Case> cases = {
      {std::string(kHead) +
           "<Error xmlns=\"http://s3.amazonaws.com/doc/2006-03-01/\"><Code>InternalError</Code><Message>We "
           "encountered an internal error. Please try again.</Message></Error>",
       "S3 refused to complete the multipart upload with status 200: InternalError: We encountered an internal "
       "error. Please try again."},
      {std::string(kHead) + "\n   <Error><Code>SlowDown</Code></Error>",
       "S3 refused to complete the multipart upload with status 200: SlowDown"},
      {"<Nothing/>", "S3 answered the request to complete the multipart upload with status 200 but without its "
                     "CompleteMultipartUploadResult."},
      {"", "S3 answered the request to complete the multipart upload with status 200 but without its "
           "CompleteMultipartUploadResult."},
      {std::string(kHead) +
           "<CompleteMultipartUploadResult xmlns=\"http://s3.amazonaws.com/doc/2006-03-01/\"><Key>k</Key>"
           "<ETag>\"e-2\"</ETag></CompleteMultipartUploadResult>",
       ""},
  };
  ScratchDirectory directory;
  // 6 MiB is above the threshold of 5 MiB set below, so the file goes as two parts, of 5 and 1
  // MiB.
  const fs::path file = writePatternedFile(directory.path() / "parts.bin", 6 * kMebibyte);
  for (const Case& testCase : cases) {
    SCOPED_TRACE(testCase.answer);
    // Each case has its own counter and server, so the number of aborts starts from zero every
    // time.
    std::atomic<int> aborts = 0;
    TestServer server([&](httplib::Server& routes, TestServer&) {
      routes.Post(R"(/shots/.*)", [&](const httplib::Request& request, httplib::Response& response) {
        // The start and the completion are both POSTs to the object, and only the start has the
        // uploads parameter. The completion gets the case's answer with status 200, the errors
        // included.
        if (request.has_param("uploads")) {
          response.set_content("<InitiateMultipartUploadResult><UploadId>u1</UploadId></InitiateMultipartUploadResult>",
                               "application/xml");
        } else {
          response.set_content(testCase.answer, "application/xml");
        }
      });
      routes.Put(R"(/shots/.*)", [](const httplib::Request& request, httplib::Response& response) {
        // Each part gets an ETag of its own, because the request that completes an S3 upload lists
        // every part with its number and ETag.
        response.set_header("ETag", "\"p" + request.get_param_value("partNumber") + "\"");
      });
      routes.Delete(R"(/shots/.*)", [&aborts](const httplib::Request& request, httplib::Response& response) {
        if (request.get_param_value("uploadId") == "u1") ++aborts;
        response.status = 204;
      });
    });
    const WorkerRun run = upload("s3.js",
                                 {{"endpoint", server.url("")},
                                  {"region", "us-east-1"},
                                  {"bucket", kBucket},
                                  {"accessKeyId", "a"},
                                  {"secretAccessKey", "s"},
                                  {"multipartThreshold", "5MiB"},
                                  {"partSize", "5MiB"}},
                                 file);
    ASSERT_TRUE(run.result.has_value()) << run.process.standardOutput;
    // The signs of success or failure have to agree: the exit status, the message, whether there
    // is a URL, and one abort for a failure or none for a success.
    const bool succeeds = testCase.errorMessage.empty();
    EXPECT_EQ(run.process.exitStatus, succeeds ? 0 : 1);
    EXPECT_EQ(run.result->errorMessage.value_or(""), testCase.errorMessage);
    EXPECT_EQ(run.result->url.has_value(), succeeds);
    EXPECT_EQ(aborts, succeeds ? 0 : 1);
  }
}

// ---- tus.js against @tus/server ---------------------------------------------------------------------

constexpr const char* kToken = "s3cr3t-t0ken";

// Gives each test a tus server of its own that expects kToken. Runs started with environment_ keep
// their resume records under state_, so a run can pick up what an earlier one left, and
// resumeFiles shows what is there.
class TusScriptTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(fs::exists(kServers / "node_modules" / "@tus" / "server")) << "run scripts/setup";
    server_ = std::make_unique<TusServerProcess>(TESSARY_NODE, kServers, directory_.path() / "tus", kToken);
    ASSERT_GT(server_->port(), 0) << server_->log();
  }

  Settings settings(int port, const Settings& extra = {}) const {
    Settings all = {{"endpoint", "http://127.0.0.1:" + std::to_string(port) + "/files/"},
                    {"headerName", "Authorization"},
                    {"headerValue", std::string("Bearer ") + kToken}};
    // An extra setting takes the place of one with the same name, so a test can pass a wrong
    // headerValue without giving the setting twice. The new one goes to the end of the list, and
    // the settings that are not replaced keep their order.
    for (const auto& setting : extra) {
      std::erase_if(all, [&](const auto& existing) { return existing.first == setting.first; });
      all.push_back(setting);
    }
    return all;
  }

  // The upload's id in an answered URL, which must be on `port`'s /files/.
  std::string idOf(const WorkerRun& run, int port) const {
    const std::string url = urlOf(run);
    std::smatch id;
    // The port is the one that the client spoke to, so behind a proxy the answered URL must carry
    // the proxy's port and not the server's. A mismatch is reported with ADD_FAILURE because the
    // fatal macros cannot be used in a function that returns a string.
    if (!std::regex_match(url, id,
                          std::regex("http://127\\.0\\.0\\.1:" + std::to_string(port) + "/files/([0-9a-f]+)"))) {
      ADD_FAILURE() << url;
      return "";
    }
    return id[1];
  }

  // The files kept to resume uploads.
  std::vector<fs::path> resumeFiles() const {
    std::vector<fs::path> files;
    const fs::path kept = state_ / "tessary-upload" / "resume";
    std::error_code error;
    // With an error code given, a directory that does not exist yields no entries, so before
    // anything has been kept the result is an empty list and not an exception.
    for (const auto& entry : fs::directory_iterator(kept, error)) files.push_back(entry.path());
    return files;
  }

  // Starts the run and interrupts it with SIGINT once the server holds a stalled PATCH.
  std::function<void(int)> interruptWhenStalled(std::thread& interrupter) const {
    // The callback only starts a thread and returns, so it does not hold up the run that called
    // it. The thread looks every 25 ms, at most 400 times or about 10 seconds, and sends SIGINT
    // after that even without a stall. interrupter belongs to the caller, who must join it once
    // the run has ended: destroying a std::thread that is still joinable terminates the program.
    return [this, &interrupter](int processId) {
      interrupter = std::thread([this, processId] {
        for (int i = 0; i < 400 && !server_->stalled(); ++i) std::this_thread::sleep_for(25ms);
        kill(processId, SIGINT);
      });
    };
  }

  ScratchDirectory directory_;
  std::unique_ptr<TusServerProcess> server_;
  // state_ and environment_ are initialized from members declared above them, so the order of
  // these declarations has to stay.
  fs::path state_ = directory_.path() / "state";
  std::vector<std::string> environment_ = {"XDG_STATE_HOME=" + state_.string(), "HOME=" + directory_.path().string()};
};

TEST_F(TusScriptTest, SendsTheFileInChunksAndAnswersTheUploadsURL) {
  const fs::path file = writePatternedFile(directory_.path() / "three.bin", 3 * kMebibyte - 5);
  const WorkerRun run = upload("tus.js", settings(server_->port(), {{"chunkSize", "1MiB"}}), file, environment_);
  ASSERT_EQ(run.process.exitStatus, 0) << run.process.standardOutput << server_->log();
  const std::string id = idOf(run, server_->port());
  EXPECT_TRUE(sameFiles(server_->stored(id), file)) << "the stored upload differs from the file";
  // The creation's Upload-Metadata, as the file store keeps it.
  const std::string kept = readFile(server_->stored(id).string() + ".json");
  EXPECT_TRUE(contains(kept, R"("metadata":{"filename":"three.bin","filetype":"application/octet-stream"})")) << kept;
  // 3 MiB less 5 bytes are 3,145,723 bytes: two chunks of 1,048,576 and a last one of 1,048,571.
  // The list is compared whole, so an extra request would fail the test as well.
  EXPECT_EQ(server_->requests(), (std::vector<std::string>{
                                     "POST /files/",
                                     "PATCH /files/" + id + " offset=0 received=1048576",
                                     "PATCH /files/" + id + " offset=1048576 received=1048576",
                                     "PATCH /files/" + id + " offset=2097152 received=1048571",
                                 }));
  EXPECT_EQ(resumeFiles(), std::vector<fs::path>{}) << "what resumes the upload outlived it";
  EXPECT_FALSE(contains(run.process.standardOutput, kToken));
  expectProgressRisesToOne(run);
}

// Interrupted once (the server stops taking the first chunk after 600,000 bytes, and the person
// presses Ctrl-C), then run again: only the rest is sent, and the state is gone afterwards.
// The server names the upload; namePattern names the file in its filename metadata.
TEST_F(TusScriptTest, TellsTheServerTheNameOfItsNamePattern) {
  const fs::path file = writePatternedFile(directory_.path() / "Three Shots.BIN", 1000);
  // {original} gives Three-Shots, with the space turned into a dash, and {ext} gives .bin with its
  // dot and in lower case. The year is matched as 20 and two digits, so the result does not depend
  // on when the test runs.
  const WorkerRun run =
      upload("tus.js", settings(server_->port(), {{"namePattern", "{date:%Y}-{original}{ext}"}}), file);
  ASSERT_EQ(run.process.exitStatus, 0) << run.process.standardOutput << server_->log();
  const std::string kept = readFile(server_->stored(idOf(run, server_->port())).string() + ".json");
  EXPECT_TRUE(std::regex_search(kept, std::regex(R"("filename":"20\d\d-Three-Shots\.bin")"))) << kept;

  const WorkerRun refused = upload("tus.js", settings(server_->port(), {{"namePattern", "../{original}"}}), file);
  ASSERT_TRUE(refused.result.has_value()) << refused.process.standardOutput;
  EXPECT_TRUE(refused.result->errorMessage.value_or("").starts_with("The setting namePattern gives \"../Three-Shots\""))
      << refused.result->errorMessage.value_or("");
  // Both requests belong to the first run: the creation and a single chunk, as 1,000 bytes fit
  // into one.
  EXPECT_EQ(server_->requests().size(), 2u) << "a refused name was still sent";
}

TEST_F(TusScriptTest, AnInterruptedUploadSendsOnlyTheRestWhenRunAgain) {
  constexpr std::size_t kTaken = 600'000;
  const fs::path file = writePatternedFile(directory_.path() / "two.bin", 2 * kMebibyte + 77);
  const Settings chosen = settings(server_->port(), {{"chunkSize", "1MiB"}});
  // The chunks are 1 MiB, so the server stops in the middle of the first one. The offset at which
  // the second run goes on is then the server's own count and cannot be mistaken for a chunk
  // boundary.
  server_->stallAfter(kTaken);
  std::thread interrupter;
  const WorkerRun first = upload("tus.js", chosen, file, environment_, interruptWhenStalled(interrupter));
  interrupter.join();
  EXPECT_EQ(first.process.signal, SIGINT) << first.process.standardOutput;
  const std::vector<fs::path> kept = resumeFiles();
  ASSERT_EQ(kept.size(), 1u) << "nothing was kept to resume the upload";
  // The record names the upload's address on the server, so only its owner may read or write it.
  EXPECT_EQ(permissionsOf(kept[0]), 0600u);
  std::smatch id;
  const std::string remembered = readFile(kept[0]);
  // The record has to end with the resume state and a newline, and the location must be on this
  // server. id points into remembered, which therefore has to live for as long as id is used.
  ASSERT_TRUE(std::regex_search(remembered, id,
                                std::regex("\"resume\":\\{\"location\":\"http://127\\.0\\.0\\.1:" +
                                           std::to_string(server_->port()) + "/files/([0-9a-f]+)\"\\}\\}\n$")))
      << remembered;
  EXPECT_TRUE(contains(first.process.standardError, "the upload was cancelled; the same command resumes it"))
      << first.process.standardError;

  const WorkerRun second = upload("tus.js", chosen, file, environment_);
  ASSERT_EQ(second.process.exitStatus, 0) << second.process.standardOutput << server_->log();
  // 600,000 bytes divided by 1,024 are 585.9 KiB.
  EXPECT_TRUE(contains(second.process.standardError, "tessary-upload: resuming at 585.9 KiB of 2.0 MiB\n"))
      << second.process.standardError;
  EXPECT_EQ(idOf(second, server_->port()), id[1].str());
  EXPECT_TRUE(sameFiles(server_->stored(id[1]), file)) << "the stored upload differs from the file";
  // From here to the end of the test this name hides the upload function.
  const std::string upload = "/files/" + id[1].str();
  // HEAD asks the server how much it has. From offset 600,000 a full chunk leads to 1,648,576, and
  // 448,653 bytes of the file's 2,097,229 are left for the last one.
  EXPECT_EQ(server_->requests(), (std::vector<std::string>{
                                     "POST /files/",
                                     "PATCH " + upload + " offset=0 received=" + std::to_string(kTaken),
                                     "HEAD " + upload,
                                     "PATCH " + upload + " offset=" + std::to_string(kTaken) + " received=1048576",
                                     "PATCH " + upload + " offset=" + std::to_string(kTaken + kMebibyte) +
                                         " received=" + std::to_string(2 * kMebibyte + 77 - kTaken - kMebibyte),
                                 }));
  EXPECT_EQ(resumeFiles(), std::vector<fs::path>{}) << "what resumes the upload outlived it";
  expectProgressRisesToOne(second);
}

// An upload is its file, known by the canonical path: the same file named through a link resumes
// it, and a copy made by cp -p (the same size and modification time) starts an upload of its own.
TEST_F(TusScriptTest, AnUploadIsKeptUnderItsFilesCanonicalPath) {
  const fs::path folder = directory_.path() / "shots";
  fs::create_directory(folder);
  const fs::path file = writePatternedFile(folder / "two.bin", 2 * kMebibyte);
  fs::create_directory_symlink(folder, directory_.path() / "link");
  const Settings chosen = settings(server_->port(), {{"chunkSize", "1MiB"}});
  server_->stallAfter(100'000);
  std::thread interrupter;
  // This run names the file through the link and a . segment, while the later one names it
  // directly, and both have to find the same record. The result is not read, as the run is meant
  // to be interrupted.
  upload("tus.js", chosen, directory_.path() / "link" / "." / "two.bin", environment_,
         interruptWhenStalled(interrupter));
  interrupter.join();
  ASSERT_EQ(resumeFiles().size(), 1u);
  // Request 0 is the creation and request 1 the interrupted chunk, whose line holds the path of
  // the upload.
  const std::string interrupted = server_->requests().at(1);
  ASSERT_TRUE(interrupted.starts_with("PATCH /files/")) << interrupted;

  const fs::path copy = folder / "copy.bin";
  ASSERT_EQ(runProcess("/bin/cp", {"-p", file.string(), copy.string()}, "").exitStatus, 0);
  // Had the copy another time than the file, its new upload would prove nothing about the path.
  ASSERT_EQ(fs::last_write_time(copy), fs::last_write_time(file));
  const WorkerRun copied = upload("tus.js", chosen, copy, environment_);
  ASSERT_EQ(copied.process.exitStatus, 0) << copied.process.standardOutput;
  EXPECT_EQ(server_->requests().at(2), "POST /files/") << "the copy resumed the file's upload";
  EXPECT_FALSE(contains(copied.process.standardError, "resuming")) << copied.process.standardError;

  // The copy's run has added requests of its own, so those of the resumed run are found by
  // counting from here.
  const std::size_t before = server_->requests().size();
  const WorkerRun resumed = upload("tus.js", chosen, file, environment_);
  ASSERT_EQ(resumed.process.exitStatus, 0) << resumed.process.standardOutput;
  const std::vector<std::string> requests = server_->requests();
  ASSERT_GT(requests.size(), before);
  // PATCH and its space take 6 characters, and the path runs from there to the next space. The
  // HEAD must ask about the very upload that was interrupted.
  EXPECT_EQ(requests[before], "HEAD " + interrupted.substr(6, interrupted.find(' ', 6) - 6));
  EXPECT_TRUE(contains(resumed.process.standardError, "resuming at 97.7 KiB of 2.0 MiB"))
      << resumed.process.standardError;
  EXPECT_TRUE(sameFiles(server_->stored(idOf(resumed, server_->port())), file));
  EXPECT_EQ(resumeFiles(), std::vector<fs::path>{});
}

// A run that fails with a record kept (here: the server has gone) says that the same command
// resumes the upload, and keeps the record for it.
TEST_F(TusScriptTest, AFailedRunSaysTheSameCommandResumes) {
  const fs::path file = writePatternedFile(directory_.path() / "two.bin", 2 * kMebibyte);
  const Settings chosen = settings(server_->port(), {{"chunkSize", "1MiB"}});
  server_->stallAfter(1000);
  std::thread interrupter;
  upload("tus.js", chosen, file, environment_, interruptWhenStalled(interrupter));
  interrupter.join();
  ASSERT_EQ(resumeFiles().size(), 1u);
  // Stops the server, so that the next run finds nobody at the address it remembers. The rest of
  // the test must not use server_.
  server_.reset();
  const WorkerRun failed = upload("tus.js", chosen, file, environment_);
  EXPECT_EQ(failed.process.exitStatus, 1);
  EXPECT_TRUE(contains(failed.process.standardError, "tessary-upload: the same command resumes the upload\n"))
      << failed.process.standardError;
  EXPECT_EQ(resumeFiles().size(), 1u);
}

// An upload the server has forgotten since (here: ended by the tus termination extension) is
// started again from its first byte.
TEST_F(TusScriptTest, AnUploadTheServerNoLongerKnowsIsStartedAgain) {
  const fs::path file = writePatternedFile(directory_.path() / "two.bin", 2 * kMebibyte);
  const Settings chosen = settings(server_->port(), {{"chunkSize", "1MiB"}});
  server_->stallAfter(1000);
  std::thread interrupter;
  upload("tus.js", chosen, file, environment_, interruptWhenStalled(interrupter));
  interrupter.join();
  ASSERT_EQ(resumeFiles().size(), 1u);
  std::smatch patched;
  const std::string first = server_->requests().at(1);
  ASSERT_TRUE(std::regex_search(first, patched, std::regex("^PATCH (/files/[0-9a-f]+) "))) << first;
  const std::string forgotten = patched[1];
  httplib::Client client("127.0.0.1", server_->port());
  // The test ends the upload itself, behind the script's back, so the record in the state
  // directory still names it. The request needs the protocol's version header and the token, just
  // as the script's requests do.
  httplib::Result removed = client.Delete(
      forgotten.c_str(), {{"Tus-Resumable", "1.0.0"}, {"Authorization", std::string("Bearer ") + kToken}});
  ASSERT_TRUE(removed);
  ASSERT_EQ(removed->status, 204) << forgotten;

  const WorkerRun again = upload("tus.js", chosen, file, environment_);
  ASSERT_EQ(again.process.exitStatus, 0) << again.process.standardOutput << server_->log();
  const std::string id = idOf(again, server_->port());
  EXPECT_NE("/files/" + id, forgotten);
  EXPECT_TRUE(sameFiles(server_->stored(id), file));
  const std::vector<std::string> requests = server_->requests();
  // The creation and the interrupted chunk, this test's DELETE, then the second run's HEAD, its
  // new creation and two chunks of 1 MiB.
  ASSERT_EQ(requests.size(), 7u);
  EXPECT_EQ(requests[3], "HEAD " + forgotten);
  EXPECT_EQ(requests[4], "POST /files/");
  EXPECT_EQ(requests[5], "PATCH /files/" + id + " offset=0 received=1048576");
  EXPECT_EQ(resumeFiles(), std::vector<fs::path>{});
}

// What a run of a named destination keeps is its own: a run of the same script by its path, with
// the same file, starts an upload of its own, and the destination's next run resumes its upload.
TEST_F(TusScriptTest, ANamedDestinationResumesItsOwnUpload) {
  // The destination is stored under the configuration directory, so the command that adds it and
  // the runs that use it must get the same one.
  environment_.push_back("XDG_CONFIG_HOME=" + (directory_.path() / "config").string());
  const Settings chosen = settings(server_->port(), {{"chunkSize", "1MiB"}});
  // chosen[0] is the endpoint: settings() lists it first, and chunkSize replaces none of the
  // defaults.
  const ProcessResult added =
      runProcess(TESSARY_UPLOAD_COMMAND,
                 {"destination", "add", "up", "tus", "--set", "endpoint=" + chosen[0].second, "--set",
                  "headerName=Authorization", "--set", "chunkSize=1MiB", "--secret", "headerValue"},
                 std::string("Bearer ") + kToken + "\n", 30s, environment_);
  ASSERT_EQ(added.exitStatus, 0) << added.standardError;
  const fs::path file = writePatternedFile(directory_.path() / "two.bin", 2 * kMebibyte);
  server_->stallAfter(300'000);
  std::thread interrupter;
  runJson({"--to", "up", file.string()}, environment_, interruptWhenStalled(interrupter));
  interrupter.join();
  ASSERT_EQ(resumeFiles().size(), 1u);

  const WorkerRun byPath = upload("tus.js", chosen, file, environment_);
  ASSERT_EQ(byPath.process.exitStatus, 0) << byPath.process.standardOutput;
  // Requests 0 and 1 belong to the destination's interrupted run, so a POST at 2 shows that the
  // run by path began an upload of its own. That run removes its record when it succeeds, and the
  // one still there afterwards is the destination's.
  EXPECT_EQ(server_->requests().at(2), "POST /files/");
  EXPECT_EQ(resumeFiles().size(), 1u) << "the destination's upload was forgotten";

  const WorkerRun resumed = runJson({"--to", "up", file.string()}, environment_);
  ASSERT_EQ(resumed.process.exitStatus, 0) << resumed.process.standardOutput;
  const std::vector<std::string> requests = server_->requests();
  // Two requests of the interrupted run, three of the run by path and three of the resumed one: a
  // HEAD, a full chunk from 300,000 and the last 748,576 bytes.
  ASSERT_EQ(requests.size(), 8u);
  // The 39 characters after PATCH and its space are /files/ and the 32 of the upload's id.
  EXPECT_TRUE(requests[5].starts_with("HEAD " + requests[1].substr(6, 39))) << requests[5];
  EXPECT_TRUE(contains(requests[6], " offset=300000 received=1048576")) << requests[6];
  const std::string id = idOf(resumed, server_->port());
  EXPECT_TRUE(sameFiles(server_->stored(id), file));
  EXPECT_EQ(resumeFiles(), std::vector<fs::path>{});
}

TEST_F(TusScriptTest, AWrongTokenIsSaidWithoutShowingIt) {
  const fs::path file = writePatternedFile(directory_.path() / "small.bin", 1000);
  const WorkerRun run = upload("tus.js", settings(server_->port(), {{"headerValue", "Bearer wrong-t0ken"}}), file);
  ASSERT_TRUE(run.result.has_value()) << run.process.standardOutput;
  EXPECT_EQ(run.result->errorMessage.value_or(""),
            "The tus server refused to create the upload (401): check the headerName and headerValue settings.");
  // Both streams are searched, as the token could show up in the command's own messages as well as
  // in the worker's lines.
  EXPECT_FALSE(contains(run.process.standardOutput + run.process.standardError, "wrong-t0ken"));
}

// Settings that would send the requests elsewhere than they say, or show a secret: refused before
// anything is sent.
TEST_F(TusScriptTest, RefusesSettingsItCannotUseSafely) {
  const fs::path file = writePatternedFile(directory_.path() / "small.bin", 1000);
  const std::string endpoint = "http://127.0.0.1:" + std::to_string(server_->port()) + "/files/";
  // Each case replaces or adds one setting through settings(). %2e%2e is .. in percent encoding,
  // which has to be refused like the plain form.
  const std::vector<std::pair<Settings, std::string>> cases = {
      {{{"endpoint", endpoint + "?token=abc"}},
       "The setting endpoint has a query (?...): give the address without it, and a token as the headerName and "
       "headerValue settings."},
      {{{"endpoint", endpoint + "#x"}}, "The setting endpoint has a fragment (#...): give the address without it."},
      {{{"endpoint", "http://me:pw@127.0.0.1:" + std::to_string(server_->port()) + "/files/"}},
       "The setting endpoint has a user name or password in it (NAME:PASSWORD@)"},
      {{{"endpoint", endpoint + "%2e%2e/"}}, "The setting endpoint has a . or .. segment in its path"},
      {{{"endpoint", "ftp://127.0.0.1/files/"}}, "The setting endpoint is not an http:// or https:// address."},
      {{{"headerName", "Upload-Offset"}},
       "The setting headerName is Upload-Offset, which the tus protocol sets itself: give the field that "
       "authenticates."},
      {{{"headerName", "Bad Name"}}, "The setting headerName is no header field's name"},
      {{{"headerValue", ""}}, "The setting headerValue is missing: headerName Authorization needs its value."},
      {{{"headerName", ""}}, "The setting headerName is missing: headerValue needs the name of its header field."},
      {{{"chunkSize", "0"}}, "The setting chunkSize is not a size"},
  };
  for (const auto& [extra, sentence] : cases) {
    SCOPED_TRACE(extra.front().first + "=" + extra.front().second);
    const WorkerRun run = upload("tus.js", settings(server_->port(), extra), file);
    ASSERT_TRUE(run.result.has_value()) << run.process.standardOutput;
    EXPECT_TRUE(run.result->errorMessage.value_or("").starts_with(sentence)) << run.result->errorMessage.value_or("");
  }
  EXPECT_EQ(server_->requests(), std::vector<std::string>{}) << "a refused setting still sent a request";
}

// The header field authenticates with the endpoint's server only: an upload placed on another one
// is not sent there.
TEST(TusScript, RefusesAnUploadAddressOnAnotherServer) {
  // Counts chunks that come to this server at whatever path. The creation succeeds and points to
  // another host, so a run that kept the path and ignored the host would be caught here.
  std::atomic<int> patches = 0;
  TestServer server([&patches](httplib::Server& routes, TestServer&) {
    routes.Post("/files/", [](const httplib::Request&, httplib::Response& response) {
      response.status = 201;
      response.set_header("Location", "http://elsewhere.test/files/abc");
    });
    routes.Patch(R"(/.*)", [&patches](const httplib::Request&, httplib::Response& response) {
      ++patches;
      response.status = 204;
    });
  });
  ScratchDirectory directory;
  const fs::path file = writePatternedFile(directory.path() / "small.bin", 1000);
  const WorkerRun run =
      upload("tus.js", {{"endpoint", server.url("/files/")}, {"headerName", "X-Key"}, {"headerValue", "k"}}, file);
  ASSERT_TRUE(run.result.has_value()) << run.process.standardOutput;
  EXPECT_EQ(run.result->errorMessage.value_or(""),
            "The tus server gave the upload an address on another server (http://elsewhere.test/files/abc), which the "
            "request's header fields would be sent to: the upload was not sent.");
  EXPECT_EQ(patches, 0);
}

// A creation or a chunk that a redirect leads to another host is not taken for uploaded: the header
// field stays behind, and the run fails saying so, though the other host took the bytes.
TEST(TusScript, RefusesARequestRedirectedToAnotherHost) {
  TestServer other(
      [](httplib::Server& routes, TestServer&) {
        routes.Post("/files/", [](const httplib::Request&, httplib::Response& response) {
          response.status = 201;
          response.set_header("Location", "/files/abc");
        });
        routes.Patch("/files/abc", [](const httplib::Request& request, httplib::Response& response) {
          response.status = 204;
          response.set_header("Upload-Offset", std::to_string(request.body.size()));
        });
      },
      "127.0.0.2");
  struct Case {
    std::string redirected;  // the request answered by a 307 to the other host
    std::string sentence;
  };
  const std::vector<Case> cases = {
      {"POST", "The tus server redirected the creation of the upload to another server (" + other.url("/files/") +
                   "), which this destination does not follow: nothing was uploaded."},
      {"PATCH", "The tus server redirected the bytes from 0 to another server (" + other.url("/files/abc") +
                    "), which this destination does not follow: nothing was uploaded."},
  };
  for (const Case& testCase : cases) {
    SCOPED_TRACE(testCase.redirected);
    TestServer server([&](httplib::Server& routes, TestServer&) {
      const auto redirect = [&other](const std::string& path) {
        // path is copied, because the parameter is gone by the time a request arrives. other lives
        // until the end of the test and can be held by reference.
        return [&other, path](const httplib::Request&, httplib::Response& response) {
          // 307 keeps the method and the body, so the other host receives the same POST or PATCH
          // that was sent here.
          response.status = 307;
          response.set_header("Location", other.url(path));
        };
      };
      // In the first case the creation itself leads away. In the second it succeeds here, so that
      // the run gets as far as the chunk, which then leads away.
      if (testCase.redirected == "POST") {
        routes.Post("/files/", redirect("/files/"));
      } else {
        routes.Post("/files/", [](const httplib::Request&, httplib::Response& response) {
          response.status = 201;
          response.set_header("Location", "/files/abc");
        });
      }
      routes.Patch("/files/abc", redirect("/files/abc"));
    });
    ScratchDirectory directory;
    const fs::path file = writePatternedFile(directory.path() / "small.bin", 1000);
    const WorkerRun run =
        upload("tus.js", {{"endpoint", server.url("/files/")}, {"headerName", "X-Api-Key"}, {"headerValue", "k3y"}},
               file, {"XDG_STATE_HOME=" + directory.path().string()});
    ASSERT_TRUE(run.result.has_value()) << run.process.standardOutput;
    EXPECT_EQ(run.process.exitStatus, 1);
    EXPECT_EQ(run.result->url, std::nullopt);
    EXPECT_EQ(run.result->errorMessage.value_or(""), testCase.sentence);
    // other serves both cases and its list keeps growing, so the last entry is the one of this
    // round. The list must not be empty, or the loop below would look for the header field in no
    // request at all.
    const std::vector<RecordedRequest> elsewhere = other.requests();
    ASSERT_FALSE(elsewhere.empty());
    EXPECT_EQ(elsewhere.back().method, testCase.redirected);
    for (const RecordedRequest& request : elsewhere) EXPECT_FALSE(request.header("X-Api-Key").has_value());
  }
}

// ---- Behind a proxy that refuses bodies over 100 MB -------------------------------------------------

constexpr std::uint64_t kLargeFileBytes = 256 * kMebibyte;

TEST_F(S3MultipartTest, A256MiBFileGoesThroughAProxyThatTakes100MBAtMost) {
  // nginx reads 100m as 104,857,600 bytes, well below the file's 268,435,456, so the file can pass
  // only in pieces.
  NginxProcess proxy(TESSARY_NGINX, directory_.path() / "nginx", reverseProxyLines(server_->port(), "100m"));
  ASSERT_GT(proxy.port(), 0) << proxy.log();
  const fs::path file = writePatternedFile(directory_.path() / "large.bin", kLargeFileBytes);

  // One PUT of it is refused by the proxy: the cap is real.
  const WorkerRun whole = upload("s3.js", settings(proxy.port(), {{"multipartThreshold", "1GiB"}}), file);
  // The threshold of 1 GiB is above the file's size, which keeps the script from splitting it.
  ASSERT_TRUE(whole.result.has_value()) << whole.process.standardOutput;
  EXPECT_TRUE(contains(whole.result->errorMessage.value_or(""), "413")) << whole.result->errorMessage.value_or("");

  const WorkerRun run = upload("s3.js", settings(proxy.port(), {}), file);
  ASSERT_EQ(run.process.exitStatus, 0) << run.process.standardOutput << proxy.log();
  const std::string url = urlOf(run);
  // The answered URL carries the proxy's port, as the endpoint does, but the object is then
  // fetched from the server itself, so the proxy has no part in the comparison.
  ASSERT_TRUE(url.starts_with("http://127.0.0.1:" + std::to_string(proxy.port()) + "/shots/")) << url;
  httplib::Result stored = server_->get(url.substr(url.find("/shots/")));
  ASSERT_TRUE(stored);
  EXPECT_TRUE(holds(file, stored->body)) << "the stored object differs from the file";
  EXPECT_GE(mostPartsInFlight(), 2) << "the parts went one after the other";
  // The run is given no concurrency, so 4 is the limit that the script's default has to keep.
  EXPECT_LE(mostPartsInFlight(), 4);
  EXPECT_EQ(unfinishedUploads(), "");
  expectProgressRisesToOne(run);
}

TEST_F(TusScriptTest, A256MiBFileGoesThroughAProxyThatTakes100MBAtMost) {
  NginxProcess proxy(TESSARY_NGINX, directory_.path() / "nginx", reverseProxyLines(server_->port(), "100m"));
  ASSERT_GT(proxy.port(), 0) << proxy.log();
  const fs::path file = writePatternedFile(directory_.path() / "large.bin", kLargeFileBytes);
  // With no chunkSize given, the file goes in eight chunks, each below the proxy's limit. Together
  // with the creation that makes nine requests.
  const WorkerRun run = upload("tus.js", settings(proxy.port()), file, environment_);
  ASSERT_EQ(run.process.exitStatus, 0) << run.process.standardOutput << proxy.log() << server_->log();
  const std::string id = idOf(run, proxy.port());
  EXPECT_TRUE(sameFiles(server_->stored(id), file)) << "the stored upload differs from the file";
  // Chunks of the default 32 MiB.
  EXPECT_EQ(server_->requests().size(), 1u + kLargeFileBytes / (32 * kMebibyte));
  EXPECT_EQ(resumeFiles(), std::vector<fs::path>{});
  expectProgressRisesToOne(run);
}

// ---- Behind a network that drops connections --------------------------------------------------------

// A connection reset in the middle of a body costs one attempt of that step, not the upload: every
// third connection through the proxy is reset 3 MiB into what the client sends, and the parts and
// chunks that met one are sent again (a chunk from the offset the server kept).
constexpr std::size_t kResetAfterBytes = 3 * kMebibyte;

// The run's requests, answers and retries, one line each, for a failure's message.
std::string traceSummary(const WorkerRun& run) {
  // An event's missing fields are left empty and a missing id is shown as 0. Error texts are cut
  // to 60 characters, which keeps each event on a short line.
  std::string lines;
  for (const TraceEvent& event : run.traces) {
    lines += event.event + " #" + std::to_string(event.id.value_or(0)) + " " + event.method.value_or("") + " " +
             (event.offset ? std::to_string(*event.offset) : "") + " " +
             (event.status ? std::to_string(*event.status) : "") + " " + event.error.value_or("").substr(0, 60) +
             (event.attempt ? " attempt " + std::to_string(*event.attempt) : "") + "\n";
  }
  return lines;
}

// The retry events of a run, which the trace shows.
std::size_t retriesOf(const WorkerRun& run) {
  return static_cast<std::size_t>(std::count_if(run.traces.begin(), run.traces.end(),
                                                [](const TraceEvent& event) { return event.event == "retry"; }));
}

TEST_F(S3MultipartTest, A256MiBFileIsStoredWholeThroughConnectionsThatAreReset) {
  ResettingProxy proxy(server_->port(), 3, kResetAfterBytes);
  const fs::path file = writePatternedFile(directory_.path() / "large.bin", kLargeFileBytes);
  // The retries are counted from the run's trace, which -v asks for. upload() has no way to pass
  // that option, so the argument list is built here.
  std::vector<std::string> arguments = {"-v"};
  for (const auto& [name, value] : settings(proxy.port(), {})) {
    arguments.insert(arguments.end(), {"--set", name + "=" + value});
  }
  arguments.insert(arguments.end(), {(kShipped / "s3.js").string(), file.string()});
  const WorkerRun run = runJson(arguments);
  ASSERT_EQ(run.process.exitStatus, 0) << (run.result ? run.result->errorMessage.value_or("") : "(no result)") << "\n"
                                       << traceSummary(run);
  EXPECT_GT(proxy.resets(), 0);
  // One reset costs one attempt. More retries than resets would mean that requests were repeated
  // without need, and fewer that a lost one was not sent again.
  EXPECT_EQ(retriesOf(run), static_cast<std::size_t>(proxy.resets()));
  const std::string url = urlOf(run);
  httplib::Result stored = server_->get(url.substr(url.find("/shots/")));
  ASSERT_TRUE(stored);
  EXPECT_TRUE(holds(file, stored->body)) << "the stored object differs from the file";
  EXPECT_EQ(unfinishedUploads(), "");
  expectProgressRisesToOne(run);
}

TEST_F(TusScriptTest, A256MiBFileIsStoredWholeThroughConnectionsThatAreReset) {
  ResettingProxy proxy(server_->port(), 3, kResetAfterBytes);
  const fs::path file = writePatternedFile(directory_.path() / "large.bin", kLargeFileBytes);
  std::vector<std::string> arguments = {"-v"};
  for (const auto& [name, value] : settings(proxy.port()))
    arguments.insert(arguments.end(), {"--set", name + "=" + value});
  arguments.insert(arguments.end(), {(kShipped / "tus.js").string(), file.string()});
  const WorkerRun run = runJson(arguments, environment_);
  ASSERT_EQ(run.process.exitStatus, 0) << (run.result ? run.result->errorMessage.value_or("") : "(no result)") << "\n"
                                       << traceSummary(run);
  EXPECT_GT(proxy.resets(), 0);
  // Only a lower bound here, while the S3 test expects as many retries as resets.
  EXPECT_GT(retriesOf(run), 0u);
  // The server kept the start of a reset chunk: the chunk went on from the offset it gave.
  const std::vector<std::string> requests = server_->requests();
  // The state directory is new and this is its first run, so there is no earlier upload to resume,
  // and a HEAD here comes from asking for the offset after a failed chunk.
  EXPECT_GT(std::count_if(requests.begin(), requests.end(),
                          [](const std::string& line) { return line.starts_with("HEAD "); }),
            0);
  const std::string id = idOf(run, proxy.port());
  EXPECT_TRUE(sameFiles(server_->stored(id), file)) << "the stored upload differs from the file";
  EXPECT_EQ(resumeFiles(), std::vector<fs::path>{});
  expectProgressRisesToOne(run);
}

}  // namespace
}  // namespace tessary::testing
