// Files whose names are not UTF-8, which the worker's JSON input cannot carry, uploaded by
// tessary-upload as the files the person chose.

#include <gtest/gtest.h>
#include <simdjson.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include "history/file_digest.h"
#include "support/test_files.h"
#include "support/test_server.h"
#include "support/upload_routes.h"
#include "support/worker_process.h"
#include "tessary_upload_process.h"

#ifndef TESSARY_UPLOAD_COMMAND
#error "TESSARY_UPLOAD_COMMAND must name the tessary-upload binary"
#endif

namespace tessary::testing {
namespace {

namespace fs = std::filesystem;

class FileNamesTest : public ::testing::Test {
 protected:
  ProcessResult upload(const std::vector<std::string>& arguments) {
    std::vector<std::string> environment = TessaryUploadProcess::homeAt(scratch_.path());
    environment.push_back("PATH=/usr/bin:/bin");
    return TessaryUploadProcess{environment}.run(arguments);
  }

  ScratchDirectory scratch_;
};

// The bytes that arrive are the file's; the service and the history get the name with each
// invalid byte as U+FFFD; the history's digest is of the bytes uploaded.
TEST_F(FileNamesTest, AFileNamedInBytesThatAreNotUtf8IsUploadedWhole) {
  UploadRoutes routes;
  TestServer server(routes.adder());
  const std::string bytes = randomBytes((1 << 20) + 7, 5);
  fs::create_directory(scratch_.path() / "d\xfe");
  const fs::path file = scratch_.writeFile("d\xfe/caf\xe9 \xff.bin", bytes);
  const fs::path script = scratch_.writeFile("s.js", uploadFileScript(server.url("/upload")));

  const ProcessResult run = upload({script.string(), file.string()});
  ASSERT_EQ(run.exitStatus, 0) << run.standardError;
  const auto received = routes.uploads();
  ASSERT_EQ(received.size(), 1u);
  ASSERT_EQ(received[0].parts.size(), 1u);
  EXPECT_EQ(received[0].parts[0].fileName, "caf\xEF\xBF\xBD \xEF\xBF\xBD.bin");
  EXPECT_TRUE(received[0].parts[0].content == bytes) << received[0].parts[0].content.size() << " bytes arrived";

  const ProcessResult history = upload({"history", "--json"});
  ASSERT_EQ(history.exitStatus, 0) << history.standardError;
  simdjson::dom::parser parser;
  simdjson::dom::object entry;
  ASSERT_EQ(parser.parse(history.standardOutput).get_object().get(entry), simdjson::SUCCESS) << history.standardOutput;
  EXPECT_EQ(std::string_view(entry["fileName"].get_string().value_unsafe()), "caf\xEF\xBF\xBD \xEF\xBF\xBD.bin");
  EXPECT_EQ(std::string_view(entry["sha256"].get_string().value_unsafe()), sha256Hex({bytes}));
}

// An interrupted upload of such a file resumes with the next run of it, and only of it: two names
// that differ only in their invalid bytes (alike as JSON writes them) are two uploads.
TEST_F(FileNamesTest, AResumedUploadIsKeptForTheFileOfItsOwnBytes) {
  const fs::path first = scratch_.writeFile("a\xe9.bin", "same size");
  const fs::path second = scratch_.writeFile("a\xe8.bin", "same.size");
  fs::last_write_time(second, fs::last_write_time(first));
  const fs::path script = scratch_.writeFile("r.js", R"(
function uploadFile(file, resume) {
  if (resume !== undefined) return 'https://x.test/resumed-' + resume.which;
  rememberForResume({which: settings.which});
  throw new Error('cut short');
})");
  struct Step {
    fs::path file;
    std::string which;
    int exitStatus;
    std::string output;
  };
  const std::vector<Step> steps = {
      {first, "first", 1, ""},
      {second, "second", 1, ""},
      {first, "first", 0, "https://x.test/resumed-first\n"},
      {second, "second", 0, "https://x.test/resumed-second\n"},
  };
  for (const Step& step : steps) {
    SCOPED_TRACE(step.which);
    const ProcessResult run = upload({"--set", "which=" + step.which, script.string(), step.file.string()});
    EXPECT_EQ(run.exitStatus, step.exitStatus) << run.standardError;
    EXPECT_EQ(run.standardOutput, step.output);
  }
}

}  // namespace
}  // namespace tessary::testing
