// The chunked, resumable upload of docs/scripting.md, as the page prints it, through the real worker
// against a test server playing its made-up API: a run that is interrupted, then the run that
// resumes it and sends only the rest.

#include <gtest/gtest.h>

#include <chrono>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include <tessary/protocol/messages.h>
#include "support/test_files.h"
#include "support/test_server.h"
#include "support/worker_process.h"

#ifndef TESSARY_SCRIPTING_DOC
#error "TESSARY_SCRIPTING_DOC must name docs/scripting.md"
#endif

namespace tessary::testing {
namespace {

constexpr std::int64_t kChunkBytes = 100000;
constexpr std::size_t kFileBytes = 450000;  // five chunks, the last one short
constexpr std::string_view kPrintedApi = "https://files.example.com/api";

// The text of the page's code block that holds `marker`, without its fences; "" when none does.
std::string codeBlockWith(const std::string& page, std::string_view marker) {
  const std::size_t at = page.find(marker);
  if (at == std::string::npos) return "";
  const std::size_t start = page.rfind("```js\n", at) + 6;
  return page.substr(start, page.find("\n```\n", at) + 1 - start);
}

// The made-up API: the chunks it holds, and a chunk it refuses once, as a service that fails in
// the middle of an upload.
class ChunkedService {
 public:
  TestServer::RouteAdder adder() {
    return [this](httplib::Server& server, TestServer&) {
      server.Post("/api/uploads", [this](const httplib::Request& request, httplib::Response& response) {
        if (!authorized(request, response)) return;
        response.status = 201;
        response.set_content(R"({"id":"u1","chunkSize":)" + std::to_string(kChunkBytes) + "}", "application/json");
      });
      server.Get("/api/uploads/u1", [this](const httplib::Request& request, httplib::Response& response) {
        if (!authorized(request, response)) return;
        std::lock_guard guard(lock_);
        response.set_content(R"({"chunks":)" + std::to_string(chunks_.size()) + "}", "application/json");
      });
      server.Put(R"(/api/uploads/u1/(\d+))", [this](const httplib::Request& request, httplib::Response& response) {
        if (!authorized(request, response)) return;
        const int chunk = std::stoi(request.matches[1]);
        std::lock_guard guard(lock_);
        puts_.push_back(chunk);
        if (chunk == refuseOnce_) {
          refuseOnce_ = -1;
          response.status = 503;
          return;
        }
        chunks_[chunk] = request.body;
        response.status = 204;
      });
      server.Post("/api/uploads/u1/complete", [this](const httplib::Request& request, httplib::Response& response) {
        if (!authorized(request, response)) return;
        std::lock_guard guard(lock_);
        for (const auto& [index, bytes] : chunks_) stored_ += bytes;
        response.set_content(R"({"url":"https://files.example.com/f/u1"})", "application/json");
      });
    };
  }

  void refuseOnce(int chunk) {
    std::lock_guard guard(lock_);
    refuseOnce_ = chunk;
  }
  // The chunks' PUTs since the last call, in order.
  std::vector<int> takePuts() {
    std::lock_guard guard(lock_);
    return std::exchange(puts_, {});
  }
  std::string stored() {
    std::lock_guard guard(lock_);
    return stored_;
  }

 private:
  static bool authorized(const httplib::Request& request, httplib::Response& response) {
    if (request.get_header_value("Authorization") == "Bearer doc-token") return true;
    response.status = 401;
    return false;
  }

  std::mutex lock_;  // guards everything below
  std::map<int, std::string> chunks_;
  std::vector<int> puts_;
  int refuseOnce_ = -1;
  std::string stored_;
};

TEST(ChunkedUploadDocTest, TheScriptOfThePageResumesAnInterruptedUploadAndSendsOnlyTheRest) {
  const std::string page = readFile(TESSARY_SCRIPTING_DOC);
  const std::string wrappers = codeBlockWith(page, "function upload(url, method, headers, path, options)");
  std::string chunked = codeBlockWith(page, kPrintedApi);
  ASSERT_FALSE(wrappers.empty());
  ASSERT_FALSE(chunked.empty());
  ChunkedService service;
  TestServer server(service.adder());
  chunked.replace(chunked.find(kPrintedApi), kPrintedApi.size(), server.url("/api"));
  // The wrappers' block ends with an uploadFile of its own, which the chunked one replaces.
  const std::string script = wrappers + chunked;

  ScratchDirectory directory;
  const std::string content = randomBytes(kFileBytes, 41);
  WorkerInput input{script, "", "",
                    WorkerFileInfo{directory.writeFile("big.bin", content).string(), "big.bin",
                                   "application/octet-stream", kFileBytes, "file", std::nullopt}};
  input.settings = std::map<std::string, std::string>{{"token", "doc-token"}};

  service.refuseOnce(2);
  const WorkerRun interrupted = runAndReadWorker(encodeWorkerInput(input), std::chrono::seconds(30));
  ASSERT_TRUE(interrupted.result.has_value()) << interrupted.process.standardOutput;
  EXPECT_EQ(interrupted.result->errorMessage, "Error: Chunk 2 was refused: 503.");
  EXPECT_EQ(service.takePuts(), (std::vector<int>{0, 1, 2}));
  ASSERT_EQ(interrupted.resumes.size(), 1u) << interrupted.process.standardOutput;
  EXPECT_EQ(interrupted.resumes[0], (std::map<std::string, std::string>{{"chunkSize", "100000"}, {"id", "u1"}}));

  input.resume = interrupted.resumes.back();
  const WorkerRun resumed = runAndReadWorker(encodeWorkerInput(input), std::chrono::seconds(30));
  ASSERT_TRUE(resumed.result.has_value()) << resumed.process.standardOutput;
  EXPECT_EQ(resumed.result->url, "https://files.example.com/f/u1") << resumed.result->errorMessage.value_or("");
  EXPECT_EQ(service.takePuts(), (std::vector<int>{2, 3, 4}));
  EXPECT_TRUE(resumed.resumes.empty());
  EXPECT_TRUE(service.stored() == content) << "the service holds other bytes than the file";
  ASSERT_FALSE(resumed.fractions.empty());
  for (std::size_t i = 1; i < resumed.fractions.size(); ++i) {
    EXPECT_LT(resumed.fractions[i - 1], resumed.fractions[i]);
  }
  EXPECT_EQ(resumed.fractions.back(), 1.0);
}

}  // namespace
}  // namespace tessary::testing
