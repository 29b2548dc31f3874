// A native's `retries` option through tessary-upload and the real worker, against the test server:
// what is sent again, after how long, what the trace and -v show, and that a cancel does not wait
// for a retry.

#include <gtest/gtest.h>
#include <httplib.h>
#include <signal.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "support/test_files.h"
#include "support/test_server.h"
#include "support/worker_process.h"

#ifndef TESSARY_UPLOAD_COMMAND
#error "TESSARY_UPLOAD_COMMAND must name the tessary-upload binary"
#endif

namespace tessary::testing {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// /flaky/NAME?fail=K&status=S[&after=SECONDS]: S (with Retry-After when `after` is given) to the
// first K requests of NAME, then 200 "ok". Each request's arrival is kept.
class FlakyServer {
 public:
  FlakyServer()
      : server_([this](httplib::Server& routes, TestServer&) {
          const auto answer = [this](const httplib::Request& request, httplib::Response& response) {
            std::lock_guard guard(lock_);
            std::vector<Clock::time_point>& seen = arrivals_[request.matches[1]];
            seen.push_back(Clock::now());
            if (static_cast<int>(seen.size()) <= std::stoi(request.get_param_value("fail"))) {
              response.status = std::stoi(request.get_param_value("status"));
              if (request.has_param("after")) response.set_header("Retry-After", request.get_param_value("after"));
              return;
            }
            response.set_content("ok", "text/plain");
          };
          routes.Get(R"(/flaky/(\w+))", answer);
          routes.Put(R"(/flaky/(\w+))", answer);
          routes.Post(R"(/flaky/(\w+))", answer);
        }) {}

  std::string url(const std::string& path) const { return server_.url(path); }
  std::vector<Clock::time_point> arrivals(const std::string& name) const {
    std::lock_guard guard(lock_);
    auto found = arrivals_.find(name);
    return found == arrivals_.end() ? std::vector<Clock::time_point>{} : found->second;
  }

 private:
  mutable std::mutex lock_;  // guards arrivals_
  std::map<std::string, std::vector<Clock::time_point>> arrivals_;
  TestServer server_;  // last: its routes stop before the state they use goes
};

class RetryTest : public ::testing::Test {
 protected:
  // The script's uploadFile answers "STATUS ERROR" of the one call `call` makes with `reply`.
  WorkerRun run(const std::string& call, const std::vector<std::string>& extra = {},
                const std::function<void(int)>& started = {}) {
    const fs::path script = directory_.writeFile(
        "retry.js", "function uploadFile(file) { return new Promise(function (resolve) {\n"
                    "  function reply(error, status) { resolve('https://x.test/' + status + ' ' + error); }\n  " +
                        call + ";\n}); }\n");
    std::vector<std::string> arguments = {"--json", "-v"};
    arguments.insert(arguments.end(), extra.begin(), extra.end());
    arguments.insert(arguments.end(), {script.string(), file_.string()});
    return readWorkerRun(runProcess(TESSARY_UPLOAD_COMMAND, arguments, "", 60s, {}, started));
  }

  std::string flaky(const std::string& name, const std::string& query) const {
    return "'" + server_.url("/flaky/" + name + "?" + query) + "'";
  }

  ScratchDirectory directory_;
  fs::path file_ = directory_.writeFile("notes.txt", "some notes");
  FlakyServer server_;
};

// Only a call that asks is sent again, only for an outcome that may pass, and no more often than
// it asks; the last outcome is the script's reply. Each retry is a trace event after the failed
// attempt's response, and a request of its own.
TEST_F(RetryTest, SendsAgainWhatMayPassAsOftenAsAsked) {
  struct Case {
    std::string name;
    std::string call;
    std::string answer;
    std::size_t requests;
  };
  const std::vector<Case> cases = {
      {"unasked", "nativeHTTPRequest(" + flaky("unasked", "fail=1&status=503&after=0") + ", 'GET', {}, null, reply)",
       "503 null", 1},
      {"passes",
       "nativeHTTPRequest(" + flaky("passes", "fail=2&status=503&after=0") + ", 'GET', {}, null, reply, {retries: 2})",
       "200 null", 3},
      {"persists",
       "nativeHTTPRequest(" + flaky("persists", "fail=9&status=500&after=0") +
           ", 'GET', {}, null, reply, {retries: 2})",
       "500 null", 3},
      {"final", "nativeHTTPRequest(" + flaky("final", "fail=1&status=404") + ", 'GET', {}, null, reply, {retries: 3})",
       "404 null", 1},
      {"upload",
       "nativeUploadFile(" + flaky("upload", "fail=1&status=429&after=0") +
           ", 'PUT', {}, file.path, {multipart: false, retries: 1}, reply)",
       "200 null", 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const WorkerRun result = run(c.call);
    ASSERT_TRUE(result.result.has_value()) << result.process.standardOutput;
    EXPECT_EQ(result.result->url, "https://x.test/" + c.answer);
    EXPECT_EQ(server_.arrivals(c.name).size(), c.requests);
    std::vector<std::string> events;
    for (const TraceEvent& event : result.traces) {
      if (event.event != "console") events.push_back(event.event);
    }
    std::vector<std::string> expected;
    for (std::size_t i = 0; i < c.requests; ++i) {
      if (i > 0) expected.push_back("retry");
      expected.insert(expected.end(), {"request", "response"});
    }
    EXPECT_EQ(events, expected);
  }
}

// A Retry-After is waited for, and -v says when the request goes again; a bad option is refused.
TEST_F(RetryTest, HonoursRetryAfterAndSaysSo) {
  const WorkerRun result = run("nativeHTTPRequest(" + flaky("later", "fail=1&status=503&after=1") +
                               ", 'GET', {}, null, reply, {retries: 1})");
  ASSERT_TRUE(result.result.has_value()) << result.process.standardOutput;
  EXPECT_EQ(result.result->url, "https://x.test/200 null");
  const std::vector<Clock::time_point> arrivals = server_.arrivals("later");
  ASSERT_EQ(arrivals.size(), 2u);
  EXPECT_GE(arrivals[1] - arrivals[0], 1s);
  const auto retry = std::find_if(result.traces.begin(), result.traces.end(),
                                  [](const TraceEvent& event) { return event.event == "retry"; });
  ASSERT_NE(retry, result.traces.end());
  EXPECT_EQ(retry->id, 1);
  EXPECT_EQ(retry->attempt, 2);
  EXPECT_EQ(retry->seconds, 1.0);

  const fs::path script = directory_.writeFile(
      "shown.js", "function uploadFile(file) { return new Promise(function (resolve) { nativeHTTPRequest(" +
                      flaky("shown", "fail=1&status=503&after=0") +
                      ", 'GET', {}, null, function (e, s) { resolve('https://x.test/' + s); }, {retries: 1}); }); }");
  const ProcessResult shown = runProcess(TESSARY_UPLOAD_COMMAND, {"-v", script.string(), file_.string()}, "");
  ASSERT_EQ(shown.exitStatus, 0) << shown.standardError;
  EXPECT_TRUE(contains(shown.standardError, "\nretry #1: sent again in 0.00 s, attempt 2\nrequest #2: GET "))
      << shown.standardError;

  for (const std::string value : {"11", "-1", "1.5", "'2'"}) {
    const WorkerRun refused =
        run("nativeHTTPRequest(" + flaky("refused", "fail=0&status=200") +
            ", 'GET', {}, null, function (e) { resolve('https://x.test/' + e); }, {retries: " + value + "})");
    ASSERT_TRUE(refused.result.has_value()) << refused.process.standardOutput;
    EXPECT_EQ(refused.result->url,
              "https://x.test/Invalid request option: retries must be a whole number from 0 to 10.")
        << value;
  }
  const WorkerRun refused =
      run("nativeUploadFile(" + flaky("refused", "fail=0&status=200") +
          ", 'PUT', {}, file.path, {backoff: 11}, function (e) { resolve('https://x.test/' + e); })");
  ASSERT_TRUE(refused.result.has_value()) << refused.process.standardOutput;
  EXPECT_EQ(refused.result->url, "https://x.test/Invalid upload option: backoff must be a whole number from 0 to 10.");
  EXPECT_EQ(server_.arrivals("refused").size(), 0u);
}

// A cancel comes through while a retry waits: the run ends at once, and nothing more is sent.
TEST_F(RetryTest, ACancelDoesNotWaitForARetry) {
  std::thread interrupter;
  const WorkerRun result = run("nativeHTTPRequest(" + flaky("cancelled", "fail=9&status=503&after=50") +
                                   ", 'GET', {}, null, reply, {retries: 3})",
                               {}, [&](int processId) {
                                 interrupter = std::thread([this, processId] {
                                   while (server_.arrivals("cancelled").empty()) std::this_thread::sleep_for(10ms);
                                   kill(processId, SIGTERM);
                                 });
                               });
  interrupter.join();
  EXPECT_FALSE(result.process.timedOut);
  EXPECT_EQ(result.process.signal, SIGTERM) << result.process.standardError;
  EXPECT_LT(result.process.elapsed, 50s) << "the retry was waited for";
  EXPECT_EQ(server_.arrivals("cancelled").size(), 1u);
}

}  // namespace
}  // namespace tessary::testing
