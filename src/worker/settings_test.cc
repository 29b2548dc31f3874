// The host's settings as the script sees them, through the real worker binary.

#include <gtest/gtest.h>

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "messages/json_writer.h"
#include "messages/messages.h"
#include "support/test_server.h"
#include "support/worker_process.h"

namespace tessary {
namespace {

// A screenshot run of `script` with `settings`, or without the key.
std::string inputWith(const std::string& script, std::optional<std::map<std::string, std::string>> settings) {
  WorkerInput input{script, "", "shot.png", std::nullopt};
  // An empty map and no map are different inputs: the first still gives the script a frozen object
  // without keys, the second gives it no global at all, as the cases "empty" and "absent" below
  // show.
  input.settings = std::move(settings);
  return encodeWorkerInput(input);
}

// Compared with the whole of standard output, so the order of the keys, the empty logs and the
// closing newline all count.
const std::string kMalformedInputLine =
    R"({"type":"result","result":{"errorKind":"runtimeError","errorMessage":"Worker received malformed input.","logs":[]}})"
    "\n";

// What the script sees of `settings`, and whether it can change it, in sloppy and in strict code.
constexpr const char* kInspectingScript = R"(
function uploadImage() {
  if (typeof settings === "undefined") return "no settings";
  settings.token = "changed"; settings.added = "x"; delete settings.region;
  var strict = (function () { "use strict"; try { settings.token = "y"; return "writable"; } catch (e) { return e.name; } })();
  return JSON.stringify([Object.keys(settings), settings.token, settings.region, Object.isFrozen(settings), strict]);
})";

// The script reports what it saw as its upload URL, so each case needs only one comparison, of
// run.result->url with the text the script should have returned.
TEST(WorkerSettings, BecomeAFrozenGlobalOnlyWhenTheKeyIsPresent) {
  struct Case {
    std::string name;
    std::string input;
    std::string url;
  };
  // In "present" the keys come back as region, token because std::map sorts them. The sloppy
  // assignments and the delete fail silently on a frozen object, while the strict one throws
  // TypeError. In "empty" the two missing properties are undefined, which JSON.stringify writes as
  // null inside an array. The "null" input is put together by hand because inputWith can only give
  // a map or leave the key out. A top-level let would be a SyntaxError beside a non-configurable
  // global property of the same name, so that case also limits how the global may be defined.
  const std::vector<Case> cases = {
      {"present", inputWith(kInspectingScript, std::map<std::string, std::string>{{"token", "t0k\"en\n"}, {"region", "eu-1"}}),
       R"([["region","token"],"t0k\"en\n","eu-1",true,"TypeError"])"},
      {"empty", inputWith(kInspectingScript, std::map<std::string, std::string>{}), R"([[],null,null,true,"TypeError"])"},
      {"absent", inputWith(kInspectingScript, std::nullopt), "no settings"},
      {"null", R"({"script":)" + jsonQuoted(kInspectingScript) + R"(,"imageBase64":"","fileName":"","settings":null})",
       "no settings"},
      {"the script's own var wins",
       inputWith("var settings = {token: 'own'}; function uploadImage() { return settings.token; }", {{{"token", "host"}}}),
       "own"},
      {"the script's own let wins",
       inputWith("let settings = 'own'; function uploadImage() { return settings; }", {{{"token", "host"}}}), "own"},
      {"the script's own function wins",
       inputWith("function settings() {} function uploadImage() { return typeof settings; }", {{{"token", "host"}}}),
       "function"},
  };
  for (const auto& testCase : cases) {
    SCOPED_TRACE(testCase.name);
    const testing::WorkerRun run = testing::runAndReadWorker(testCase.input);
    EXPECT_EQ(run.process.exitStatus, 0);
    // Stops the whole test, not just this case, since the lines below dereference the result.
    ASSERT_TRUE(run.result.has_value()) << run.process.standardOutput;
    EXPECT_EQ(run.result->errorMessage, std::nullopt);
    EXPECT_EQ(run.result->url, testCase.url);
  }
}

// An explicit null counts as no settings in the test above; a null inside the object is refused
// here, like a number or a nested object.
TEST(WorkerSettings, NotAnObjectOfStringsIsMalformedInput) {
  for (const std::string settings : {R"(["a"])", R"("token=x")", "7", R"({"a":1})", R"({"a":"x","b":null})", R"({"a":{}})"}) {
    SCOPED_TRACE(settings);
    // The JSON is joined from text because WorkerInput holds a map of strings and could not
    // express these values. The script itself is valid and would return 'u', so only the settings
    // can cause the refusal.
    const testing::ProcessResult result =
        testing::runWorker(R"({"script":"function uploadImage() { return 'u'; }","imageBase64":"","fileName":"","settings":)" +
                           settings + "}");
    EXPECT_EQ(result.exitStatus, 1);
    EXPECT_EQ(result.standardOutput, kMalformedInputLine);
  }
}

TEST(WorkerSettings, NoValueAppearsInTheWorkersOwnErrorSentences) {
  // The space in the host makes the URL invalid, so the callback receives the worker's error
  // sentence, and the script hands it back as its result URL, where the test can read it.
  const std::string script = R"(
function uploadImage() {
  return new Promise(function (resolve) {
    nativeHTTPRequest("http://exa mple/hook?key=" + settings.key, "GET", {}, null, function (error) { resolve(error); });
  });
})";
  const testing::WorkerRun run = testing::runAndReadWorker(inputWith(script, {{{"key", "s3cr3t"}, {"unused", ""}}}));
  ASSERT_TRUE(run.result.has_value()) << run.process.standardOutput;
  // The full sentence is compared: the name stands exactly where the value was, and the rest of
  // the URL, its space included, is kept.
  EXPECT_EQ(run.result->url, "Invalid URL: http://exa mple/hook?key=(setting key)");
}

// The engine quotes the text that JSON.parse refused; the stuck-run sentence quotes the exception.
TEST(WorkerSettings, NoValueAppearsInTheStuckRunSentence) {
  // The executor takes no resolve function, so the promise can never settle. The callback ignores
  // its arguments and throws in JSON.parse, however the request ended.
  const std::string script = R"(
function uploadImage() {
  return new Promise(function () {
    nativeHTTPRequest("http://127.0.0.1:9/", "GET", {}, null, function () { JSON.parse(settings.config); });
  });
})";
  const testing::WorkerRun run = testing::runAndReadWorker(inputWith(script, {{{"config", "hunter2"}}}));
  ASSERT_TRUE(run.result.has_value()) << run.process.standardOutput;
  ASSERT_TRUE(run.result->errorMessage.has_value());
  // Only the start is fixed, because the rest carries the engine's own wording of the exception.
  EXPECT_TRUE(run.result->errorMessage->starts_with("The upload script finished without producing a result."))
      << *run.result->errorMessage;
  // Both searches are needed: without this one the test would pass if the exception were not
  // quoted at all, and without the next one a second, unreplaced copy of the value would go
  // unnoticed.
  EXPECT_NE(run.result->errorMessage->find("(setting config)"), std::string::npos) << *run.result->errorMessage;
  EXPECT_EQ(run.result->errorMessage->find("hunter2"), std::string::npos) << *run.result->errorMessage;
}

// The value goes out in the URL, a header and the body, and comes back in the echoed body: the
// trace shows the setting's name in each place instead.
TEST(WorkerSettings, NoValueAppearsInTheTrace) {
  testing::TestServer server;
  const std::string script = "function uploadImage() { return new Promise(function (resolve) {"
                             "  console.log('account ' + settings.account);"
                             "  nativeHTTPRequest(" + jsonQuoted(server.url("/echo")) + " + '?account=' + settings.account,"
                             "    'POST', {'X-Account': settings.account}, 'account=' + settings.account,"
                             "    function (error, status, body) { resolve('done ' + status); });"
                             "}); }";
  WorkerInput input{script, "", "shot.png", std::nullopt};
  input.settings = std::map<std::string, std::string>{{"account", "acct-7f3e9"}};
  input.trace = true;
  const testing::WorkerRun run = testing::runAndReadWorker(encodeWorkerInput(input));
  ASSERT_TRUE(run.result.has_value()) << run.process.standardOutput;
  EXPECT_EQ(run.result->url, "done 200");
  // The console line in the result is the script's own; the trace's copy of it is the worker's.
  EXPECT_EQ(run.result->logs, std::vector<std::string>{"account acct-7f3e9"});
  // The result line is left out of the search because its logs hold the real value, as checked
  // just above.
  std::string traceLines;
  for (const std::string& line : run.process.lines()) {
    if (!line.starts_with(R"({"type":"result")")) traceLines += line + "\n";
  }
  // Looks for a part of the value, so that a copy cut short at the front is found too.
  EXPECT_EQ(traceLines.find("7f3e9"), std::string::npos) << traceLines;
  // The raw strings need the delimiter t because the texts contain a closing parenthesis followed
  // by a quote, which would end a plain raw string early.
  for (const char* shown : {R"t("text":"account (setting account)")t", "?account=(setting account)",
                            R"t(["X-Account","(setting account)"])t"}) {
    EXPECT_NE(traceLines.find(shown), std::string::npos) << shown << "\n" << traceLines;
  }
  // The echoed body preview holds the header and the body sent.
  EXPECT_NE(traceLines.find(R"t(\"body\":\"account=(setting account)\")t"), std::string::npos) << traceLines;
}

// Settings that the script does not read leave the output byte for byte as it is without them.
TEST(WorkerSettings, LeaveTheOutputOfAScriptThatIgnoresThemUnchanged) {
  const std::string script =
      "function uploadImage(image, name) { console.log('up', name, typeof nativeUploadFile); return 'https://x.test/' + name; }";
  const std::string expected =
      R"({"type":"result","result":{"url":"https://x.test/shot.png","logs":["up shot.png function"]}})"
      "\n";
  EXPECT_EQ(testing::runWorker(inputWith(script, std::nullopt)).standardOutput, expected);
  // The setting's value is also the file name, which stands in both the URL and the log line. It
  // must stay there as it is: what the script itself returns and logs does not have values
  // replaced by setting names.
  EXPECT_EQ(testing::runWorker(inputWith(script, {{{"name", "shot.png"}}})).standardOutput, expected);
}

}  // namespace
}  // namespace tessary
