// The client library against the real worker and a real server.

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
#include <map>
#include <mutex>
#include <thread>

#include <tessary/protocol/messages.h>
#include "support/process_probes.h"
#include "support/test_files.h"
#include "support/test_server.h"
#include "support/upload_routes.h"

#ifndef TESSARY_WORKER_BINARY
#error "TESSARY_WORKER_BINARY must name the worker binary"
#endif

namespace tessary {
namespace {

namespace fs = std::filesystem;
using testing::noChildLeft;
using namespace std::chrono_literals;

class UploadJobTest : public ::testing::Test {
 protected:
  // The given path serves twice, as the file's place in the scratch directory and as the name
  // reported to the script, which returns as the last part of the result's URL.
  WorkerInput fileInput(const std::string& path, std::size_t bytes) {
    WorkerInput input;
    input.script = testing::uploadFileScript(server_.url("/upload"));
    fs::path file = scratch_.writeFile(path, testing::randomBytes(bytes, 7));
    input.file = WorkerFileInfo{
        file.string(), path, "application/octet-stream", static_cast<std::int64_t>(bytes), "file", std::nullopt};
    return input;
  }
  // A screenshot run whose uploadFile sends the worker's temporary copy to `path` on the server.
  WorkerInput screenshotInput(const std::string& path) {
    WorkerInput input;
    input.script = testing::uploadFileScript(server_.url(path));
    // Base64 turns 4 characters into 3 bytes, so these 4,194,304 characters are a valid 3 MiB
    // image that needs no padding.
    input.imageBase64 = std::string(4 << 20, 'A');
    input.fileName = "shot.png";
    return input;
  }
  UploadOptions options() {
    UploadOptions options;
    options.workerPath = TESSARY_WORKER_BINARY;
    // The worker's temporary copy goes into a directory of the test's own, where a file left
    // behind can be seen.
    options.environment = std::vector<std::string>{"TMPDIR=" + temporary_.path().string()};
    return options;
  }
  bool temporaryDirectoryEmpty() const { return fs::is_empty(temporary_.path()); }

  // Declared before server_, which is built from it and must be destroyed first.
  testing::UploadRoutes routes_;
  testing::TestServer server_{routes_.adder()};
  testing::ScratchDirectory scratch_;
  // Kept apart from scratch_, which holds the input files and so would not be empty after a run.
  testing::ScratchDirectory temporary_;
};

TEST_F(UploadJobTest, AnUploadReportsItsProgressAndResultOnTheReaderThread) {
  // The callbacks run on the job's reader thread while this thread waits. The checks below read
  // without the lock, which is sound only because wait returns after the last callback.
  std::mutex lock;
  std::vector<double> fractions;
  std::vector<std::thread::id> callbackThreads;
  int finishedCalls = 0;
  UploadOptions options = this->options();
  options.onProgress = [&](double fraction) {
    std::lock_guard guard(lock);
    fractions.push_back(fraction);
    callbackThreads.push_back(std::this_thread::get_id());
  };
  options.onFinished = [&](const UploadResult&) {
    std::lock_guard guard(lock);
    ++finishedCalls;
    callbackThreads.push_back(std::this_thread::get_id());
  };
  auto job = UploadJob::start(fileInput("big.bin", 3 << 20), std::move(options));
  const UploadResult& result = job->wait();

  ASSERT_EQ(result.status, UploadStatus::finished) << result.failure;
  EXPECT_TRUE(result.succeeded());
  EXPECT_EQ(result.output->url, "https://files.example.test/big.bin");
  ASSERT_FALSE(fractions.empty());
  EXPECT_EQ(fractions.back(), 1.0);
  EXPECT_EQ(finishedCalls, 1);
  // Shows that no callback ran on the waiting thread; it does not show that they all shared one.
  for (auto id : callbackThreads) EXPECT_NE(id, std::this_thread::get_id());
  EXPECT_EQ(result.workerEnd->exitCode, 0);
  EXPECT_TRUE(noChildLeft());
}

TEST_F(UploadJobTest, APolledJobRunsItsCallbacksOnThePollingThreadWithNoThreadOfItsOwn) {
  std::vector<double> fractions;
  std::vector<std::thread::id> callbackThreads;
  UploadOptions options = this->options();
  options.onProgress = [&](double fraction) {
    fractions.push_back(fraction);
    callbackThreads.push_back(std::this_thread::get_id());
  };
  options.onFinished = [&](const UploadResult&) { callbackThreads.push_back(std::this_thread::get_id()); };
  auto job = UploadJob::startPolled(fileInput("polled.bin", 1 << 20), std::move(options));
  EXPECT_EQ(testing::threadsNamed("tessary-job"), 0);
  // Can be reused for each call: the kernel only rewrites revents and leaves the descriptor and
  // the requested events alone.
  pollfd ready{job->descriptor(), POLLIN, 0};
  int wakeUps = 0;
  // Polls the job first and sleeps only while it is unfinished, so work that is already there is
  // not left waiting. A sleep of 30 seconds with nothing to read makes ::poll return 0 and fails
  // the test.
  while (!job->poll()) {
    ASSERT_EQ(::poll(&ready, 1, 30000), 1);
    ++wakeUps;
  }
  EXPECT_TRUE(job->result().succeeded()) << job->result().failure;
  EXPECT_FALSE(fractions.empty());
  // Without this check the loop below would pass on an empty list.
  ASSERT_FALSE(callbackThreads.empty());
  for (auto id : callbackThreads) EXPECT_EQ(id, std::this_thread::get_id());
  EXPECT_GT(wakeUps, 0);
}

TEST_F(UploadJobTest, CancellingInMidUploadEndsTheWorkerAndLeavesNoTemporaryFile) {
  // The callback needs the job, which exists only after startPolled has returned. A polled job
  // runs its callbacks inside poll or wait, so the pointer is stored before onProgress can load
  // it; with a reader thread the first progress could come earlier.
  std::atomic<UploadJob*> running = nullptr;
  UploadOptions options = this->options();
  // Cancelled from the reader thread, inside a callback, once the upload is under way.
  options.onProgress = [&](double) { running.load()->cancel(); };
  auto job = UploadJob::startPolled(screenshotInput("/upload/stall"), std::move(options));
  running = job.get();
  const UploadResult& result = job->wait();
  EXPECT_EQ(result.status, UploadStatus::cancelled);
  EXPECT_EQ(result.failure, "the upload was cancelled");
  ASSERT_TRUE(result.workerEnd);
  // The worker's handler removes the temporary file, restores the default action and raises the
  // signal again, which is why the end is recorded as SIGTERM and not as an exit code.
  EXPECT_EQ(result.workerEnd->signal, SIGTERM);
  EXPECT_TRUE(temporaryDirectoryEmpty());
  EXPECT_TRUE(noChildLeft());
}

TEST_F(UploadJobTest, CancellingRightAfterTheStartEndsTheWorkerBeforeItsResult) {
  auto job = UploadJob::start(screenshotInput("/upload"), options());
  // Called twice on purpose: a second cancel must have no further effect.
  job->cancel();
  job->cancel();
  const UploadResult& result = job->wait();
  EXPECT_EQ(result.status, UploadStatus::cancelled);
  EXPECT_FALSE(result.output);
  EXPECT_TRUE(temporaryDirectoryEmpty());
  EXPECT_TRUE(noChildLeft());
}

TEST_F(UploadJobTest, CancellingAfterTheResultChangesNothing) {
  auto job = UploadJob::start(fileInput("after.bin", 1000), options());
  job->wait();
  // The result is settled once wait has returned, so a late cancel may neither replace the status
  // nor drop the URL.
  job->cancel();
  EXPECT_EQ(job->result().status, UploadStatus::finished);
  EXPECT_TRUE(job->result().succeeded());
}

TEST_F(UploadJobTest, DestroyingARunningJobCancelsAndReapsTheWorker) {
  // Atomic because the reader thread sets it while this thread reads it.
  std::atomic<bool> uploading = false;
  UploadOptions options = this->options();
  options.onProgress = [&](double) { uploading = true; };
  auto job = UploadJob::start(screenshotInput("/upload/stall"), std::move(options));
  // Makes sure that the worker is in the middle of its upload, with its temporary copy written,
  // before the job is destroyed.
  ASSERT_TRUE(testing::eventually([&] { return uploading.load(); }));
  // The checks follow at once, without waiting, so the destructor itself must have ended and
  // reaped the worker before it returns.
  job.reset();
  EXPECT_TRUE(temporaryDirectoryEmpty());
  EXPECT_TRUE(noChildLeft());
}

TEST_F(UploadJobTest, ATimedOutUploadSaysSoAndLeavesNoTemporaryFile) {
  UploadOptions options = this->options();
  // The stalled upload never completes, so the limit is what ends this run, however short it is.
  options.timeout = 300ms;
  const UploadResult result = runUpload(screenshotInput("/upload/stall"), std::move(options));
  EXPECT_EQ(result.status, UploadStatus::timedOut);
  EXPECT_EQ(result.failure, "the worker did not finish within 300 ms");
  EXPECT_EQ(describeStatus(result.status), "timed out");
  EXPECT_TRUE(temporaryDirectoryEmpty());
  EXPECT_TRUE(noChildLeft());
}

TEST_F(UploadJobTest, APreparedJobUploadsOnceGivenItsInputAndItsTimeLimitStartsThen) {
  std::vector<double> fractions;
  UploadOptions options = this->options();
  options.onProgress = [&](double fraction) { fractions.push_back(fraction); };
  options.timeout = 500ms;
  auto job = UploadJob::prepare(std::move(options));
  // Waiting for the input is not part of the time limit: longer than it, and not finished.
  pollfd ready{job->descriptor(), POLLIN, 0};
  // Waits 700 ms against a limit of 500 ms: had the limit counted from prepare, the job would have
  // timed out in that time and woken this call. A return of 0 means that nothing happened.
  EXPECT_EQ(::poll(&ready, 1, 700), 0);
  EXPECT_FALSE(job->poll());
  job->supplyInput(fileInput("prepared.bin", 1 << 20));
  // Only the first input counts. The URL below names prepared.bin, and the server has seen a
  // single upload.
  job->supplyInput(fileInput("ignored.bin", 10));
  const UploadResult& result = job->wait();
  EXPECT_TRUE(result.succeeded()) << result.failure;
  EXPECT_FALSE(fractions.empty());
  EXPECT_EQ(result.output->url, "https://files.example.test/prepared.bin");
  EXPECT_EQ(routes_.uploads().size(), 1u);
}

TEST_F(UploadJobTest, APreparedJobCancelledOrDestroyedBeforeItsInputEndsItsWorker) {
  auto cancelled = UploadJob::prepare(options());
  cancelled->cancel();
  const UploadResult& result = cancelled->wait();
  EXPECT_EQ(result.status, UploadStatus::cancelled);
  ASSERT_TRUE(result.workerEnd);
  EXPECT_EQ(result.workerEnd->signal, SIGTERM);
  // The worker was ended while it still waited for its input, so it had written nothing.
  EXPECT_EQ(result.lastOutput, "");
  // The second half of the test: the job is destroyed at once, without cancel or wait, and the
  // last check covers both workers.
  UploadJob::prepare(options()).reset();
  EXPECT_TRUE(noChildLeft());
}

TEST_F(UploadJobTest, AScriptFailureIsAFinishedRunWithTheWorkersRecord) {
  WorkerInput input;
  input.script = "function uploadImage() { throw new Error('boom'); }";
  const UploadResult result = runUpload(input, options());
  // The status tells how the run ended and succeeded() whether it brought a URL: a script that
  // throws still gives a finished run, with the reason in output.
  ASSERT_EQ(result.status, UploadStatus::finished);
  EXPECT_FALSE(result.succeeded());
  EXPECT_EQ(result.output->errorKind, "runtimeError");
  EXPECT_EQ(result.output->errorMessage, "Error: boom");
}

// What one run remembers reaches onResume, in order, and goes back in as the next run's resume.
TEST_F(UploadJobTest, ResumeLinesReachOnResumeAndTheNextRunsEntryFunction) {
  WorkerInput input;
  // Each run remembers twice, first a text made from the resume it was given and then "end", and
  // returns a URL that shows the same resume. So the test sees both what went in and what came
  // out.
  input.script = "function uploadImage(image, name, resume) {"
                 "  rememberForResume({at: resume === undefined ? 'start' : 'after ' + resume.at});"
                 "  rememberForResume({at: 'end'});"
                 "  return 'https://example.test/' + (resume === undefined ? 'fresh' : resume.at); }";
  std::vector<std::map<std::string, std::string>> remembered;
  UploadOptions options = this->options();
  options.onResume = [&](const std::map<std::string, std::string>& resume) { remembered.push_back(resume); };
  const UploadResult first = runUpload(input, options);
  ASSERT_TRUE(first.succeeded()) << first.failure;
  EXPECT_EQ(first.output->url, "https://example.test/fresh");
  using Resume = std::map<std::string, std::string>;
  EXPECT_EQ(remembered, (std::vector<Resume>{{{"at", "start"}}, {{"at", "end"}}}));

  // The last map remembered, {at: end}, is the one that a later run starts from.
  input.resume = remembered.back();
  // The same options, and so the same callback, serve the second run; clearing the list leaves
  // only that run's maps in it.
  remembered.clear();
  const UploadResult second = runUpload(input, options);
  ASSERT_TRUE(second.succeeded()) << second.failure;
  EXPECT_EQ(second.output->url, "https://example.test/end");
  // "after end" shows that the second run received the first run's last map.
  EXPECT_EQ(remembered, (std::vector<Resume>{{{"at", "after end"}}, {{"at", "end"}}}));
}

}  // namespace
}  // namespace tessary
