/*
 * Drives whole script runs from a table of cases, each an upload script with its input and the
 * outcome it must settle with. The table runs twice, through runUntilSettled in this process and
 * through the worker binary, and both ways end in expectOutcome, so a case added to hostCases has
 * to hold for both. A run gets a scratch directory as its TMPDIR, which lets a case check where
 * the screenshot's temporary file lay and that it is gone. Two further tests cover a TMPDIR that
 * doesn't exist and the slot that keeps another thread's exceptions apart.
 */
#include "script_host/script_host.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <thread>

#include <tessary/protocol/messages.h>
#include "platform/js_engine.h"
#include "script_host/exception_slot.h"
#include "script_host/run_until_settled.h"
#include "support/test_files.h"
#include "support/worker_process.h"

namespace tessary {
namespace {

namespace fs = std::filesystem;
using namespace std::string_literals;

// One run of a real script, checked the same way in process and through the worker binary.
struct HostCase {
  // Designated initialisers must follow this order of declaration, and members that a case leaves
  // out take the defaults given here.
  std::string name{};
  std::string script{};
  std::string imageBase64{};
  std::string fileName = "shot.png";
  std::optional<WorkerFileInfo> file{};

  // An unset url or errorKind is itself an expectation, that the output has none; unset logs leave
  // the logs unchecked.
  std::optional<std::string> url{};
  std::optional<std::string> errorKind{};
  std::optional<std::string> errorMessage{};
  std::optional<std::string> errorMessagePrefix{};
  std::optional<std::vector<std::string>> logs{};
  // Further checks, given the temporary directory that the run used.
  std::function<void(const WorkerOutput&, const fs::path&)> alsoCheck{};
};

// GoogleTest finds this by argument-dependent lookup and prints the parameter with it; otherwise
// it would dump the bytes of the struct.
void PrintTo(const HostCase& c, std::ostream* stream) { *stream << c.name; }

constexpr std::string_view kPng = "iVBORw0KGgo=";  // the eight bytes of the PNG signature

// The size is beyond 32 bits but below 2^53, so a script can hold it exactly, and a narrowing on
// the way would change the logged digits. Absent text and empty text differ: with the first, the
// script's object has no `text` property at all.
WorkerFileInfo someFile(std::optional<std::string> text) {
  return WorkerFileInfo{"/data/report.pdf", "report.pdf", "application/pdf", 1234567890123, "file", std::move(text)};
}

// An uploadFile that logs its argument's shape and the path, and answers or fails as told.
std::string describingUploadFile(std::string_view ending) {
  // The sorted key list is given to JSON.stringify as its property list and sets the order of the
  // output, so the log doesn't depend on the order in which the host set the properties. The path
  // is logged by itself as the second line, where expectTemporaryFileGone looks for it.
  return "function uploadFile(info) {"
         "  console.log(JSON.stringify(info, Object.keys(info).sort()), typeof info.size, 'text' in info);"
         "  console.log(info.path); " +
         std::string(ending) + " }";
}

// The path that describingUploadFile logged no longer exists, and lay in the temporary directory.
void expectTemporaryFileGone(const WorkerOutput& output, const fs::path& directory) {
  // A failing ASSERT leaves only this helper and its caller goes on, so code after the call must
  // still cope with too few logs, as screenshotDescription and at(0) do.
  ASSERT_EQ(output.logs.size(), 2u);
  const fs::path path = output.logs[1];
  EXPECT_EQ(path.parent_path(), directory);
  EXPECT_EQ(path.filename().string().rfind("tessary-upload-", 0), 0u);
  EXPECT_FALSE(fs::exists(path));
}

// The temporary path isn't known beforehand, so it is taken from the second log line and the
// comparison covers the rest. The final `false` says that a screenshot's description has no
// `text`.
std::string screenshotDescription(std::int64_t size, const WorkerOutput& output) {
  return "{\"captureType\":\"screenshot\",\"fileName\":\"shot.png\",\"mimeType\":\"image/png\",\"path\":" +
         std::string("\"") + (output.logs.size() > 1 ? output.logs[1] : "") + "\",\"size\":" + std::to_string(size) +
         "} number false";
}

// The error kind tells how far a run got. A throw while the script is evaluated gives syntaxError,
// even for a TypeError; a failure in preparing or calling the entry function, or a rejection,
// gives runtimeError; an answer that is no string, or a blank one, gives invalidReturnValue.
// Top-level let and const don't become properties of the global object, and entry functions
// declared so count as missing, whereas `var uploadFile = 5` is found and fails with a TypeError.
std::vector<HostCase> hostCases() {
  // Cases about top-level code append this, so that a run that gets through evaluation ends with a
  // URL and not with missingFunction.
  const std::string okImage = "function uploadImage() { return 'https://example.test/a.png'; }";
  // When toString throws inside console.log, the argument is logged as undefined and the script
  // goes on, yet the evaluation still fails with that exception, unless a later one replaces it.
  // The NUL case needs the s suffix: a plain literal would end the script at the NUL, whereas here
  // the string keeps its three characters, hence u3.
  std::vector<HostCase> cases = {
      // Evaluation and the console.
      {.name = "SyntaxError", .script = "function (", .errorKind = "syntaxError", .errorMessagePrefix = "SyntaxError"},
      {.name = "TopLevelThrowOfAnError",
       .script = "console.log('before'); throw new Error('boom');",
       .errorKind = "syntaxError",
       .errorMessage = "Error: boom",
       .logs = std::vector<std::string>{"before"}},
      {.name = "TopLevelThrowOfABareString",
       .script = "throw 'plain words';",
       .errorKind = "syntaxError",
       .errorMessage = "plain words"},
      {.name = "ConsoleConversions",
       .script = "console.log('a', 1, true, null, undefined); console.log({}); console.log([1, 2]); console.log();"
                 "__nativeConsoleLog('direct', 2); " +
                 okImage,
       .url = "https://example.test/a.png",
       .logs = std::vector<std::string>{"a 1 true null undefined", "[object Object]", "1,2", "", "direct 2"}},
      {.name = "ScriptReplacesConsole",
       .script =
           "var console = { log: function(m) { __nativeConsoleLog('mine: ' + m); } }; console.log('x'); " + okImage,
       .url = "https://example.test/a.png",
       .logs = std::vector<std::string>{"mine: x"}},
      {.name = "ConsoleMemberOtherThanLog",
       .script = "console.warn('x'); " + okImage,
       .errorKind = "syntaxError",
       .errorMessagePrefix = "TypeError"},
      {.name = "LoggedObjectWhoseToStringThrows",
       .script = "console.log({ toString() { throw new Error('inner'); } }); console.log('went on'); " + okImage,
       .errorKind = "syntaxError",
       .errorMessage = "Error: inner",
       .logs = std::vector<std::string>{"undefined", "went on"}},
      {.name = "LastOfTwoExceptionsWins",
       .script = "console.log({ toString() { throw new Error('first'); } }); throw new Error('second');",
       .errorKind = "syntaxError",
       .errorMessage = "Error: second",
       .logs = std::vector<std::string>{"undefined"}},
      {.name = "ExceptionWithoutText",
       .script = "throw { toString() { throw new Error('no text'); } };",
       .errorKind = "syntaxError",
       .errorMessage = "Unknown JavaScript error"},
      {.name = "NulInsideTheScript",
       .script = "var s = 'a\0b'; function uploadImage() { return 'u' + s.length; }"s,
       .url = "u3"},

      // Entry dispatch.
      {.name = "NoEntryFunction", .script = "var x = 1;", .errorKind = "missingFunction"},
      {.name = "LetAndConstEntriesCountAsMissing",
       .script = "let uploadImage = () => 'a'; const uploadFile = () => 'b';",
       .errorKind = "missingFunction"},
      {.name = "FileWithConstUploadFile",
       .script = "const uploadFile = () => 'b'; function uploadImage() { return 'image'; }",
       .file = someFile(std::nullopt),
       .errorKind = "missingFileFunction"},
      {.name = "NumberAsUploadFile",
       .script = "var uploadFile = 5;",
       .file = someFile(std::nullopt),
       .errorKind = "runtimeError",
       .errorMessagePrefix = "TypeError"},
      {.name = "SynchronousThrow",
       .script = "function uploadImage() { console.log('called'); throw new Error('sync'); }",
       .errorKind = "runtimeError",
       .errorMessage = "Error: sync",
       .logs = std::vector<std::string>{"called"}},
      {.name = "FileDescriptionWithoutText",
       .script = describingUploadFile("return 'https://example.test/f';") +
                 " function uploadImage() { return 'not consulted'; }",
       .imageBase64 = std::string(kPng),
       .file = someFile(std::nullopt),
       .url = "https://example.test/f",
       .logs =
           std::vector<std::string>{
               "{\"captureType\":\"file\",\"fileName\":\"report.pdf\",\"mimeType\":\"application/pdf\","
               "\"path\":\"/data/report.pdf\",\"size\":1234567890123} number false",
               "/data/report.pdf"}},
      {.name = "FileDescriptionWithText",
       .script = "function uploadFile(info) { return 'https://example.test/' + info.text + typeof info.text; }",
       .file = someFile(std::string("")),
       .url = "https://example.test/string"},
      {.name = "ScreenshotThroughUploadImage",
       .script = "function uploadImage(data, name) { return data + '|' + name; }"
                 " function uploadFile() { return 'not consulted'; }",
       .imageBase64 = "data:image/png;base64," + std::string(kPng),
       .url = "data:image/png;base64," + std::string(kPng) + "|shot.png",
       .alsoCheck = [](const WorkerOutput&, const fs::path& directory) { EXPECT_TRUE(fs::is_empty(directory)); }},
      {.name = "ScreenshotThroughUploadFile",
       .script = describingUploadFile("return 'https://example.test/s';"),
       .imageBase64 = "data:image/png;base64," + std::string(kPng),
       .url = "https://example.test/s",
       .alsoCheck =
           [](const WorkerOutput& output, const fs::path& directory) {
             expectTemporaryFileGone(output, directory);
             // The size is that of the decoded image without its data URL header: 12 base64
             // characters, one of them padding, make 8 bytes. The SVG header in a later case isn't
             // removed, so the preparation fails there before the script can log anything.
             EXPECT_EQ(output.logs.at(0), screenshotDescription(8, output));
           }},
      {.name = "EmptyScreenshotGivesAnEmptyFile",
       .script = describingUploadFile("return 'https://example.test/e';"),
       .fileName = "shot.png",
       .url = "https://example.test/e",
       .alsoCheck =
           [](const WorkerOutput& output, const fs::path& directory) {
             expectTemporaryFileGone(output, directory);
             // An empty image still gets a file, of 0 bytes, while the base64 text without its
             // padding in a later case is refused and leaves no file behind.
             EXPECT_EQ(output.logs.at(0), screenshotDescription(0, output));
           }},
      {.name = "TemporaryFileGoneAfterFailure",
       .script = describingUploadFile("throw new Error('after the file');"),
       .imageBase64 = std::string(kPng),
       .errorKind = "runtimeError",
       .errorMessage = "Error: after the file",
       .alsoCheck = expectTemporaryFileGone},
      {.name = "SvgHeaderIsNotRemoved",
       .script = describingUploadFile("return 'x';"),
       .imageBase64 = "data:image/svg+xml;base64," + std::string(kPng),
       .errorKind = "runtimeError",
       .errorMessage = "The screenshot couldn't be prepared for upload.",
       .logs = std::vector<std::string>{}},
      {.name = "LineBrokenBase64",
       .script = describingUploadFile("return 'x';"),
       .imageBase64 = "iVBORw0K\nGgo=",
       .errorKind = "runtimeError",
       .errorMessage = "The screenshot couldn't be prepared for upload."},
      {.name = "MissingPadding",
       .script = describingUploadFile("return 'x';"),
       .imageBase64 = "iVBORw0KGgo",
       .errorKind = "runtimeError",
       .errorMessage = "The screenshot couldn't be prepared for upload.",
       .alsoCheck = [](const WorkerOutput&, const fs::path& directory) { EXPECT_TRUE(fs::is_empty(directory)); }},

      // Settlement.
      {.name = "BlankString",
       .script = "function uploadImage() { return ' \\n\\t\\u3000'; }",
       .errorKind = "invalidReturnValue"},
      {.name = "EmptyString", .script = "function uploadImage() { return ''; }", .errorKind = "invalidReturnValue"},
      {.name = "LeadingSpaceKept",
       .script = "function uploadImage() { return ' https://example.test/a '; }",
       .url = " https://example.test/a "},
      {.name = "Undefined", .script = "function uploadImage() { }", .errorKind = "invalidReturnValue"},
      {.name = "Null", .script = "function uploadImage() { return null; }", .errorKind = "invalidReturnValue"},
      {.name = "Number", .script = "function uploadImage() { return 5; }", .errorKind = "invalidReturnValue"},
      {.name = "PlainObject",
       .script = "function uploadImage() { return { url: 'x' }; }",
       .errorKind = "invalidReturnValue"},
      {.name = "ThenIsFive",
       .script = "function uploadImage() { return { then: 5 }; }",
       .errorKind = "runtimeError",
       .errorMessagePrefix = "TypeError"},
      {.name = "ThenThrows",
       .script = "function uploadImage() { return { then() { throw new Error('in then'); } }; }",
       .errorKind = "runtimeError",
       .errorMessage = "Error: in then"},
      {.name = "AsyncResolves",
       .script =
           "async function uploadImage() { await null; console.log('resumed'); return 'https://example.test/p'; }",
       .url = "https://example.test/p",
       .logs = std::vector<std::string>{"resumed"}},
      {.name = "AsyncThrows",
       .script = "async function uploadImage() { await 1; throw new Error('nope'); }",
       .errorKind = "runtimeError",
       .errorMessage = "Error: nope"},
      {.name = "RejectedWithUndefined",
       .script = "function uploadImage() { return Promise.reject(undefined); }",
       .errorKind = "runtimeError",
       .errorMessage = "undefined"},
      {.name = "RejectedWithoutAReason",
       .script = "function uploadImage() { return { then(resolve, reject) { reject(); } }; }",
       .errorKind = "runtimeError",
       .errorMessage = "Upload script rejected without a reason."},
      {.name = "RejectedWithAReasonWithoutText",
       .script = "function uploadImage() { return Promise.reject({ toString() { throw 1; } }); }",
       .errorKind = "runtimeError",
       .errorMessage = "Upload script rejected without a reason."},
      {.name = "FulfilledWithAnObject",
       .script = "function uploadImage() { return Promise.resolve({ url: 'https://example.test/o' }); }",
       .errorKind = "invalidReturnValue"},
      {.name = "FulfilledWithANumber",
       .script = "function uploadImage() { return Promise.resolve(7); }",
       .errorKind = "invalidReturnValue"},
      {.name = "FulfilledWithABlankString",
       .script = "function uploadImage() { return Promise.resolve('\\u2028'); }",
       .errorKind = "invalidReturnValue"},
      // Runs that can no longer end: nothing is left that could settle them.
      {.name = "PromisePendingOnNothing",
       .script = "function uploadImage() { console.log('waiting'); return new Promise(() => {}); }",
       .errorKind = "runtimeError",
       .errorMessage = "The upload script finished without producing a result.",
       .logs = std::vector<std::string>{"waiting"}},
      {.name = "ThenableThatNeverCalls",
       .script =
           "function uploadImage() { return { then(resolve, reject) { globalThis.kept = [resolve, reject]; } }; }",
       .errorKind = "runtimeError",
       .errorMessage = "The upload script finished without producing a result."},
      {.name = "PendingScreenshotRunRemovesItsFile",
       .script = describingUploadFile("return new Promise(() => {});"),
       .imageBase64 = std::string(kPng),
       .errorKind = "runtimeError",
       .errorMessage = "The upload script finished without producing a result.",
       .alsoCheck = expectTemporaryFileGone},
      {.name = "ThenableCallingBothCallbacks",
       .script = "function uploadImage() { return { then(resolve, reject) { console.log('before');"
                 "  resolve('https://example.test/first'); reject(new Error('late')); console.log('after'); } }; }",
       .url = "https://example.test/first",
       .logs = std::vector<std::string>{"before"}},
  };
  // The closing cases fix how a run ends. Once nothing is left that could settle it, a pending
  // promise gives an error instead of an endless wait, even if the script kept resolve and reject.
  // The first callback settles for good: in the last case the later reject changes nothing, and
  // `after` is missing because the logs end at settlement.
  return cases;
}

void expectOutcome(const HostCase& c, const WorkerOutput& output, const fs::path& directory) {
  EXPECT_EQ(output.url, c.url);
  EXPECT_EQ(output.errorKind, c.errorKind);
  if (c.errorMessage) {
    EXPECT_EQ(output.errorMessage, c.errorMessage);
  } else if (c.errorMessagePrefix) {
    ASSERT_TRUE(output.errorMessage);
    EXPECT_EQ(output.errorMessage->rfind(*c.errorMessagePrefix, 0), 0u) << *output.errorMessage;
  } else {
    // With neither field set the output must carry no message, as for missingFunction and
    // invalidReturnValue.
    EXPECT_EQ(output.errorMessage, std::nullopt);
  }
  if (c.logs) {
    EXPECT_EQ(output.logs, *c.logs);
  }
  if (c.alsoCheck) {
    c.alsoCheck(output, directory);
  }
}

WorkerInput inputOf(const HostCase& c) { return WorkerInput{c.script, c.imageBase64, c.fileName, c.file}; }

// Each case gets an empty temporary directory of its own.
class HostCaseTest : public ::testing::TestWithParam<HostCase> {
 protected:
  // As a fixture member it outlives the run, so the checks can look into the directory after the
  // run has ended.
  testing::ScratchDirectory directory_;
};

// GoogleTest makes this part of the test's name, so case names must be unique and consist of
// letters, digits and underscores.
std::string caseName(const ::testing::TestParamInfo<HostCase>& info) { return info.param.name; }

// GoogleTest ties tests and their instantiation to one fixture class, so each way of running the
// table has a class of its own.
class ScriptHostInProcess : public HostCaseTest {};

TEST_P(ScriptHostInProcess, Settles) {
  const char* previous = std::getenv("TMPDIR");
  // A copy, because the pointer from getenv may no longer be valid once setenv has run.
  const std::optional<std::string> saved = previous ? std::optional<std::string>(previous) : std::nullopt;
  ::setenv("TMPDIR", directory_.path().c_str(), 1);
  const WorkerOutput output = runUntilSettled(inputOf(GetParam()), [](double) {});
  // TMPDIR is shared by the whole test process, so it is put back, or removed if it was not set,
  // before the checks; later tests would otherwise use this case's directory.
  saved ? ::setenv("TMPDIR", saved->c_str(), 1) : ::unsetenv("TMPDIR");
  expectOutcome(GetParam(), output, directory_.path());
}

INSTANTIATE_TEST_SUITE_P(Cases, ScriptHostInProcess, ::testing::ValuesIn(hostCases()), caseName);

// The same cases through the real binary, run as the host runs it.
class WorkerBinary : public HostCaseTest {};

TEST_P(WorkerBinary, Settles) {
  // TMPDIR goes to the child process alone, so nothing has to be restored here.
  const auto run = tessary::testing::readWorkerRun(
      tessary::testing::runProcess(TESSARY_WORKER_BINARY, {}, encodeWorkerInput(inputOf(GetParam())),
                                   std::chrono::seconds(30), {"TMPDIR=" + directory_.path().string()}));
  ASSERT_FALSE(run.process.timedOut);
  // A script that fails is still a completed run: the process exits with 0, writes nothing to
  // standard error and reports the failure in its one output line.
  EXPECT_EQ(run.process.exitStatus, 0);
  EXPECT_EQ(run.process.standardError, "");
  ASSERT_EQ(run.process.lines().size(), 1u) << run.process.standardOutput;
  ASSERT_TRUE(run.result) << "not a result line: " << run.process.standardOutput;
  expectOutcome(GetParam(), *run.result, directory_.path());
}

INSTANTIATE_TEST_SUITE_P(Cases, WorkerBinary, ::testing::ValuesIn(hostCases()), caseName);

TEST(WorkerBinaryScreenshot, AnUnwritableTemporaryDirectoryFailsThePreparation) {
  HostCase c{.name = "unwritable", .script = describingUploadFile("return 'x';"), .imageBase64 = std::string(kPng)};
  const auto run = tessary::testing::readWorkerRun(
      tessary::testing::runProcess(TESSARY_WORKER_BINARY, {}, encodeWorkerInput(inputOf(c)), std::chrono::seconds(30),
                                   {"TMPDIR=/nonexistent/tessary-test"}));
  ASSERT_EQ(run.process.lines().size(), 1u) << run.process.standardOutput;
  ASSERT_TRUE(run.result) << "not a result line: " << run.process.standardOutput;
  EXPECT_EQ(run.result->errorKind, "runtimeError");
  // A file that can't be created adds the system's reason; an image that can't be decoded gives
  // the same sentence without one, as in LineBrokenBase64.
  EXPECT_EQ(run.result->errorMessage, "The screenshot couldn't be prepared for upload: No such file or directory.");
  // describingUploadFile logs before it does anything else, so empty logs show that uploadFile
  // wasn't called.
  EXPECT_TRUE(run.result->logs.empty());
}

// The per-thread exception slot: an exception raised by a script callback on another thread is
// never read as the failure of the owning thread's call.
TEST(ExceptionSlot, RecordsOnlyExceptionsOfItsOwnThread) {
  auto context = JsContext::create();
  ASSERT_TRUE(context);
  auto slot = std::make_shared<ExceptionSlot>();
  context->setExceptionHandler([slot](const std::optional<JsValue>& exception) { slot->record(exception); });
  ASSERT_TRUE(context->evaluate("function fail(text) { throw new Error(text); }"));
  auto fail = context->global("fail");
  // join makes sure that the call and its handler are over before the slot is read. The call does
  // fail, so the slot is empty because of the thread and not for want of an exception.
  std::thread([&] { EXPECT_FALSE(fail.call({std::string("network")})); }).join();
  EXPECT_EQ(slot->message(), std::nullopt);
  EXPECT_FALSE(fail.call({std::string("main")}));
  EXPECT_EQ(slot->message(), "Error: main");
  // Clearing takes the slot back to no message, so a later check can't take this failure for its
  // own.
  slot->clear();
  EXPECT_EQ(slot->message(), std::nullopt);
}

}  // namespace
}  // namespace tessary
