// The client library against small fake workers that misbehave on purpose.

#include <tessary/client/upload_job.h>

#include <poll.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <thread>

#include "support/process_probes.h"
#include "support/test_files.h"

namespace tessary {
namespace {

namespace fs = std::filesystem;
using testing::noChildLeft;
using namespace std::chrono_literals;

// Runs the upload client against shell scripts that stand in for the worker, and checks the result
// each one leads to. The fixture writes a script and hands back options whose workerPath names it.
// A test passes these to runUpload, which returns the result itself, or to an UploadJob that the
// test then waits for. Tests that run a worker in this process finish by checking that no child is
// left. The last test needs no fixture: it changes PATH to check how the worker program is found.
class UploadJobTest : public ::testing::Test {
 protected:
  // A fake worker: a shell script.
  UploadOptions fakeWorker(const std::string& body) {
    fs::path path = scratch_.writeFile("worker.sh", "#!/bin/sh\n" + body + "\n");
    // The script is started as a program, so it needs the execute bit as well as its #! line.
    fs::permissions(path, fs::perms::owner_all);
    UploadOptions options;
    options.workerPath = path.string();
    return options;
  }

  testing::ScratchDirectory scratch_;
};

struct FakeWorkerCase {
  const char* name;
  const char* script;
  UploadStatus status;
  // The whole text, compared for equality; empty when the job finished.
  std::string failure;
  // The worker's raw output, line feeds and any unfinished last line included.
  std::string lastOutput;
};

// GoogleTest finds this by argument-dependent lookup, so a failing case is shown by its name.
void PrintTo(const FakeWorkerCase& testCase, std::ostream* out) { *out << testCase.name; }

class FakeWorkerTest : public UploadJobTest, public ::testing::WithParamInterface<FakeWorkerCase> {};

TEST_P(FakeWorkerTest, AWorkerThatMisbehavesGivesAClearFailure) {
  UploadOptions options = fakeWorker(GetParam().script);
  // The timedOut cases expect "within 500 ms" in their failure text, so the two must change
  // together.
  options.timeout = 500ms;
  options.terminationGrace = 100ms;
  WorkerInput input;
  input.script = "function uploadImage() { return 'https://example.test/'; }";
  // More than a pipe holds, so that a worker that never reads its input would block a writer.
  input.imageBase64 = std::string(1 << 20, 'A');
  const auto started = std::chrono::steady_clock::now();
  const UploadResult result = runUpload(input, std::move(options));
  EXPECT_EQ(describeStatus(result.status), describeStatus(GetParam().status));
  EXPECT_EQ(result.failure, GetParam().failure);
  EXPECT_EQ(result.lastOutput, GetParam().lastOutput);
  // The sleeping scripts would run for 30 s, so a job that waited for them to exit by themselves
  // fails here, while a slow machine still has ample room beyond the 500 ms limit.
  EXPECT_LT(std::chrono::steady_clock::now() - started, 10s);
  EXPECT_TRUE(noChildLeft());
}

// Most scripts drain their input with cat first, so they misbehave only after the whole input is
// sent; PrintsGarbage and NeverReadsNorExits leave it unread. In DiesInMidLine the shell kills
// itself after {"type":"pro, which the failure quotes with JSON escapes and lastOutput holds raw.
// WritesAResultAndExitsOne shows that a complete result outweighs a bad exit status. The names
// become test names, so they hold only letters.
INSTANTIATE_TEST_SUITE_P(
    Faults, FakeWorkerTest,
    ::testing::Values(
        FakeWorkerCase{
            "DiesInMidLine",
            "cat >/dev/null; printf '{\"type\":\"progress\",\"fraction\":0.5}\\n{\"type\":\"pro'; kill -9 $$",
            UploadStatus::workerFailed,
            "the worker ended without a result: it was ended by signal 9 (SIGKILL), in the middle of "
            "a line: \"{\\\"type\\\":\\\"pro\"",
            "{\"type\":\"progress\",\"fraction\":0.5}\n{\"type\":\"pro"},
        FakeWorkerCase{"ExitsOne", "cat >/dev/null; exit 1", UploadStatus::workerFailed,
                       "the worker ended without a result: it exited with status 1", ""},
        FakeWorkerCase{"ExitsZeroWithoutAResult", "cat >/dev/null; echo '{\"type\":\"progress\",\"fraction\":1}'",
                       UploadStatus::workerFailed, "the worker ended without a result: it exited with status 0",
                       "{\"type\":\"progress\",\"fraction\":1}\n"},
        FakeWorkerCase{"PrintsGarbage", "echo 'Segmentation fault?'; exec sleep 30", UploadStatus::workerFailed,
                       "the worker wrote a line that is not a worker message: \"Segmentation fault?\"",
                       "Segmentation fault?\n"},
        FakeWorkerCase{"NeverReadsNorExits", "exec sleep 30", UploadStatus::timedOut,
                       "the worker did not finish within 500 ms", ""},
        FakeWorkerCase{"IgnoresTermination", "trap '' TERM; cat >/dev/null; while :; do sleep 0.05; done",
                       UploadStatus::timedOut, "the worker did not finish within 500 ms", ""},
        FakeWorkerCase{"WritesAResultAndExitsOne",
                       "cat >/dev/null; echo '{\"type\":\"result\",\"result\":{\"url\":\"u\",\"logs\":[]}}'; exit 1",
                       UploadStatus::finished, "", "{\"type\":\"result\",\"result\":{\"url\":\"u\",\"logs\":[]}}\n"}),
    [](const ::testing::TestParamInfo<FakeWorkerCase>& info) { return std::string(info.param.name); });

// A worker that writes without a line feed, for ever, with no time limit set: the job ends it at the
// line limit, with the host's memory held to about the limit.
TEST_F(UploadJobTest, AnEndlessLineEndsTheWorkerAtTheLineLimit) {
  // exec puts tr in the shell's place, so the signal checked below is the one that ended the
  // writer itself.
  const UploadResult result = runUpload(WorkerInput{}, fakeWorker("cat >/dev/null; exec tr '\\0' x </dev/zero"));
  EXPECT_EQ(result.status, UploadStatus::workerFailed);
  EXPECT_EQ(result.failure,
            "the worker wrote a line longer than 512 MiB, the longest a host reads (kMaximumLineBytes)");
  // Only the tail of the output is kept, not the 512 MiB that were read.
  EXPECT_EQ(result.lastOutput, std::string(kLastOutputBytes, 'x'));
  ASSERT_TRUE(result.workerEnd);
  EXPECT_EQ(result.workerEnd->signal, SIGTERM);
#if !TESSARY_THREAD_SANITIZER && !TESSARY_ADDRESS_SANITIZER
  // ThreadSanitizer's shadow memory makes the peak several times the program's own, and
  // AddressSanitizer's quarantine keeps the buffers that the line outgrew.
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  // ru_maxrss is in KiB on Linux, hence the 1024. It is the peak since the process began, so
  // earlier tests in the same run count too. The bound is 1 GiB, which a second full copy of the
  // line would reach.
  EXPECT_LT(static_cast<std::size_t>(usage.ru_maxrss) * 1024, 2 * kMaximumLineBytes);
#endif
  EXPECT_TRUE(noChildLeft());
}

// A host that ignores SIGCHLD has its children's statuses discarded by the system: the job says so
// and makes none up. Run in a child of the test, which alone ignores the signal.
TEST_F(UploadJobTest, AHostThatIgnoresSigchldIsToldTheWorkersStatusCouldNotBeRead) {
  // This style runs the test binary anew for the child, which goes through this test from its
  // start, instead of carrying on from a bare fork.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // Status 3 differs both from the expected -1 and from a made-up 0.
  const UploadOptions options = fakeWorker("cat >/dev/null; exit 3");
  // Expectations that fail in the child would not reach the parent, so the exit code carries the
  // checks and stderr carries the failure text. That text is matched as a regular expression,
  // hence the escaped parentheses.
  EXPECT_EXIT(
      {
        signal(SIGCHLD, SIG_IGN);
        const UploadResult result = runUpload(WorkerInput{}, options);
        std::fprintf(stderr, "%s\n", result.failure.c_str());
        const bool nothingMadeUp = result.workerEnd && !result.workerEnd->statusKnown() &&
                                   result.workerEnd->exitCode == -1 && result.workerEnd->signal == 0;
        std::exit(result.status == UploadStatus::workerFailed && nothingMadeUp ? 0 : 1);
      },
      ::testing::ExitedWithCode(0),
      "the worker ended without a result: it ended, but its exit status could not be read \\(this process "
      "ignores SIGCHLD, or another part of it waited for the process first\\)");
}

// The reader thread and the caller meet only in cancel() and the end: a worker that reports, then
// waits to be ended, cancelled from the test's thread while the reader thread reads.
TEST_F(UploadJobTest, CancellingFromAnotherThreadEndsAJobReadOnItsOwnThread) {
  UploadOptions options =
      fakeWorker("cat >/dev/null; echo '{\"type\":\"progress\",\"fraction\":0.25}'; "
                 "echo '{\"type\":\"trace\",\"event\":\"console\",\"text\":\"hello\"}'; exec sleep 30");
  // The callbacks run on the reader thread while this thread looks on, hence the atomic and the
  // lock.
  std::atomic<int> progressCalls = 0;
  std::mutex lock;
  std::vector<std::string> events;
  options.onProgress = [&](double fraction) {
    EXPECT_EQ(fraction, 0.25);
    ++progressCalls;
  };
  options.onTrace = [&](const TraceEvent& event) {
    std::lock_guard guard(lock);
    events.push_back(event.event + ": " + event.text.value_or(""));
  };
  auto job = UploadJob::start(WorkerInput{}, std::move(options));
  // The trace line is written after the progress line, so once it has arrived the progress call
  // has been made too, and cancelling cannot lose it.
  ASSERT_TRUE(testing::eventually([&] {
    std::lock_guard guard(lock);
    return !events.empty();
  }));
  job->cancel();
  const UploadResult& result = job->wait();
  EXPECT_EQ(result.status, UploadStatus::cancelled);
  EXPECT_EQ(result.workerEnd->signal, SIGTERM);
  EXPECT_EQ(progressCalls, 1);
  EXPECT_EQ(events, std::vector<std::string>{"console: hello"});
  EXPECT_TRUE(noChildLeft());
}

TEST_F(UploadJobTest, AWorkerThatCannotBeFoundOrStartedIsAValue) {
  UploadOptions options;
  options.workerPath = (scratch_.path() / "missing-worker").string();
  bool finished = false;
  options.onFinished = [&](const UploadResult&) { finished = true; };
  auto job = UploadJob::startPolled(WorkerInput{}, std::move(options));
  // With a timeout of 0 the descriptor must already be readable: a failed start has to wake a
  // host's poll loop just as a worker's end does.
  pollfd ready{job->descriptor(), POLLIN, 0};
  ASSERT_EQ(::poll(&ready, 1, 0), 1);
  // onFinished runs within this call, on this thread, so a plain bool is enough.
  ASSERT_TRUE(job->poll());
  EXPECT_TRUE(finished);
  EXPECT_EQ(job->result().status, UploadStatus::notStarted);
  EXPECT_EQ(job->result().failure,
            "cannot start the worker " + (scratch_.path() / "missing-worker").string() + ": No such file or directory");
}

TEST(FindWorker, TakesTheGivenPathElseLooksOnPath) {
  EXPECT_EQ(findWorker("/some/worker"), "/some/worker");
  testing::ScratchDirectory scratch;
  const fs::path worker = scratch.writeFile(kWorkerProgramName, "#!/bin/sh\n");
  fs::permissions(worker, fs::perms::owner_all);
  const std::string workerDirectory = scratch.path().string();
  const char* saved = std::getenv("PATH");
  // Copied at once, because setenv may invalidate the pointer that getenv returned.
  const std::string previous = saved ? saved : "";
  // The search must pass over a missing directory and an empty entry to reach the third one.
  setenv("PATH", ("/nonexistent::" + workerDirectory).c_str(), 1);
  EXPECT_EQ(findWorker(), (fs::path(workerDirectory) / kWorkerProgramName).string());
  setenv("PATH", "/nonexistent", 1);
  EXPECT_EQ(findWorker(), std::nullopt);
  setenv("PATH", previous.c_str(), 1);
}

}  // namespace
}  // namespace tessary
