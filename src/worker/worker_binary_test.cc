// The worker binary run as the host runs it: input on standard input, lines read back.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/worker_process.h"
#include "worker/messages.h"

namespace tessary {
namespace {

// The same text stands in settings_test.cc; a change to the worker's sentence must reach both.
const std::string kMalformedInputLine =
    R"({"type":"result","result":{"errorKind":"runtimeError","errorMessage":"Worker received malformed input.","logs":[]}})"
    "\n";

// A complete file object, so the cases that use it are refused for the key missing beside it and
// not for the file.
const std::string kFile =
    R"({"path":"/tmp/a.png","fileName":"a.png","mimeType":"image/png","size":3,"captureType":"screenshot"})";

TEST(WorkerBinary, AnswersMalformedInputWithOneLineAndStatusOne) {
  // Most inputs are one step away from a valid one, so each shows a single rule. The array wraps
  // an otherwise complete object, the size 12.5 is a number but not a whole one, and the byte C3
  // opens a two-byte UTF-8 sequence that the quote after it cannot complete.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"empty input", ""},
      {"whitespace only", "\n"},
      {"not JSON", "hello"},
      {"truncated", R"({"script":"","imageBase64":"",)"},
      {"an array", R"([{"script":"","imageBase64":"","fileName":""}])"},
      {"a string", R"("x")"},
      {"missing script", R"({"imageBase64":"","fileName":""})"},
      {"script as number", R"({"script":7,"imageBase64":"","fileName":""})"},
      {"null fileName", R"({"script":"","imageBase64":"","fileName":null})"},
      {"file without imageBase64", R"({"script":"","fileName":"","file":)" + kFile + "}"},
      {"file without fileName", R"({"script":"","imageBase64":"","file":)" + kFile + "}"},
      {"file as text", R"({"script":"","imageBase64":"","fileName":"","file":"/tmp/a.png"})"},
      {"fractional size",
       R"({"script":"","imageBase64":"","fileName":"","file":{"path":"p","fileName":"f","mimeType":"m","size":12.5,"captureType":"c"}})"},
      {"invalid UTF-8", "{\"script\":\"\xC3\",\"imageBase64\":\"\",\"fileName\":\"\"}"},
      // Larger than any pipe buffer, so the worker must read it all before it answers.
      {"twenty megabytes without fileName", R"({"script":"","imageBase64":")" + std::string(20 << 20, 'A') + "\"}"},
  };
  for (const auto& [name, input] : cases) {
    SCOPED_TRACE(name);
    const testing::ProcessResult result = testing::runWorker(input);
    // Checked apart from the status, so that a worker still waiting for input shows up as a hang.
    EXPECT_FALSE(result.timedOut);
    EXPECT_EQ(result.exitStatus, 1);
    EXPECT_EQ(result.standardOutput, kMalformedInputLine);
    EXPECT_EQ(result.standardError, "");
  }
}

// The test above fixes the bytes; this one shows that the host's decoder turns them into a result
// without a URL, with the kind and the sentence in their own fields.
TEST(WorkerBinary, MalformedInputLineReadsBackAsTheMalformedOutcome) {
  const testing::ProcessResult result = testing::runWorker("{");
  ASSERT_EQ(result.lines().size(), 1u);
  std::optional<WorkerMessage> message = decodeWorkerMessage(result.lines()[0]);
  ASSERT_TRUE(message.has_value());
  EXPECT_EQ(*message, WorkerMessage::resultOf({std::nullopt, "runtimeError", "Worker received malformed input.", {}}));
}

// Status zero means that the worker read its input and answered, not that the script succeeded:
// the missing entry function ends with zero as well.
TEST(WorkerBinary, EndsEveryRunWithOneResultLineAndStatusZero) {
  struct RunCase {
    std::string name;
    std::string input;
    WorkerOutput expected;
  };
  // In the first input "file":null counts as no file, so uploadImage is the function called. The
  // second expects the error kind alone, with no message and no logs.
  const std::vector<RunCase> cases = {
      {"a url returned at once, unknown keys ignored",
       R"({"version":3,"script":"function uploadImage(){ console.log('a'); return 'https://example.test/x'; }","imageBase64":"","fileName":"x.png","file":null,"extra":{"file":1}})",
       {"https://example.test/x", {}, {}, {"a"}}},
      {"a missing entry function", R"({"script":"var x = 1;","imageBase64":"","fileName":"x.png"})",
       {{}, "missingFunction", {}, {}}},
  };
  for (const auto& testCase : cases) {
    SCOPED_TRACE(testCase.name);
    const testing::ProcessResult result = testing::runWorker(testCase.input);
    EXPECT_EQ(result.exitStatus, 0);
    EXPECT_EQ(result.standardError, "");
    // Must hold before lines()[0] and back() are used below.
    ASSERT_EQ(result.lines().size(), 1u) << result.standardOutput;
    EXPECT_EQ(result.standardOutput.back(), '\n');
    EXPECT_EQ(decodeWorkerMessage(result.lines()[0]), WorkerMessage::resultOf(testCase.expected));
  }
}

}  // namespace
}  // namespace tessary
