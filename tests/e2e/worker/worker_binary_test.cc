// The worker binary run as the host runs it: input on standard input, lines read back.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <tessary/client/child_process.h>
#include <tessary/protocol/messages.h>
#include "support/process_probes.h"
#include "support/server_process.h"
#include "support/test_files.h"
#include "support/test_server.h"
#include "support/worker_process.h"

namespace tessary {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::ScratchDirectory;

const std::string kMalformedInputLine =
    R"({"type":"result","result":{"errorKind":"runtimeError","errorMessage":"Worker received malformed input.","logs":[]}})"
    "\n";

const std::string kFile =
    R"({"path":"/tmp/a.png","fileName":"a.png","mimeType":"image/png","size":3,"captureType":"screenshot"})";

TEST(WorkerBinary, AnswersMalformedInputWithOneLineAndStatusOne) {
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
    EXPECT_FALSE(result.timedOut);
    EXPECT_EQ(result.exitStatus, 1);
    EXPECT_EQ(result.standardOutput, kMalformedInputLine);
    EXPECT_EQ(result.standardError, "");
  }
}

TEST(WorkerBinary, MalformedInputLineReadsBackAsTheMalformedOutcome) {
  const testing::ProcessResult result = testing::runWorker("{");
  ASSERT_EQ(result.lines().size(), 1u);
  std::optional<WorkerMessage> message = decodeWorkerMessage(result.lines()[0]);
  ASSERT_TRUE(message.has_value());
  EXPECT_EQ(*message, WorkerMessage::resultOf({std::nullopt, "runtimeError", "Worker received malformed input.", {}}));
}

TEST(WorkerBinary, EndsEveryRunWithOneResultLineAndStatusZero) {
  struct RunCase {
    std::string name;
    std::string input;
    WorkerOutput expected;
  };
  const std::vector<RunCase> cases = {
      {"a url returned at once, unknown keys ignored",
       R"({"version":3,"script":"function uploadImage(){ console.log('a'); return 'https://example.test/x'; }","imageBase64":"","fileName":"x.png","file":null,"extra":{"file":1}})",
       {"https://example.test/x", {}, {}, {"a"}}},
      {"a missing entry function",
       R"({"script":"var x = 1;","imageBase64":"","fileName":"x.png"})",
       {{}, "missingFunction", {}, {}}},
  };
  for (const auto& testCase : cases) {
    SCOPED_TRACE(testCase.name);
    const testing::ProcessResult result = testing::runWorker(testCase.input);
    EXPECT_EQ(result.exitStatus, 0);
    EXPECT_EQ(result.standardError, "");
    ASSERT_EQ(result.lines().size(), 1u) << result.standardOutput;
    EXPECT_EQ(result.standardOutput.back(), '\n');
    EXPECT_EQ(decodeWorkerMessage(result.lines()[0]), WorkerMessage::resultOf(testCase.expected));
  }
}

// A screenshot run through uploadFile: the worker writes a temporary file before it calls the script.
std::string screenshotInput(std::string_view script) {
  EXPECT_EQ(script.find_first_of("\"\\"), std::string_view::npos) << "kept free of JSON escapes";
  return R"({"script":")" + std::string(script) + R"(","imageBase64":"iVBORw0KGgo=","fileName":"shot.png"})";
}

bool holdsTemporaryScreenshot(const fs::path& directory) {
  std::error_code error;
  for (const auto& entry : fs::directory_iterator(directory, error)) {
    const std::string name = entry.path().filename().string();
    if (name.starts_with("tessary-upload-") && name.ends_with(".png")) {
      return true;
    }
  }
  return false;
}

struct SignalledRun {
  testing::ProcessResult result;
  bool fileSeen = false;
};

// Runs the worker on `input` with its TMPDIR in `directory` and sends it `signalNumber` once its
// temporary screenshot file exists there. The script must keep the run going for longer than the
// file takes to appear (a few seconds at most).
SignalledRun runAndSignalOnceTheFileExists(const std::string& input, const fs::path& directory, int signalNumber) {
  std::atomic<bool> fileSeen = false;
  std::jthread signaller;
  testing::ProcessResult result =
      testing::runProcess(TESSARY_WORKER_BINARY, {}, input, 20s, {"TMPDIR=" + directory.string()}, [&](int processId) {
        signaller = std::jthread([&, processId](std::stop_token stop) {
          for (const auto deadline = std::chrono::steady_clock::now() + 10s;
               !stop.stop_requested() && std::chrono::steady_clock::now() < deadline;
               std::this_thread::sleep_for(2ms)) {
            if (holdsTemporaryScreenshot(directory)) {
              fileSeen = true;
              ::kill(processId, signalNumber);
              return;
            }
          }
        });
      });
  signaller.request_stop();
  signaller.join();
  return {std::move(result), fileSeen};
}

void expectEndedBySignalWithoutTheFile(const SignalledRun& run, const fs::path& directory, int signalNumber) {
  EXPECT_TRUE(run.fileSeen);
  EXPECT_FALSE(run.result.timedOut);
  EXPECT_EQ(run.result.signal, signalNumber);
  EXPECT_EQ(run.result.standardOutput, "");
  EXPECT_EQ(run.result.standardError, "");
  EXPECT_TRUE(fs::is_empty(directory));
}

// The host cancelling an upload while the script is still busy on the main thread, and the other
// signals that end a process: a timer's, the user's, a CPU or file-size limit's.
TEST(WorkerBinary, ATerminationSignalRemovesTheTemporaryFileAndEndsWithThatSignal) {
  // SIGQUIT, SIGXCPU and SIGXFSZ dump core by default: no core files from these runs.
  rlimit coreLimit{};
  ::getrlimit(RLIMIT_CORE, &coreLimit);
  const rlimit noCore{0, coreLimit.rlim_max};
  ::setrlimit(RLIMIT_CORE, &noCore);
  for (int signalNumber : {SIGTERM, SIGINT, SIGHUP, SIGQUIT, SIGALRM, SIGUSR2, SIGXCPU, SIGXFSZ}) {
    SCOPED_TRACE(::strsignal(signalNumber));
    ScratchDirectory directory;
    const SignalledRun run = runAndSignalOnceTheFileExists(screenshotInput("function uploadFile(info) { for (;;) {} }"),
                                                           directory.path(), signalNumber);
    expectEndedBySignalWithoutTheFile(run, directory.path(), signalNumber);
  }
  ::setrlimit(RLIMIT_CORE, &coreLimit);
}

// With standard error closed by the host, the worker's standard error is /dev/null all the same,
// rather than whatever file it opens next: anything a library prints there would go into it.
TEST(WorkerBinary, AClosedStandardErrorIsReopenedOnDevNull) {
  ScratchDirectory directory;
  const std::string input = screenshotInput("function uploadFile(info) { for (;;) {} }");
  int toWorker[2], fromWorker[2];
  ASSERT_EQ(::pipe2(toWorker, O_CLOEXEC), 0);
  ASSERT_EQ(::pipe2(fromWorker, O_CLOEXEC), 0);
  const std::string tmpdir = "TMPDIR=" + directory.path().string();
  char* const environment[] = {const_cast<char*>(tmpdir.c_str()), nullptr};
  // Started by hand rather than through ChildProcess, which always gives a child a standard error.
  const pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    ::dup2(toWorker[0], 0);
    ::dup2(fromWorker[1], 1);
    ::close(2);
    char* const arguments[] = {const_cast<char*>(TESSARY_WORKER_BINARY), nullptr};
    ::execve(TESSARY_WORKER_BINARY, arguments, environment);
    ::_exit(127);
  }
  ::close(toWorker[0]);
  ::close(fromWorker[1]);
  EXPECT_EQ(::write(toWorker[1], input.data(), input.size()), static_cast<ssize_t>(input.size()));
  ::close(toWorker[1]);
  // Once the script runs, the worker has opened its engine, its files and its output.
  for (const auto deadline = std::chrono::steady_clock::now() + 10s;
       !holdsTemporaryScreenshot(directory.path()) && std::chrono::steady_clock::now() < deadline;) {
    std::this_thread::sleep_for(2ms);
  }
  std::error_code error;
  const fs::path standardError = fs::read_symlink("/proc/" + std::to_string(pid) + "/fd/2", error);
  ::kill(pid, SIGTERM);
  int status = 0;
  ::waitpid(pid, &status, 0);
  ::close(fromWorker[0]);
  EXPECT_FALSE(error) << error.message();
  EXPECT_EQ(standardError, "/dev/null");
  EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGTERM);
}

TEST(WorkerBinary, HelpSaysWhatTheWorkerIsAndWhereItsProtocolIsDescribed) {
  const testing::ProcessResult result = testing::runProcess(TESSARY_WORKER_BINARY, {"--help"}, "");
  EXPECT_EQ(result.exitStatus, 0);
  EXPECT_TRUE(result.standardOutput.starts_with("usage: tessary-upload-worker")) << result.standardOutput;
  EXPECT_NE(result.standardOutput.find("Performs one upload for a host application"), std::string::npos);
  EXPECT_NE(result.standardOutput.find("docs/protocol.md"), std::string::npos);
  EXPECT_EQ(result.standardError, "");
}

// A person who starts the worker on a terminal is told on standard error what it waits for; what
// is typed is then read as any input, and standard output is what a host gets.
TEST(WorkerBinary, OnATerminalItSaysOnStandardErrorThatItReadsOneDocument) {
  const int terminal = ::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
  ASSERT_GE(terminal, 0);
  ASSERT_EQ(::grantpt(terminal), 0);
  ASSERT_EQ(::unlockpt(terminal), 0);
  const std::string device = ::ptsname(terminal);
  // Held open, so that what is typed waits in the terminal until the worker opens it.
  const int held = ::open(device.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
  ASSERT_GE(held, 0);
  const std::string typed =
      R"({"script":"function uploadImage() { return 'https://example.test/t'; }","imageBase64":"","fileName":"t.png"})"
      "\n\x04";  // a line, then Ctrl-D at the start of the next: the end of the input
  ASSERT_EQ(::write(terminal, typed.data(), typed.size()), static_cast<ssize_t>(typed.size()));

  ChildProcessOptions options;
  options.inputPath = device;
  options.errors = ErrorStream::capture;
  options.environment = std::vector<std::string>{};
  auto started = ChildProcess::start(TESSARY_WORKER_BINARY, std::move(options));
  ASSERT_TRUE(started.ok()) << started.status().message();
  const ProcessEnd& end = (*started)->wait();
  ::close(held);
  ::close(terminal);
  EXPECT_EQ(end.exitCode, 0);
  EXPECT_EQ((*started)->errors(),
            "tessary-upload-worker: reading one WorkerInput JSON document from standard input, up to its end "
            "(Ctrl-D); --help says more\n");
  EXPECT_EQ((*started)->output(), R"({"type":"result","result":{"url":"https://example.test/t","logs":[]}})"
                                  "\n");
}

// A run whose script forgets to settle still ends, once no reply is left to come; a run that does
// settle is not touched by the count.
TEST(WorkerBinary, SettlesARunThatCanNoLongerEnd) {
  testing::TestServer server;
  ScratchDirectory directory;
  const fs::path uploaded = directory.path() / "report.txt";
  std::ofstream(uploaded) << "report";
  const std::string noResult = "The upload script finished without producing a result.";
  auto request = [&](std::string_view path, std::string_view callback) {
    return "nativeHTTPRequest('" + server.url(path) + "', 'GET', {}, null, " + std::string(callback) + ");";
  };
  struct RunCase {
    std::string name;
    std::string input;
    WorkerOutput expected;
  };
  const std::vector<RunCase> cases = {
      {"an error path that only logs",
       screenshotInput("function uploadFile(info) { return new Promise((resolve, reject) => {"
                       "  nativeHTTPRequest('http://127.0.0.1:" +
                       std::to_string(testing::unusedLoopbackPort()) +
                       "/', 'GET', {}, null,"
                       "    (error, status) => { console.log('failed', error !== null, status); }); }); }"),
       {{}, "runtimeError", noResult, {"failed true 0"}}},
      {"an upload reply that forgets to resolve",
       R"({"script":"function uploadFile(info) { return new Promise(() => { nativeUploadFile(')" + server.url("/echo") +
           R"(', '', {}, info.path, { multipart: false }, (error, status) => { console.log('uploaded', error, status); }); }); }",)"
           R"("imageBase64":"","fileName":"report.txt","file":{"path":")" +
           uploaded.string() + R"(","fileName":"report.txt","mimeType":"text/plain","size":6,"captureType":"file"}})",
       {{}, "runtimeError", noResult, {"uploaded null 200"}}},
      {"a reply that starts another request before it returns",
       screenshotInput(
           "function uploadFile(info) { return new Promise(() => { " +
           request("/echo", "(error, status) => { console.log('first', status); " +
                                request("/slow?ms=200", "(e, s, body) => { console.log('second', body); }") + " }") +
           " }); }"),
       {{}, "runtimeError", noResult, {"first 200", "second Slow reply."}}},
      {"a promise that nothing is left to settle, with a request started and answered",
       screenshotInput("function uploadFile(info) { " + request("/echo", "() => { console.log('answered'); }") +
                       " return new Promise(() => {}); }"),
       {{}, "runtimeError", noResult, {"answered"}}},
      {"a reply that resolves, with another request still running",
       screenshotInput("function uploadFile(info) { return new Promise((resolve) => { " +
                       request("/slow?ms=30000", "() => { console.log('never delivered'); }") + " " +
                       request("/echo", "(error, status) => { resolve('https://example.test/' + status); }") +
                       " }); }"),
       {"https://example.test/200", {}, {}, {}}},
  };
  for (const auto& testCase : cases) {
    SCOPED_TRACE(testCase.name);
    const testing::ProcessResult result =
        testing::runProcess(TESSARY_WORKER_BINARY, {}, testCase.input, 20s, {"TMPDIR=" + directory.path().string()});
    ASSERT_FALSE(result.timedOut);
    EXPECT_EQ(result.exitStatus, 0);
    ASSERT_FALSE(result.lines().empty()) << result.standardOutput;  // progress lines may come first
    EXPECT_EQ(decodeWorkerMessage(result.lines().back()), WorkerMessage::resultOf(testCase.expected));
    EXPECT_FALSE(holdsTemporaryScreenshot(directory.path()));
  }
}

// The host cancelling an upload while the script waits on the network, the main thread blocked.
TEST(WorkerBinary, ATerminationSignalWhileARequestIsPendingRemovesTheTemporaryFile) {
  testing::TestServer server;
  ScratchDirectory directory;
  const SignalledRun run = runAndSignalOnceTheFileExists(
      screenshotInput("function uploadFile(info) { return new Promise((resolve) => { nativeHTTPRequest('" +
                      server.url("/slow?ms=60000") +
                      "', 'GET', {}, null, () => resolve('https://example.test/late')); }); }"),
      directory.path(), SIGTERM);
  expectEndedBySignalWithoutTheFile(run, directory.path(), SIGTERM);
}

// A worker started ahead of its input, as a host starts it when a capture begins.
class WorkerStartedAhead : public ::testing::Test {
 protected:
  // Starts the worker with nothing on its input and waits until it has prepared: libcurl, which a
  // worker given its input at once opens only for a request, is loaded.
  std::unique_ptr<ChildProcess> startPrepared() {
    ChildProcessOptions options;
    options.holdInputOpen = true;
    options.errors = ErrorStream::capture;
    auto started = ChildProcess::start(TESSARY_WORKER_BINARY, std::move(options));
    EXPECT_TRUE(started.ok());
    if (!started.ok()) return nullptr;
    std::unique_ptr<ChildProcess> worker = std::move(started).value();
    const std::string maps = "/proc/" + std::to_string(worker->id()) + "/maps";
    EXPECT_TRUE(testing::eventually([&] { return testing::contains(testing::readFile(maps), "libcurl"); }));
    EXPECT_FALSE(worker->ended());
    return worker;
  }

  testing::TestServer server_;
};

TEST_F(WorkerStartedAhead, AnswersByteForByteAsAWorkerGivenItsInputAtOnce) {
  const std::string request = "nativeHTTPRequest('" + server_.url("/echo") +
                              "', 'POST', {}, 'body', function (error, status, body) { console.log(status, "
                              "JSON.parse(body).body); resolve('https://example.test/' + status); });";
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"a request and a log line",
       R"({"script":"function uploadImage(image, name) { console.log(name, image.length); return new Promise(function (resolve) { )" +
           request + R"( }); }","imageBase64":"iVBORw0KGgo=","fileName":"shot.png"})"},
      {"settings and a failure", R"({"script":"function uploadImage() { throw new Error('no ' + settings.key); }",)"
                                 R"("imageBase64":"","fileName":"x.png","settings":{"key":"k3y-secret-value"}})"},
      {"malformed input", R"({"script":7})"},
      {"no input at all", ""},
  };
  for (const auto& [name, input] : cases) {
    SCOPED_TRACE(name);
    const testing::ProcessResult atOnce = testing::runWorker(input);
    std::unique_ptr<ChildProcess> worker = startPrepared();
    ASSERT_TRUE(worker);
    worker->supplyInput(input);
    const ProcessEnd& end = worker->wait();
    EXPECT_EQ(worker->output(), atOnce.standardOutput);
    EXPECT_EQ(end.shellStatus(), atOnce.exitStatus);
    EXPECT_EQ(worker->errors(), "");
  }
}

TEST_F(WorkerStartedAhead, ATerminationSignalWhileItWaitsEndsItWithThatSignalAndNoOutput) {
  std::unique_ptr<ChildProcess> worker = startPrepared();
  ASSERT_TRUE(worker);
  worker->signal(SIGTERM);
  const ProcessEnd& end = worker->wait();
  EXPECT_EQ(end.signal, SIGTERM);
  EXPECT_EQ(worker->output(), "");
}

}  // namespace
}  // namespace tessary
