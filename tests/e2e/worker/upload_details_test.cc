// reportUploadDetails and deletion runs, through the worker binary as a host runs it: the result
// line's bytes, the TypeErrors a script sees, and deleteUpload called in place of an upload.

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <string>
#include <vector>

#include <tessary/protocol/messages.h>
#include "protocol/json_writer.h"
#include "support/test_files.h"
#include "support/worker_process.h"

namespace tessary::testing {
namespace {

namespace fs = std::filesystem;

// Base64 turns 3 bytes into 4 characters, so these 8 bytes become 12 characters, the last of them
// padding.
constexpr std::string_view kPng = "iVBORw0KGgo=";  // the eight bytes of the PNG signature

// Builds the plain input of a screenshot run, without settings, file description or delete
// request. Tests that need one of those set it on the returned value.
WorkerInput screenshotInput(std::string script) {
  WorkerInput input;
  input.script = std::move(script);
  input.imageBase64 = std::string(kPng);
  input.fileName = "shot.png";
  return input;
}

// The last line the worker wrote, which must be its result line.
std::string resultLine(const WorkerInput& input) {
  // The line is returned as raw text, not as a decoded result, so that a comparison also covers
  // key order, left-out keys and escaping.
  const WorkerRun run = runAndReadWorker(encodeWorkerInput(input));
  // A fatal assertion cannot be used in a function that returns a value. After a failure here the
  // last line is still returned, and the caller's comparison shows it.
  EXPECT_TRUE(run.resultLast) << run.process.standardOutput;
  const std::vector<std::string> lines = run.process.lines();
  // A worker that wrote nothing gives an empty string, because back() on an empty vector is
  // undefined.
  return lines.empty() ? "" : lines.back();
}

// Pastes `fields` in unchanged, so it must be the inner JSON members in the order the worker
// writes them: "url":"u","logs":[] becomes {"type":"result","result":{"url":"u","logs":[]}}.
std::string resultOf(std::string_view fields) { return R"({"type":"result","result":{)" + std::string(fields) + "}}"; }

TEST(UploadDetails, TheResultCarriesWhatTheScriptReportedAndNothingWithoutIt) {
  const struct {
    std::string name;
    std::string script;
    std::string line;
  } cases[] = {
      // The result line of a run that never reports, as it was before the details existed.
      {"no report", "function uploadImage() { return 'https://u.test/a'; }",
       resultOf(R"("url":"https://u.test/a","logs":[])")},
      {"an empty report", "function uploadImage() { reportUploadDetails({}); return 'https://u.test/a'; }",
       resultOf(R"("url":"https://u.test/a","logs":[])")},
      {"undefined and null leave a key out",
       "function uploadImage() { reportUploadDetails({thumbnailURL: undefined, deletionURL: null, deleteWith: null});"
       " return 'https://u.test/a'; }",
       resultOf(R"("url":"https://u.test/a","logs":[])")},
      {"every detail",
       "function uploadImage() { console.log('up'); reportUploadDetails({deletionURL: 'https://u.test/d?k=1',"
       " deleteWith: {z: '', a: 'k\\u00e9y\\n'}, thumbnailURL: 'https://u.test/t'}); return 'https://u.test/a'; }",
       resultOf(R"("url":"https://u.test/a","logs":["up"],"thumbnailURL":"https://u.test/t",)"
                R"("deletionURL":"https://u.test/d?k=1","deleteWith":{"a":"k)"
                "\u00e9"
                R"(y\n","z":""})")},
      {"an object without a prototype, reported in a promise after resolve",
       "function uploadImage() { return new Promise(function (resolve) { resolve('https://u.test/a');"
       " var d = Object.create(null); d.deletionURL = 'https://u.test/d'; reportUploadDetails(d); }); }",
       resultOf(R"("url":"https://u.test/a","logs":[],"deletionURL":"https://u.test/d")")},
      // Details belong to the uploaded URL: a failed run has none.
      {"a failed run", "function uploadImage() { reportUploadDetails({deletionURL: 'https://u.test/d'}); throw 'no'; }",
       resultOf(R"("errorKind":"runtimeError","errorMessage":"no","logs":[])")},
      {"a run that answers no URL",
       "function uploadImage() { reportUploadDetails({deletionURL: 'https://u.test/d'}); return ' '; }",
       resultOf(R"("errorKind":"invalidReturnValue","logs":[])")},
  };
  for (const auto& testCase : cases) {
    SCOPED_TRACE(testCase.name);
    // Each case gets a worker run of its own, which it needs because details are taken once per
    // run.
    EXPECT_EQ(resultLine(screenshotInput(testCase.script)), testCase.line);
  }
}

TEST(UploadDetails, ACallThatCannotBeTakenThrowsATypeErrorAndLeavesTheReportFree) {
  // The 8 bytes taken off are the six of {"k":" and the two of "}, which leaves 4088 characters
  // for the value. The last case below adds one more x and so reaches the 4097 bytes named in its
  // message.
  const std::string bigValue = std::string(4096 - 8, 'x');  // {"k":"..."} of exactly 4096 bytes
  // The cases go from the argument itself to its keys and then to their values. A String object is
  // refused although it prints like a string. The blank case holds U+0085, which JavaScript's
  // trim() leaves in place, so the blank test is wider than trim(). An unknown key is matched by
  // exact case: thumbnailUrl is not thumbnailURL.
  const struct {
    std::string argument;
    std::string message;
  } cases[] = {
      {"5", "reportUploadDetails takes one plain object, such as {deletionURL: \"https://...\"}."},
      {"null", "reportUploadDetails takes one plain object, such as {deletionURL: \"https://...\"}."},
      {"['https://u.test/d']", "reportUploadDetails takes one plain object, such as {deletionURL: \"https://...\"}."},
      {"{thumbnailUrl: 'https://u.test/t'}", "reportUploadDetails does not know the key \"thumbnailUrl\": it takes "
                                             "thumbnailURL, deletionURL and deleteWith."},
      {"{thumbnailURL: 5}", "reportUploadDetails: thumbnailURL must be a non-blank string, as the answer's URL is."},
      {"{deletionURL: new String('https://u.test/d')}",
       "reportUploadDetails: deletionURL must be a non-blank string, as the answer's URL is."},
      {"{deletionURL: ' \\u3000\\u0085\\n'}",
       "reportUploadDetails: deletionURL must be a non-blank string, as the answer's URL is."},
      {"{deleteWith: 'key'}", "reportUploadDetails: deleteWith must be a plain object whose values are strings."},
      {"{deleteWith: ['key']}", "reportUploadDetails: deleteWith must be a plain object whose values are strings."},
      {"{deleteWith: new Map([['k', 'v']])}",
       "reportUploadDetails: deleteWith must be a plain object whose values are strings."},
      {"{deleteWith: {k: 'v', n: 1}}", "reportUploadDetails: deleteWith.n must be a string."},
      {"{deleteWith: {k: '" + bigValue + "x'}}",
       "reportUploadDetails: deleteWith takes at most 4096 bytes as JSON, and this one has 4097."},
  };
  for (const auto& testCase : cases) {
    SCOPED_TRACE(testCase.argument);
    // A refused call counts for nothing: the valid call after it is taken.
    const WorkerRun run = runAndReadWorker(encodeWorkerInput(
        screenshotInput("function uploadImage() { try { reportUploadDetails(" + testCase.argument +
                        "); } catch (e) { console.log(e instanceof TypeError, e.message); }"
                        " reportUploadDetails({deletionURL: 'https://u.test/d'}); return 'https://u.test/a'; }")));
    ASSERT_TRUE(run.result.has_value()) << run.process.standardOutput;
    // console.log joins its arguments with a space, so "true " is the instanceof test and the rest
    // is the message. Comparing the whole vector also shows that nothing else was logged.
    EXPECT_EQ(run.result->logs, std::vector<std::string>{"true " + testCase.message});
    EXPECT_EQ(run.result->url, "https://u.test/a");
    // This value comes from the second call, so the refused one neither used up the single report
    // nor left a part of itself behind.
    EXPECT_EQ(run.result->deletionURL, "https://u.test/d");
  }

  // The bound itself is taken.
  const WorkerRun largest = runAndReadWorker(
      encodeWorkerInput(screenshotInput("function uploadImage() { reportUploadDetails({deleteWith: {k: '" + bigValue +
                                        "'}}); return 'https://u.test/a'; }")));
  ASSERT_TRUE(largest.result.has_value()) << largest.process.standardOutput;
  // The decoded value must equal all 4088 characters, which rules out a shortened one.
  EXPECT_EQ(largest.result->deleteWith, (std::map<std::string, std::string>{{"k", bigValue}}));
}

TEST(UploadDetails, TheSecondCallIsRefusedAndAnUncaughtRefusalFailsTheRun) {
  const WorkerRun twice = runAndReadWorker(encodeWorkerInput(
      screenshotInput("function uploadImage() { reportUploadDetails({deletionURL: 'https://u.test/first'});"
                      " try { reportUploadDetails({deletionURL: 'https://u.test/second'}); } catch (e) { "
                      "console.log(e.name, e.message); }"
                      " return 'https://u.test/a'; }")));
  ASSERT_TRUE(twice.result.has_value()) << twice.process.standardOutput;
  EXPECT_EQ(
      twice.result->logs,
      std::vector<std::string>{"TypeError reportUploadDetails was called already: it takes the details once per run."});
  // The refusal does not touch the details already taken: the first URL stays and the second is
  // dropped.
  EXPECT_EQ(twice.result->deletionURL, "https://u.test/first");

  // Here nothing catches the TypeError, so it ends the run like another thrown error, with its
  // name in front of the message. The empty string counts as blank, and the return after the call
  // is not reached.
  EXPECT_EQ(
      resultLine(screenshotInput("function uploadImage() { reportUploadDetails({deletionURL: ''}); return 'u'; }")),
      resultOf(R"("errorKind":"runtimeError","errorMessage":"TypeError: reportUploadDetails: deletionURL must be )"
               R"(a non-blank string, as the answer's URL is.","logs":[])"));
}

// Like the URL, the details are the script's own words: a secret setting in them is not masked,
// where the worker's own sentences hide it.
TEST(UploadDetails, AreNotMaskedLikeTheURL) {
  // The newline that ends the first piece matters: the setting is declared in a JavaScript line
  // comment, and without the line break the function would be part of that comment.
  WorkerInput input = screenshotInput(
      "// @setting token secret \u2014 the service's token\n"
      "function uploadImage() { reportUploadDetails({deletionURL: 'https://u.test/d?t=' + settings.token});"
      " return 'https://u.test/a?t=' + settings.token; }");
  // The same value goes into the returned URL and into deletionURL, so one result line shows both
  // being left as the script wrote them.
  input.settings = std::map<std::string, std::string>{{"token", "s3cr3t"}};
  EXPECT_EQ(resultLine(input),
            resultOf(R"("url":"https://u.test/a?t=s3cr3t","logs":[],"deletionURL":"https://u.test/d?t=s3cr3t")"));
}

// ---- deletion runs ------------------------------------------------------------------------------

WorkerInput deletionInput(std::string script, WorkerDeleteRequest request) {
  // The input keeps the screenshot's image and file name, so a deletion run differs from an upload
  // in its deleteRequest alone.
  WorkerInput input = screenshotInput(std::move(script));
  input.deleteRequest = std::move(request);
  return input;
}

// Gives a request with the URL and no details, as after an upload whose script reported nothing.
WorkerDeleteRequest requestFor(std::string url) { return {std::move(url), std::nullopt, std::nullopt}; }

// Each function logs its own name and returns a URL of its own, so if a deletion run called one of
// them, both the logs and the URL of the result line would differ.
constexpr std::string_view kEntryFunctions =
    "function uploadImage() { console.log('uploadImage'); return 'https://u.test/image'; }"
    "function uploadFile() { console.log('uploadFile'); return 'https://u.test/file'; }";

TEST(DeletionRun, CallsDeleteUploadWithWhatTheUploadsResultSaid) {
  // The script logs the argument count, the object it was given and the keys of deleteWith, where
  // an absent deleteWith is listed as []. Returning upload.url lets the run settle as a success.
  const std::string script = std::string(kEntryFunctions) +
                             "function deleteUpload(upload) { console.log(arguments.length, JSON.stringify(upload),"
                             " JSON.stringify(Object.keys(upload.deleteWith || {}))); return upload.url; }";
  // An absent deleteWith and an empty one both end in [], so it is the JSON before it that tells
  // them apart: the first has no such key, the second has "deleteWith":{}.
  const struct {
    std::string name;
    WorkerDeleteRequest request;
    std::string logged;
  } cases[] = {
      {"the URL only", requestFor("https://u.test/a"), R"(1 {"url":"https://u.test/a"} [])"},
      {"every key",
       {"https://u.test/a", "https://u.test/t", "https://u.test/d", {{{"key", "k/1"}, {"version", "7"}}}},
       R"(1 {"url":"https://u.test/a","thumbnailURL":"https://u.test/t","deletionURL":"https://u.test/d",)"
       R"("deleteWith":{"key":"k/1","version":"7"}} ["key","version"])"},
      {"an empty deleteWith",
       {"https://u.test/a", std::nullopt, std::nullopt, {{}}},
       R"(1 {"url":"https://u.test/a","deleteWith":{}} [])"},
  };
  for (const auto& testCase : cases) {
    SCOPED_TRACE(testCase.name);
    WorkerInput input = deletionInput(script, testCase.request);
    // The logged text contains quotes itself, so jsonQuoted turns it into the single JSON string
    // that the logs array should hold.
    EXPECT_EQ(resultLine(input),
              resultOf(R"("url":"https://u.test/a","logs":[)" + std::string(jsonQuoted(testCase.logged)) + "]"));
    // A file in the input changes nothing either.
    input.file = WorkerFileInfo{"/data/a.pdf", "a.pdf", "application/pdf", 3, "file", std::nullopt};
    EXPECT_EQ(resultLine(input),
              resultOf(R"("url":"https://u.test/a","logs":[)" + std::string(jsonQuoted(testCase.logged)) + "]"));
  }
}

TEST(DeletionRun, SettlesLikeAnUpload) {
  const WorkerDeleteRequest request = requestFor("https://u.test/a");
  // A top-level let makes no property on the global object, and such a deleteUpload is expected to
  // count as missing. A rejection with a string gives that string as the message, while a thrown
  // Error gets "Error: " in front. Returning true is not a URL, so that run fails although the
  // function itself did not.
  const struct {
    std::string name;
    std::string script;
    std::string line;
  } cases[] = {
      {"no deleteUpload", std::string(kEntryFunctions), resultOf(R"("errorKind":"missingDeleteFunction","logs":[])")},
      {"a deleteUpload that is a let", "let deleteUpload = () => 'https://u.test/a';",
       resultOf(R"("errorKind":"missingDeleteFunction","logs":[])")},
      {"a failure sentence",
       "function deleteUpload() { return Promise.reject('The server refused the deletion with status 403.'); }",
       resultOf(R"("errorKind":"runtimeError","errorMessage":"The server refused the deletion with status 403.",)"
                R"("logs":[])")},
      {"a throw", "function deleteUpload() { throw new Error('gone wrong'); }",
       resultOf(R"("errorKind":"runtimeError","errorMessage":"Error: gone wrong","logs":[])")},
      {"no URL", "function deleteUpload() { return true; }", resultOf(R"("errorKind":"invalidReturnValue","logs":[])")},
      {"a reported detail",
       "async function deleteUpload(u) { reportUploadDetails({deletionURL: 'https://u.test/d2'}); return u.url; }",
       resultOf(R"("url":"https://u.test/a","logs":[],"deletionURL":"https://u.test/d2")")},
  };
  for (const auto& testCase : cases) {
    SCOPED_TRACE(testCase.name);
    EXPECT_EQ(resultLine(deletionInput(testCase.script, request)), testCase.line);
  }
}

// The screenshot of the input is not written for a deletion run: with a temporary directory that
// does not exist (permissions would not stop a test run as root), the deletion works where the
// upload of the same input fails.
TEST(DeletionRun, WritesNoScreenshotFile) {
  ScratchDirectory temporary;
  // The parent directory exists and the child is not created, so a temporary file cannot be made
  // there, and the parent can be checked for leftovers at the end.
  const fs::path unwritable = temporary.path() / "missing";
  // There is no uploadImage, so an upload run has to hand the screenshot to uploadFile as a file
  // on disk, which is the step that needs the temporary directory.
  const std::string script = "function uploadFile(file) { return 'https://u.test/' + file.path; }"
                             "function deleteUpload(upload) { return upload.url; }";
  // Both runs go through this lambda and get the same TMPDIR, so a difference between them comes
  // from the delete request.
  const auto run = [&](const WorkerInput& input) {
    return readWorkerRun(runProcess(workerBinary(), {}, encodeWorkerInput(input), std::chrono::seconds(30),
                                    {"TMPDIR=" + unwritable.string()}));
  };

  const WorkerRun upload = run(screenshotInput(script));
  ASSERT_TRUE(upload.result.has_value()) << upload.process.standardOutput;
  // This is the control: if the upload worked too, the success of the deletion below would say
  // nothing about the screenshot.
  EXPECT_EQ(upload.result->errorKind, "runtimeError") << "the fixture no longer catches a written screenshot";

  const WorkerRun deletion = run(deletionInput(script, requestFor("https://u.test/a")));
  ASSERT_TRUE(deletion.result.has_value()) << deletion.process.standardOutput;
  EXPECT_EQ(deletion.result->url, "https://u.test/a") << deletion.process.standardOutput;
  // Checked after both runs, so neither may have created the missing directory or a file beside
  // it.
  EXPECT_TRUE(fs::is_empty(temporary.path()));
}

}  // namespace
}  // namespace tessary::testing
