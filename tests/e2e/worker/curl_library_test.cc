// libcurl opened on first use, seen through the worker binary with a libcurl.so.4 of the test's
// own making first on the library path: a run that makes no request never opens it, and one that
// does gets a reply with the reason instead of a crash.

#include <dlfcn.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <tessary/protocol/messages.h>
#include "support/process_probes.h"
#include "support/test_files.h"
#include "support/worker_process.h"

namespace tessary {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view kUnavailable = "The URL loading library could not be loaded: ";

// Counts the places where `text` holds `part`.
int occurrences(std::string_view text, std::string_view part) {
  int count = 0;
  for (auto at = text.find(part); at != std::string_view::npos; at = text.find(part, at + part.size())) ++count;
  return count;
}

// A worker input for a file upload whose script makes a request and a multipart upload, logs both
// replies and then answers with a URL.
std::string requestingInput(const fs::path& file) {
  const std::string script = R"(
function logReply(start) {
  return new Promise(function (resolve) {
    start(function (error, status, body) { console.log(JSON.stringify([error, status, body])); resolve(); });
  });
}
function uploadFile(file) {
  return logReply(function (reply) { nativeHTTPRequest('http://127.0.0.1:1/', 'GET', {}, '', reply); })
    .then(function () {
      return logReply(function (reply) { nativeUploadFile('http://127.0.0.1:1/u', 'POST', {}, file.path, {}, reply); });
    })
    .then(function () { return 'https://example.test/done'; });
})";
  return encodeWorkerInput(
      WorkerInput{script, "", "a.bin",
                  WorkerFileInfo{file.string(), "a.bin", "application/octet-stream", 3, "file", std::nullopt}});
}

class CurlLibraryTest : public ::testing::Test {
 protected:
  // Runs the worker with `library` in place of libcurl.so.4.
  testing::ProcessResult runWith(const fs::path& library, const std::string& input) {
    return testing::runProcess(TESSARY_WORKER_BINARY, {}, input, std::chrono::seconds(30),
                               {"LD_LIBRARY_PATH=" + library.parent_path().string()});
  }

  testing::ScratchDirectory scratch_;
  const fs::path directory_ = scratch_.path();
  const fs::path file_ = scratch_.writeFile("a.bin", "abc");
};

TEST_F(CurlLibraryTest, ATrivialRunNeverOpensTheLibrary) {
  const fs::path broken = directory_ / "libcurl.so.4";
  std::ofstream(broken) << "not a shared library";
  const auto result = runWith(
      broken,
      R"({"script":"function uploadImage() { return 'https://example.test/x'; }","imageBase64":"","fileName":"x"})");
  EXPECT_EQ(result.exitStatus, 0);
  EXPECT_EQ(result.standardOutput, R"({"type":"result","result":{"url":"https://example.test/x","logs":[]}})"
                                   "\n");
}

TEST_F(CurlLibraryTest, RequestsAndUploadsReplyWithTheReasonWhenTheLibraryCannotBeUsed) {
#if TESSARY_THREAD_SANITIZER
  // The replies reach the script from a session thread through JavaScriptCore's own locks, which
  // ThreadSanitizer cannot see in the uninstrumented library: it reports races the engine does not
  // have, as for every worker run that delivers a reply.
  GTEST_SKIP() << "JavaScriptCore's locks are invisible to ThreadSanitizer";
#endif
  // A file that is no shared library, and a shared library without libcurl's functions (the
  // C library, which the worker has loaded already, under libcurl's name).
  Dl_info otherLibrary{};
  ASSERT_NE(::dladdr(reinterpret_cast<void*>(&::getpid), &otherLibrary), 0);
  ASSERT_NE(otherLibrary.dli_fname, nullptr);
  const fs::path notALibrary = directory_ / "text" / "libcurl.so.4";
  const fs::path withoutCurl = directory_ / "other" / "libcurl.so.4";
  fs::create_directories(notALibrary.parent_path());
  fs::create_directories(withoutCurl.parent_path());
  std::ofstream(notALibrary) << "not a shared library";
  fs::create_symlink(fs::canonical(otherLibrary.dli_fname), withoutCurl);
  struct Case {
    fs::path fake;
    std::string reason;  // how the sentence goes on
  };
  const std::vector<Case> cases = {
      {notALibrary, notALibrary.string() + ": "},  // then the dynamic linker's own words
      {withoutCurl, "libcurl.so.4 has no function curl_global_init."},
  };
  for (const auto& [fake, reason] : cases) {
    SCOPED_TRACE(fake);
    const auto result = runWith(fake, requestingInput(file_));
    EXPECT_EQ(result.exitStatus, 0);
    EXPECT_EQ(result.standardError, "");
    const std::vector<std::string> lines = result.lines();
    ASSERT_EQ(lines.size(), 1u) << result.standardOutput;
    const std::string& line = lines[0];
    EXPECT_NE(line.find(R"("url":"https://example.test/done")"), std::string::npos) << line;
    // Both replies carry the sentence, with no status and no body.
    EXPECT_EQ(occurrences(line, std::string(kUnavailable) + reason), 2) << line;
    EXPECT_EQ(occurrences(line, R"(\",0,\"\"])"), 2) << line;
  }
}

}  // namespace
}  // namespace tessary
