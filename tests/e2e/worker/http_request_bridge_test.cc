/*
 * Runs upload scripts that call nativeHTTPRequest against a local test server, and checks both
 * what the script's callback is given and what the server recorded. Most tests pass a script to
 * the real worker binary through runScriptInWorker; the script's log lines carry the callback
 * arguments out of the process. Logs are sorted where replies may come in any order and compared
 * as they stand where the order matters. The last test installs the bridge in a context of its
 * own, so that it can end the run while a request is in flight.
 */
#include "bridges/http_request_bridge.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include <tessary/protocol/messages.h>
#include "base/version.h"
#include "support/process_probes.h"
#include "support/server_process.h"
#include "support/test_server.h"
#include "support/worker_process.h"

namespace tessary {
namespace {

using namespace std::chrono_literals;
using testing::TestServer;
using testing::WorkerRun;

// "http://127.0.0.1:PORT" for a port that nothing listens on, the same for the whole test program.
const std::string& refusingBase() {
  // Scripts reach this base through REFUSING and the expected texts call the function directly, so
  // both need one port; the static is set once, on the first call.
  static const std::string base = "http://127.0.0.1:" + std::to_string(testing::unusedLoopbackPort());
  return base;
}

// Runs `script` (whose uploadImage is the entry function) in the worker binary, with every BASE in
// it replaced by the test server's base URL. Expects one line and nothing on standard error.
WorkerRun runScriptInWorker(const TestServer& server, std::string script) {
  script = std::regex_replace(script, std::regex("BASE"), server.url(""));
  script = std::regex_replace(script, std::regex("REFUSING"), refusingBase());
  WorkerRun run = testing::runAndReadWorker(encodeWorkerInput({script, "", "shot.png", std::nullopt}), 30s);
  // A failing ASSERT returns without a value, which this function can't do, so these are EXPECTs.
  // Callers assert that run.result is there before they read it.
  EXPECT_FALSE(run.process.timedOut);
  EXPECT_EQ(run.process.standardError, "");
  EXPECT_EQ(run.process.lines().size(), 1u) << run.process.standardOutput;
  return run;
}

// A script that logs JSON.stringify of each reply's first three arguments and settles once
// `expected` replies have come. `calls` makes the requests with the callback `reply`.
std::string replyingScript(int expected, const std::string& calls) {
  // With `expected` 4, the fourth reply takes `left` to 0 and resolves. Too high a count leaves
  // the promise pending; too low a one settles early and loses later log lines. JSON writes
  // undefined inside an array as null, so a logged null may have been either.
  return R"(
    function uploadImage() {
      return new Promise(function (resolve) {
        var left = )" +
         std::to_string(expected) + R"(;
        function reply() {
          console.log(JSON.stringify(Array.prototype.slice.call(arguments, 0, 3)));
          if (--left === 0) resolve("https://uploads.test/done");
        }
        )" +
         calls + R"(
      });
    })";
}

class HttpRequestBridgeTest : public ::testing::Test {
 protected:
  TestServer server_;
};

// A status such as 404 is no error to the callback: the error is null and the body is there. A
// refused connection gives a message, status 0 and an empty body. A body of invalid UTF-8 becomes
// an empty string with its status kept, and a gzip body comes decoded.
TEST_F(HttpRequestBridgeTest, RepliesCarryErrorStatusAndBodyAsThreeArguments) {
  WorkerRun run = runScriptInWorker(server_, replyingScript(4, R"(
        nativeHTTPRequest("BASE/status/404", "", {}, undefined, reply);
        nativeHTTPRequest("BASE/invalid-utf8", "GET", null, null, reply);
        nativeHTTPRequest("BASE/gzip", "get", {}, null, reply);
        nativeHTTPRequest("REFUSING/", "GET", {}, null, reply);
  )"));
  ASSERT_TRUE(run.result.has_value()) << run.process.standardOutput;
  EXPECT_EQ(run.process.exitStatus, 0);
  EXPECT_EQ(run.result->url, "https://uploads.test/done");
  // The four requests may finish in any order, so the logs are sorted and the expected list is
  // written in byte order: a quote sorts before the n of null.
  std::sort(run.result->logs.begin(), run.result->logs.end());
  // substr(7) cuts the scheme and its two slashes, since the message names host and port only.
  EXPECT_EQ(run.result->logs,
            (std::vector<std::string>{
                "[\"Could not connect to the server " + refusingBase().substr(7) + ": connection refused.\",0,\"\"]",
                "[null,200,\"\"]",
                "[null,200,\"" + std::string(testing::kGzipDecodedBody) + "\"]",
                "[null,404,\"Status 404 body.\"]",
            }));
}

// The percent escapes keep ?a=1&b=2 inside the value of `to`, so the redirect leads to /set-cookie
// with two cookies. Their Set-Cookie headers come as one value, joined by a comma and a space. A
// request that never connected still gets a fourth argument, with its own URL and no headers.
TEST_F(HttpRequestBridgeTest, AFourthArgumentCarriesTheFinalUrlAndLowerCaseJoinedHeaders) {
  WorkerRun run = runScriptInWorker(server_, R"(
    function uploadImage() {
      return new Promise(function (resolve) {
        var left = 2;
        function reply(error, status, body, response) {
          console.log(arguments.length + " " + status + " " + response.url + " " +
                      response.headers["set-cookie"] + " " + response.headers["content-type"] + " " +
                      Object.keys(response.headers).every(function (name) { return name === name.toLowerCase(); }));
          if (--left === 0) resolve("https://uploads.test/done");
        }
        nativeHTTPRequest("BASE/redirect/302?to=/set-cookie%3Fa%3D1%26b%3D2", "GET", {}, null, reply);
        nativeHTTPRequest("REFUSING/refused", "GET", {}, null, function (error, status, body, response) {
          console.log(arguments.length + " " + response.url + " " + JSON.stringify(response.headers));
          if (--left === 0) resolve("https://uploads.test/done");
        });
      });
    })");
  ASSERT_TRUE(run.result.has_value()) << run.process.standardOutput;
  std::sort(run.result->logs.begin(), run.result->logs.end());
  EXPECT_EQ(run.result->logs,
            (std::vector<std::string>{
                "4 200 " + server_.url("/set-cookie?a=1&b=2") + " a=1; Path=/, b=2; Path=/ text/plain true",
                "4 " + refusingBase() + "/refused {}",
            }));
}

// uploadImage returns a plain string, so a reply that came after the return would be missing from
// `seen`; the marker line shows that the first one came inside its own call. The three requests
// without a callback function have a good URL, yet must neither throw nor be sent.
TEST_F(HttpRequestBridgeTest, EarlyRepliesComeBeforeTheCallReturnsAndSendNothing) {
  WorkerRun run = runScriptInWorker(server_, R"(
    function uploadImage() {
      var seen = [];
      function reply() { seen.push(JSON.stringify(Array.prototype.slice.call(arguments))); }
      nativeHTTPRequest("", "GET", {}, null, reply);
      seen.push("after the empty URL");
      nativeHTTPRequest("http://exa mple.test/", "GET", {}, null, reply);
      nativeHTTPRequest("BASE/echo", "GET", {"X-Split": "a\r\nInjected: yes"}, null, reply);
      nativeHTTPRequest("BASE/echo", "GET", {}, null, undefined);
      nativeHTTPRequest("BASE/echo", "GET", {}, null, null);
      nativeHTTPRequest("BASE/echo", "GET", {}, null);
      seen.forEach(function (line) { console.log(line); });
      return "https://uploads.test/early";
    })");
  ASSERT_TRUE(run.result.has_value()) << run.process.standardOutput;
  EXPECT_EQ(run.result->url, "https://uploads.test/early");
  EXPECT_EQ(run.result->logs, (std::vector<std::string>{
                                  "[\"Invalid URL: \",0,\"\"]",
                                  "after the empty URL",
                                  "[\"Invalid URL: http://exa mple.test/\",0,\"\"]",
                                  "[\"Invalid header field: X-Split\",0,\"\"]",
                              }));
  // A request sent by mistake could still be on its way when the worker ends, so the server gets a
  // moment to record it.
  std::this_thread::sleep_for(50ms);
  EXPECT_TRUE(server_.requests().empty()) << server_.requests().front().path;
}

// An empty method means GET, and the others are sent in upper case. Header values are turned into
// text, so 5 arrives as "5", but a string given in place of the headers object adds none. An
// object as body sends nothing, while "" sends a body of length 0.
TEST_F(HttpRequestBridgeTest, MethodHeadersAndBodyFollowTheConversionRules) {
  WorkerRun run = runScriptInWorker(server_, replyingScript(6, R"(
        nativeHTTPRequest("BASE/echo?case=empty-method", "", {"X-Count": 5, "X-Name": "five"}, undefined, reply);
        nativeHTTPRequest("BASE/echo?case=delete-object-body", "delete", "X-Not: sent", {}, reply);
        nativeHTTPRequest("BASE/echo?case=delete-empty-body", "Delete", 42, "", reply);
        nativeHTTPRequest("BASE/echo?case=post-text", "post", {"Content-Type": "text/plain"}, "caf\u00e9", reply);
        nativeHTTPRequest("BASE/echo?case=get-with-body", "GET", {}, "asked", reply);
        nativeHTTPRequest("BASE/echo?case=user-agent", "PATCH", {"User-Agent": "script_host/2"}, null, reply);
  )"));
  ASSERT_TRUE(run.result.has_value()) << run.process.standardOutput;
  ASSERT_EQ(run.result->url, "https://uploads.test/done") << run.result->errorMessage.value_or("");
  auto requests = server_.requests();
  ASSERT_EQ(requests.size(), 6u);
  // Arrival order isn't fixed, so a request is looked up by the case name in its query. A miss is
  // recorded as a failure and gives an empty request, so the checks after it still run.
  auto find = [&](const std::string& name) {
    for (const auto& request : requests) {
      if (request.query == "case=" + name) return request;
    }
    ADD_FAILURE() << name;
    return testing::RecordedRequest{};
  };
  auto emptyMethod = find("empty-method");
  EXPECT_EQ(emptyMethod.method, "GET");
  EXPECT_EQ(emptyMethod.header("X-Count"), "5");
  EXPECT_EQ(emptyMethod.header("X-Name"), "five");
  EXPECT_EQ(emptyMethod.header("User-Agent"), "tessary-upload-worker/" + std::string(kVersion));

  auto objectBody = find("delete-object-body");
  EXPECT_EQ(objectBody.method, "DELETE");
  EXPECT_FALSE(objectBody.header("X-Not"));
  EXPECT_FALSE(objectBody.header("Content-Length")) << "an object is no body";
  auto emptyBody = find("delete-empty-body");
  EXPECT_EQ(emptyBody.header("Content-Length"), "0") << "an empty string is an empty body";

  auto text = find("post-text");
  EXPECT_EQ(text.method, "POST");
  EXPECT_EQ(text.body, "caf\xc3\xa9");
  EXPECT_EQ(text.header("Content-Type"), "text/plain");
  // httplib reads no body of a GET; its length shows that one was sent.
  EXPECT_EQ(find("get-with-body").header("Content-Length"), "5");
  EXPECT_EQ(find("user-agent").header("User-Agent"), "script_host/2");
}

// The logs stay unsorted here. The first request needs 400 ms and the second is answered at once,
// so a bridge that ran them one after another would log them the other way round.
TEST_F(HttpRequestBridgeTest, RepliesComeInCompletionOrder) {
  WorkerRun run = runScriptInWorker(server_, replyingScript(2, R"(
        nativeHTTPRequest("BASE/slow?ms=400", "GET", {}, null, reply);
        nativeHTTPRequest("BASE/status/201", "GET", {}, null, reply);
  )"));
  ASSERT_TRUE(run.result.has_value()) << run.process.standardOutput;
  EXPECT_EQ(run.result->logs,
            (std::vector<std::string>{"[null,201,\"Status 201 body.\"]", "[null,200,\"Slow reply.\"]"}));
}

// Each request starts in the callback of the one before, so the cookie is stored before /cookies
// is asked for and the log order is fixed. A 307 redirect keeps method and body, so /echo must see
// the POST.
TEST_F(HttpRequestBridgeTest, CookiesRedirectsAndLargeBodiesBehaveAsABrowserSessionWould) {
  WorkerRun run = runScriptInWorker(server_, R"(
    function uploadImage() {
      return new Promise(function (resolve) {
        nativeHTTPRequest("BASE/set-cookie?visit=42", "GET", {}, null, function () {
          nativeHTTPRequest("BASE/cookies", "GET", {}, null, function (error, status, cookies) {
            console.log("cookies: " + cookies);
            nativeHTTPRequest("BASE/redirect/307?to=/echo", "POST", {}, "resent body", function (error, status, echo) {
              var echoed = JSON.parse(echo);
              console.log(echoed.method + " " + echoed.path + " " + echoed.body);
              var large = new Array(5 * 1024 * 1024 + 1).join("x");
              nativeHTTPRequest("BASE/status/200", "POST", {}, large, function (error, status) {
                console.log("large: " + error + " " + status);
                resolve("https://uploads.test/chain");
              });
            });
          });
        });
      });
    })");
  ASSERT_TRUE(run.result.has_value()) << run.process.standardOutput;
  EXPECT_EQ(run.result->url, "https://uploads.test/chain");
  EXPECT_EQ(run.result->logs,
            (std::vector<std::string>{"cookies: visit=42", "POST /echo resent body", "large: null 200"}));
  auto large = server_.lastRequest("/status/200");
  ASSERT_TRUE(large);
  // Joining n + 1 empty slots gives n characters, here 5 * 1024 * 1024 = 5242880, one byte each.
  EXPECT_EQ(large->body.size(), 5u * 1024 * 1024);
  EXPECT_FALSE(large->header("Expect"));
  EXPECT_EQ(server_.lastRequest("/redirect/307")->body, "resent body");
}

// The slow request's callback would ask for /echo, and the quick one settles the run long before
// its 60 seconds are over. No /echo at the server shows that the slow callback never ran, not even
// with an error.
TEST_F(HttpRequestBridgeTest, ARequestStillRunningAtSettlementNeverReachesTheScript) {
  WorkerRun run = runScriptInWorker(server_, R"(
    function uploadImage() {
      return new Promise(function (resolve) {
        nativeHTTPRequest("BASE/slow?ms=60000", "GET", {}, null, function () {
          nativeHTTPRequest("BASE/echo?late=reply", "GET", {}, null, function () {});
        });
        nativeHTTPRequest("BASE/status/200", "GET", {}, null, function () {
          resolve("https://uploads.test/first");
        });
      });
    })");
  ASSERT_TRUE(run.result.has_value()) << run.process.standardOutput;
  EXPECT_EQ(run.result->url, "https://uploads.test/first");
  EXPECT_EQ(run.process.exitStatus, 0);
  EXPECT_LT(run.process.elapsed, 30s) << "the worker must end without waiting for the slow request";
  EXPECT_FALSE(server_.hasArrived("/echo"));
}

// In-process: the run state is ours to settle while a reply is on its way.
TEST(HttpRequestBridgeInProcessTest, SettlementCancelsRunningRequestsAndDropsTheirReplies) {
  TestServer server;
  RunState state = RunState::create();
  auto context = JsContext::create();
  ASSERT_TRUE(context);
  installHttpRequestBridge(*context, state);
  context->setGlobal("BASE", server.url(""));
  ASSERT_TRUE(context->evaluate(R"(
    var replies = 0;
    nativeHTTPRequest(BASE + "/slow?ms=60000", "GET", {}, null, function () { replies++; });
  )"));
  // Settling earlier could end a request that had not left yet, and the test would then say
  // nothing about running ones.
  ASSERT_TRUE(testing::eventually([&] { return server.hasArrived("/slow"); }));
  auto settling = std::chrono::steady_clock::now();
  finishRun(state, WorkerOutput::success("https://uploads.test/settled"));
  EXPECT_LT(std::chrono::steady_clock::now() - settling, 30s) << "settling must not wait for the slow request";
  EXPECT_EQ(context->evaluate("replies")->toString(), "0");
}

}  // namespace
}  // namespace tessary
