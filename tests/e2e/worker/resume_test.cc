// Resuming through the real worker binary: what a script remembers comes out as resume lines at
// once, and an input's resume reaches the entry function as its last argument.

#include <gtest/gtest.h>

#include <map>
#include <optional>
#include <string>
#include <vector>

#include <tessary/protocol/messages.h>
#include "support/test_files.h"
#include "support/worker_process.h"

namespace tessary {
namespace {

using Remembered = std::map<std::string, std::string>;

// Without a file this is a screenshot run; kFile turns it into a file run, for which the worker
// calls uploadFile.
WorkerInput inputFor(const std::string& script, const std::optional<WorkerFileInfo>& file = std::nullopt) {
  WorkerInput input{script, "iVBORw0KGgo=", "shot.png", file};
  return input;
}

testing::WorkerRun run(const WorkerInput& input) {
  return testing::runAndReadWorker(encodeWorkerInput(input), std::chrono::seconds(30));
}

const WorkerFileInfo kFile{"/tmp/a.bin", "a.bin", "application/octet-stream", 3, "file", std::nullopt};

// Resume lines are compared as raw text, which also fixes their form: the keys come in
// alphabetical order, not in the script's, and an empty string or an empty object is accepted.
TEST(ResumeTest, EachRememberedObjectIsALineWrittenAtOnce) {
  WorkerInput input = inputFor(R"(
function uploadFile(file) {
  rememberForResume({uploadUrl: 'https://tus.example.test/files/1', offset: '0', empty: ''});
  console.log('between');
  rememberForResume({uploadUrl: 'https://tus.example.test/files/1', offset: '8388608'});
  rememberForResume({});
  return 'https://example.test/done';
}
)",
                               kFile);
  // Tracing makes console.log write a line at that moment; without it the text would come only in
  // the final result, and nothing would show when the resume lines were written.
  input.trace = true;
  const testing::WorkerRun result = run(input);
  ASSERT_TRUE(result.result.has_value()) << result.process.standardOutput;
  EXPECT_EQ(result.result->url, "https://example.test/done");
  EXPECT_EQ(result.undecodedLines, 0) << result.process.standardOutput;
  const std::vector<std::string> lines = result.process.lines();
  // Written as they are remembered: the console line's trace comes between the first two.
  const std::vector<std::string> expected = {
      R"({"type":"resume","resume":{"empty":"","offset":"0","uploadUrl":"https://tus.example.test/files/1"}})",
      R"({"type":"trace","event":"console","text":"between"})",
      R"({"type":"resume","resume":{"offset":"8388608","uploadUrl":"https://tus.example.test/files/1"}})",
      R"({"type":"resume","resume":{}})",
  };
  // The extra line is the result, which comes last. An ASSERT, because the loop indexes as many
  // lines as it expects.
  ASSERT_EQ(lines.size(), expected.size() + 1) << result.process.standardOutput;
  for (std::size_t i = 0; i < expected.size(); ++i) EXPECT_EQ(lines[i], expected[i]);
  EXPECT_EQ(result.resumes.size(), 3u);
}

TEST(ResumeTest, AnythingButASmallObjectOfStringsThrowsATypeErrorAndWritesNothing) {
  // The JSON of {"k":"x…"} is 8 bytes and the text: 4088 characters make exactly 4096 bytes.
  const testing::WorkerRun result = run(inputFor(R"(
function uploadFile(file) {
  var cases = [undefined, null, 'text', 5, {n: 1}, {a: 'x', b: null}, {k: new Array(4090).join('x')},
               {k: 'é' + new Array(4088).join('x')}];
  cases.forEach(function (value) {
    try { rememberForResume(value); console.log('remembered'); }
    catch (error) { console.log(error instanceof TypeError, error.message); }
  });
  rememberForResume({k: new Array(4089).join('x')});
  return 'https://example.test/done';
}
)",
                                                 kFile));
  ASSERT_TRUE(result.result.has_value()) << result.process.standardOutput;
  EXPECT_EQ(result.result->url, "https://example.test/done") << result.result->errorMessage.value_or("");
  // The leading `true` is the logged `error instanceof TypeError`.
  const std::string takes = "true rememberForResume takes an object of strings";
  // new Array(4090).join makes 4089 characters, so that case has 8 + 4089 = 4097 bytes. The last
  // case has one character fewer but reaches 8 + 2 + 4087 = 4097 as well, so the limit counts
  // bytes, not characters.
  const std::vector<std::string> expected = {
      takes + ".",
      takes + ".",
      takes + ".",
      takes + ".",
      takes + ": the value of \"n\" is not a string.",
      takes + ": the value of \"b\" is not a string.",
      takes + " of at most 4096 bytes as JSON; this one has 4097.",
      takes + " of at most 4096 bytes as JSON; this one has 4097.",  // é is two bytes
  };
  EXPECT_EQ(result.result->logs, expected);
  // Only the final call fits, with 8 + 4088 = 4096 bytes; a single resume shows that the eight
  // refused calls wrote no line.
  ASSERT_EQ(result.resumes.size(), 1u);
  EXPECT_EQ(result.resumes[0].at("k").size(), 4088u);
}

// Nothing in the script catches the TypeError, so it leaves uploadFile like another throw and is
// reported as a runtimeError, with its name in front of its message.
TEST(ResumeTest, AnUncaughtRefusalEndsTheRunWithTheTypeError) {
  const testing::WorkerRun result = run(inputFor("function uploadFile(file) { rememberForResume({n: 1}); }", kFile));
  ASSERT_TRUE(result.result.has_value()) << result.process.standardOutput;
  EXPECT_EQ(result.result->errorKind, "runtimeError");
  EXPECT_EQ(result.result->errorMessage,
            "TypeError: rememberForResume takes an object of strings: the value of \"n\" is not a string.");
  EXPECT_TRUE(result.resumes.empty());
}

// Each entry function answers with how many arguments it got and the last one as JSON.
constexpr std::string_view kReportArguments = R"(
function report(args) { return JSON.stringify([args.length, args[args.length - 1]]); }
)";

TEST(ResumeTest, TheInputsResumeIsTheEntryFunctionsLastArgumentAndOnlyThen) {
  // A screenshot goes to uploadImage where the script has one and otherwise to uploadFile, so the
  // two scripts cover both ways. The report travels back as the run's URL.
  const std::string uploadFileOnly =
      std::string(kReportArguments) + "function uploadFile() { return report(arguments); }";
  const std::string both = uploadFileOnly + "\nfunction uploadImage() { return report(arguments); }";
  const Remembered resume = {{"offset", "1024"}, {"uploadUrl", "https://tus.example.test/files/7"}};
  const std::string resumeJson = R"({"offset":"1024","uploadUrl":"https://tus.example.test/files/7"})";
  struct Case {
    std::string name;
    std::string script;
    std::optional<WorkerFileInfo> file;
    bool withResume;
    // Only the start of the answer: a file run without a resume gives `[1,` and then the file's
    // description, which isn't spelled out here.
    std::string answer;
  };
  // A resume adds one argument at the end and moves none: uploadImage gets image and file name, 2
  // arguments, and 3 with a resume. Without one no placeholder is passed, so "shot.png" stays
  // last.
  const Case cases[] = {
      {"a file", uploadFileOnly, kFile, true, "[2," + resumeJson + "]"},
      {"a screenshot to uploadImage", both, std::nullopt, true, "[3," + resumeJson + "]"},
      {"a screenshot to uploadFile", uploadFileOnly, std::nullopt, true, "[2," + resumeJson + "]"},
      {"a file, no resume", uploadFileOnly, kFile, false, "[1,"},
      {"a screenshot to uploadImage, no resume", both, std::nullopt, false, "[2,\"shot.png\"]"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    WorkerInput input = inputFor(c.script, c.file);
    if (c.withResume) input.resume = resume;
    const testing::WorkerRun result = run(input);
    ASSERT_TRUE(result.result && result.result->url) << result.process.standardOutput;
    EXPECT_EQ(result.result->url->substr(0, c.answer.size()), c.answer);
    // A resume that is passed in isn't written out again as a resume line.
    EXPECT_TRUE(result.resumes.empty());
  }
}

}  // namespace
}  // namespace tessary
