/*
 * Drives whole runs through settlement and checks what is left behind: the stored outcome, the
 * collected lines, the cancelled work, the removed temporary file and the semaphore. Two fakes
 * stand in for network work and write their names into a shared journal, which shows both that a
 * cancel came and in which order. A semaphore that can be acquired once and then no more shows
 * that a run settled once. The later tests reach the same settlement through PendingReply counts,
 * where the last release settles a run that nothing else has settled.
 */
#include "run/run_state.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <functional>
#include <future>
#include <latch>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "support/test_files.h"

namespace tessary {
namespace {

// What the fakes' cancel calls did, in order, across threads.
class CancelJournal {
 public:
  void record(std::string entry) {
    std::lock_guard guard(lock_);
    entries_.push_back(std::move(entry));
  }
  // Returns a copy made under the lock, so a caller can compare it while another thread still
  // records.
  std::vector<std::string> entries() const {
    std::lock_guard guard(lock_);
    return entries_;
  }

 private:
  mutable std::mutex lock_;  // guards entries_
  std::vector<std::string> entries_;
};

// Keeps only a reference to the journal, so the journal must outlive every cancel. The tests
// declare it before the run state or box that holds the fakes.
class FakeTask : public UrlSessionTask {
 public:
  FakeTask(CancelJournal& journal, std::string name, std::function<void()> onCancel = {})
      : journal_(journal), name_(std::move(name)), onCancel_(std::move(onCancel)) {}
  void resume() override {}
  void cancel() override {
    // Recorded before the callback runs, so whatever the callback gets cancelled is listed after
    // this task.
    journal_.record(name_);
    // Calling an empty std::function throws std::bad_function_call, and the default argument
    // leaves it empty.
    if (onCancel_) {
      onCancel_();
    }
  }
  std::optional<HttpResponse> response() const override { return std::nullopt; }

 private:
  CancelJournal& journal_;
  std::string name_;
  std::function<void()> onCancel_;
};

// Works as FakeTask does, but through the upload interface, so that one journal shows how cancels
// of the two kinds are ordered.
class FakeUpload : public CancellableUpload {
 public:
  FakeUpload(CancelJournal& journal, std::string name, std::function<void()> onCancel = {})
      : journal_(journal), name_(std::move(name)), onCancel_(std::move(onCancel)) {}
  void cancelUpload() override {
    journal_.record(name_);
    if (onCancel_) {
      onCancel_();
    }
  }

 private:
  CancelJournal& journal_;
  std::string name_;
  std::function<void()> onCancel_;
};

// Runs `work` on a thread of its own; false when it has not ended within a few seconds (a
// deadlock), in which case the thread is left behind.
bool endsSoon(std::function<void()> work) {
  // The future of a packaged_task does not block in its destructor, as one from std::async would,
  // so a timeout can be reported while the work still hangs. An exception from the work makes the
  // future ready too: true means that the work ended, not that it succeeded.
  std::packaged_task<void()> task(std::move(work));
  std::future<void> ended = task.get_future();
  // Joining would hang the test on the very deadlock it looks for, and destroying a joinable
  // std::thread ends the process.
  std::thread(std::move(task)).detach();
  return ended.wait_for(std::chrono::seconds(5)) == std::future_status::ready;
}

TEST(RunState, StartsUnsettledWithTheNoResultOutcome) {
  const RunState state = RunState::create();
  EXPECT_FALSE(state.finishOnce->isFinished());
  // The parentheses around the braced value keep the preprocessor from splitting it at its commas
  // into more macro arguments.
  EXPECT_EQ(state.pendingResult->output, (WorkerOutput{std::nullopt, "runtimeError", "No result produced.", {}}));
  EXPECT_TRUE(state.logs->snapshotLogs().empty());
  EXPECT_FALSE(state.tempFile->path.has_value());
  // The semaphore starts with no permit, so a waiter blocks until the run settles.
  EXPECT_FALSE(state.finishSemaphore->try_acquire());
  state.activeTasks->cancelAll();  // nothing to cancel
}

TEST(FinishRun, StoresTheOutcomeWithTheLogsAndSignalsOnce) {
  struct Case {
    WorkerOutput outcome;
    WorkerOutput expected;
  };
  // The second case has a URL that is present but empty, which must stay a success and not turn
  // into a missing URL. The last case brings a log line of its own, which the run's two lines must
  // replace.
  const std::vector<Case> cases = {
      {WorkerOutput::success("https://example.test/x"), {"https://example.test/x", {}, {}, {"one", "two"}}},
      {WorkerOutput::success(""), {"", {}, {}, {"one", "two"}}},
      {WorkerOutput::failure(ErrorKind::syntaxError, "SyntaxError: Unexpected token"),
       {{}, "syntaxError", "SyntaxError: Unexpected token", {"one", "two"}}},
      {WorkerOutput::failure(ErrorKind::missingFunction), {{}, "missingFunction", {}, {"one", "two"}}},
      {WorkerOutput{"https://example.test/y", {}, {}, {"not the run's"}},
       {"https://example.test/y", {}, {}, {"one", "two"}}},
  };
  for (const auto& testCase : cases) {
    const RunState state = RunState::create();
    state.logs->appendLog("one");
    state.logs->appendLog("two");
    finishRun(state, testCase.outcome);
    EXPECT_TRUE(state.finishOnce->isFinished());
    // Settling gives one permit: the first attempt takes it and the second must find none.
    EXPECT_TRUE(state.finishSemaphore->try_acquire());
    EXPECT_FALSE(state.finishSemaphore->try_acquire());
    EXPECT_EQ(state.pendingResult->output, testCase.expected);
  }
}

TEST(FinishRun, KeepsTheFirstOutcomeAndDoesNothingLater) {
  CancelJournal journal;
  const RunState state = RunState::create();
  state.activeTasks->addTask(std::make_shared<FakeTask>(journal, "before"));
  state.logs->appendLog("before");
  // Settles the run with one line in the log box and one task in the task box. The line "after"
  // comes later and so must be absent from the stored outcome.
  finishRun(state, WorkerOutput::failure(ErrorKind::runtimeError, "first"));

  state.logs->appendLog("after");
  state.activeTasks->addTask(std::make_shared<FakeTask>(journal, "after"));
  // A success and then a failure of another kind are tried, so that neither can overwrite the
  // first outcome.
  finishRun(state, WorkerOutput::success("https://example.test/second"));
  finishRun(state, WorkerOutput::failure(ErrorKind::invalidReturnValue));

  EXPECT_EQ(state.pendingResult->output, (WorkerOutput{{}, "runtimeError", "first", {"before"}}));
  // A task added after settlement is cancelled as it comes: nothing would cancel it later.
  EXPECT_EQ(journal.entries(), (std::vector<std::string>{"before", "after"}));
  EXPECT_TRUE(state.finishSemaphore->try_acquire());
  EXPECT_FALSE(state.finishSemaphore->try_acquire());
  // Lines still go into their box after settlement; they just reach nothing.
  EXPECT_EQ(state.logs->snapshotLogs(), (std::vector<std::string>{"before", "after"}));
}

TEST(FinishRun, GivesTheReportedDetailsToASuccessOnlyAndClosesTheBox) {
  const UploadDetails details{"https://example.test/t", std::nullopt, std::map<std::string, std::string>{{"k", "v"}}};
  for (const bool succeeded : {true, false}) {
    // Adds the flag to each failure message, which tells the two passes apart.
    SCOPED_TRACE(succeeded);
    const RunState state = RunState::create();
    EXPECT_EQ(state.uploadDetails->report(details), UploadDetailsBox::Report::taken);
    // A second report is refused even though it is empty, and the expected outcome below still has
    // the first report's values.
    EXPECT_EQ(state.uploadDetails->report(UploadDetails{}), UploadDetailsBox::Report::alreadyReported);
    finishRun(state, succeeded ? WorkerOutput::success("https://example.test/x")
                               : WorkerOutput::failure(ErrorKind::runtimeError, "no"));
    WorkerOutput expected = succeeded ? WorkerOutput::success("https://example.test/x")
                                      : WorkerOutput::failure(ErrorKind::runtimeError, "no");
    if (succeeded) {
      expected.thumbnailURL = details.thumbnailURL;
      expected.deleteWith = details.deleteWith;
    }
    EXPECT_EQ(state.pendingResult->output, expected);
    // The same call answered alreadyReported before the run settled. Settlement takes precedence
    // over that answer, whether the run succeeded or failed.
    EXPECT_EQ(state.uploadDetails->report(UploadDetails{}), UploadDetailsBox::Report::settled);
  }
}

TEST(FinishRun, RacedFromManyThreadsSettlesOnceWithOneWholeOutcome) {
  constexpr int kThreads = 16;
  for (int round = 0; round < 50; ++round) {
    CancelJournal journal;
    const RunState state = RunState::create();
    state.activeTasks->addTask(std::make_shared<FakeTask>(journal, "task"));
    state.activeTasks->addUpload(std::make_shared<FakeUpload>(journal, "upload"));
    // Each thread logs its line before it waits here, so all 16 lines are in the box before the
    // first finishRun. The check on the number of lines below depends on this order.
    std::latch start(kThreads);
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
      // The thread number is captured by value, since the loop changes t while the threads run.
      threads.emplace_back([&, t] {
        const std::string id = std::to_string(t);
        state.logs->appendLog("line " + id);
        start.arrive_and_wait();
        // Even threads succeed and odd ones fail, each with its number in the text, so an outcome
        // mixed from two threads would show. Thread 6 gives "url 6", and thread 7 gives "message
        // 7".
        finishRun(state, t % 2 == 0 ? WorkerOutput::success("url " + id)
                                    : WorkerOutput::failure(ErrorKind::runtimeError, "message " + id));
      });
    }
    // The joins also make the threads' writes visible here, so the result can then be read without
    // a lock.
    for (auto& thread : threads) {
      thread.join();
    }
    // Sixteen calls to finishRun must lead to one cancel of each kind of work.
    EXPECT_EQ(journal.entries(), (std::vector<std::string>{"task", "upload"}));
    EXPECT_TRUE(state.finishSemaphore->try_acquire());
    EXPECT_FALSE(state.finishSemaphore->try_acquire());
    const WorkerOutput& output = state.pendingResult->output;
    EXPECT_EQ(output.logs.size(), static_cast<std::size_t>(kThreads));
    if (output.url) {
      // Drops the four characters of "url ", so "url 12" leaves "12", which must be even, as only
      // even threads succeed.
      const std::string id = output.url->substr(4);
      EXPECT_EQ(*output.url, "url " + id);
      EXPECT_EQ(std::stoi(id) % 2, 0);
      EXPECT_FALSE(output.errorKind || output.errorMessage);
    } else {
      // An assertion that ends the test here, because the lines below dereference both optionals.
      ASSERT_TRUE(output.errorKind && output.errorMessage);
      // Drops the eight characters of "message ", so "message 7" leaves "7", an odd number as for
      // each failing thread.
      const std::string id = output.errorMessage->substr(8);
      EXPECT_EQ(*output.errorKind, "runtimeError");
      EXPECT_EQ(*output.errorMessage, "message " + id);
      EXPECT_EQ(std::stoi(id) % 2, 1);
    }
  }
}

TEST(FinishRun, RemovesTheTemporaryFileOnEveryOutcome) {
  const testing::ScratchDirectory scratch;
  const std::filesystem::path directory = scratch.path();
  for (const WorkerOutput& outcome :
       {WorkerOutput::success("u"), WorkerOutput::failure(ErrorKind::runtimeError, "m")}) {
    const std::filesystem::path file = directory / "tessary-upload-test.png";
    // The unnamed stream is destroyed at the end of the statement, which flushes and closes the
    // file before the checks.
    std::ofstream(file) << "png";
    ASSERT_TRUE(std::filesystem::exists(file));
    const RunState state = RunState::create();
    state.tempFile->path = file;
    finishRun(state, outcome);
    EXPECT_FALSE(std::filesystem::exists(file));
    // Only the file goes; the path stays in its box after settlement.
    EXPECT_EQ(state.tempFile->path, file);
  }
  // A file that is already gone changes nothing about the outcome.
  const RunState state = RunState::create();
  state.tempFile->path = directory / "tessary-run-state-test-missing.png";
  finishRun(state, WorkerOutput::success("u"));
  EXPECT_EQ(state.pendingResult->output.url, "u");
  EXPECT_TRUE(state.finishSemaphore->try_acquire());
}

TEST(ActiveTasksBox, CancelsDataTasksBeforeUploadsEachInStartOrder) {
  CancelJournal journal;
  ActiveTasksBox box;
  // Tasks and uploads are added in turn, so the expected order can come neither from the plain
  // order of adding nor from its reverse.
  box.addUpload(std::make_shared<FakeUpload>(journal, "upload 1"));
  box.addTask(std::make_shared<FakeTask>(journal, "task 1"));
  box.addUpload(std::make_shared<FakeUpload>(journal, "upload 2"));
  box.addTask(std::make_shared<FakeTask>(journal, "task 2"));
  box.cancelAll();
  EXPECT_EQ(journal.entries(), (std::vector<std::string>{"task 1", "task 2", "upload 1", "upload 2"}));
  // The lists were taken: a second call cancels nothing again.
  box.cancelAll();
  EXPECT_EQ(journal.entries().size(), 4u);
}

TEST(ActiveTasksBox, CallsOutWithTheLockReleased) {
  CancelJournal journal;
  // The callbacks capture this pointer by reference. A copy inside a callback that the box itself
  // holds would make an ownership cycle.
  auto box = std::make_shared<ActiveTasksBox>();
  // Each cancel re-enters the box; with the lock still held this would deadlock.
  box->addTask(std::make_shared<FakeTask>(journal, "task", [&] {
    // The name of this task must come second in the journal, ahead of "upload", so it is cancelled
    // while the first task's cancel is still running.
    box->addTask(std::make_shared<FakeTask>(journal, "added while cancelling"));
    box->cancelAll();
  }));
  box->addUpload(std::make_shared<FakeUpload>(journal, "upload", [&] {
    // No cancelAll follows inside this callback, unlike in the task's, so adding the upload must
    // be enough to get it cancelled.
    box->addUpload(std::make_shared<FakeUpload>(journal, "upload added while cancelling"));
  }));
  // Run under a time limit, so that a deadlock fails the test instead of hanging it.
  ASSERT_TRUE(endsSoon([&] { box->cancelAll(); }));
  // What is added once the cancelling has begun (a retry starting as the run settles) is cancelled
  // at once, since nothing would cancel it later.
  EXPECT_EQ(journal.entries(),
            (std::vector<std::string>{"task", "added while cancelling", "upload", "upload added while cancelling"}));
}

TEST(FinishRun, CancelsWithNoLockHeldSoThatCancelMayReenterTheRun) {
  CancelJournal journal;
  const RunState state = RunState::create();
  state.activeTasks->addTask(std::make_shared<FakeTask>(journal, "task", [&] {
    // What a cancelled task's completion does on its own thread: ask, log, try to settle.
    EXPECT_TRUE(state.finishOnce->isFinished());
    state.logs->appendLog("cancelled");
    // The outer finishRun has already claimed the run, so this nested call must return without
    // changing the outcome and without waiting for the outer one.
    finishRun(state, WorkerOutput::failure(ErrorKind::runtimeError, "late"));
  }));
  ASSERT_TRUE(endsSoon([&] { finishRun(state, WorkerOutput::success("u")); }));
  // The line logged during the cancel is part of the outcome, so the lines are collected after the
  // work has been cancelled, although the run already counts as finished by then. "late" appears
  // nowhere.
  EXPECT_EQ(state.pendingResult->output, (WorkerOutput{"u", {}, {}, {"cancelled"}}));
}

// A callback may throw before the script host has marked the entry function as returned: the
// engine hands itself to the callback's thread the moment the entry function's call lets go of it.
// Such an exception is still a callback's, and named; one on the host's own thread before then is
// the entry function's failure.
TEST(UncaughtExceptionBox, KeepsCallbackExceptionsWhenever) {
  UncaughtExceptionBox box;
  // The flag says whether the exception came on the host's own thread. Before the mark, such an
  // exception is not kept.
  box.record("the entry function's own", true);
  EXPECT_EQ(box.last(), std::nullopt);
  box.record("a callback's, before the mark", false);
  EXPECT_EQ(box.last(), "a callback's, before the mark");
  // From here on the flag makes no difference: the next two records, one with each value, are both
  // kept, and the newer replaces the older.
  box.entryReturned();
  box.record("a callback's on the host thread", true);
  EXPECT_EQ(box.last(), "a callback's on the host thread");
  box.record("a later callback's", false);
  EXPECT_EQ(box.last(), "a later callback's");
}

// The message differs from the "No result produced." that a new run starts with, so matching it
// shows that a last release stored an outcome. The tests that expect it log "logged" first.
const WorkerOutput kNoResult{{}, "runtimeError", "The upload script finished without producing a result.", {"logged"}};

TEST(PendingReply, TheLastReleaseSettlesAnUnsettledRunWithTheNoResultOutcome) {
  const RunState state = RunState::create();
  state.logs->appendLog("logged");
  PendingReply scriptCode = PendingReply::forScriptCode(state);
  PendingReply first = PendingReply::take(state);
  PendingReply second = PendingReply::take(state);

  // Three counts are held. Two releases leave one, so the run must stay open until the third.
  scriptCode.release();
  first.release();
  EXPECT_FALSE(state.finishOnce->isFinished());
  second.release();
  EXPECT_TRUE(state.finishOnce->isFinished());
  EXPECT_EQ(state.pendingResult->output, kNoResult);
  EXPECT_TRUE(state.finishSemaphore->try_acquire());
  EXPECT_FALSE(state.finishSemaphore->try_acquire());
}

TEST(PendingReply, CopiesShareOneCountReleasedOnceByCallOrByTheLastCopy) {
  const RunState state = RunState::create();
  state.logs->appendLog("logged");
  // Held in an optional so that reset() can destroy the handle without a call to release().
  std::optional<PendingReply> kept = PendingReply::take(state);
  // The count in `kept` was taken first, so this release leaves one count and the run stays open.
  PendingReply::forScriptCode(state).release();  // the script's own code has returned
  {
    PendingReply released = PendingReply::take(state);
    PendingReply copy = released;
    PendingReply moved = std::move(copy);
    copy.release();  // moved from: holds no count
    // Gives up the one count that `released` and `moved` share. The two releases after it, and the
    // destructors, must not lower the count again.
    released.release();
    moved.release();
    released.release();
  }  // the last copy of an explicitly released count releases nothing more
  // Only the count in `kept` is left now. One release too many in the block above would have
  // settled the run here.
  EXPECT_FALSE(state.finishOnce->isFinished());
  {
    PendingReply copy = *kept;
    // The copy shares this count, so destroying the original handle releases nothing yet.
    kept.reset();
    EXPECT_FALSE(state.finishOnce->isFinished());
  }  // the last copy, destroyed without a release, releases the count
  EXPECT_EQ(state.pendingResult->output, kNoResult);
}

TEST(PendingReply, ASettledRunKeepsItsOutcome) {
  CancelJournal journal;
  const RunState state = RunState::create();
  state.activeTasks->addTask(std::make_shared<FakeTask>(journal, "task"));
  PendingReply scriptCode = PendingReply::forScriptCode(state);
  PendingReply reply = PendingReply::take(state);
  finishRun(state, WorkerOutput::success("https://example.test/u"));
  // Takes the permit that finishRun gave, so that the last attempt below can show that the
  // releases added none.
  ASSERT_TRUE(state.finishSemaphore->try_acquire());
  scriptCode.release();
  reply.release();
  EXPECT_EQ(state.pendingResult->output, (WorkerOutput{"https://example.test/u", {}, {}, {}}));
  EXPECT_FALSE(state.finishSemaphore->try_acquire());
  EXPECT_EQ(journal.entries(), std::vector<std::string>{"task"});
}

// Replies taken and released on many threads, each taken while another count is held, as a
// reply's callback starts the next request: the run settles once, only after the last release.
TEST(PendingReply, RacedTakesAndReleasesSettleOnceAfterTheLast) {
  constexpr int kThreads = 16;
  for (int round = 0; round < 50; ++round) {
    const RunState state = RunState::create();
    state.logs->appendLog("logged");
    std::optional<PendingReply> scriptCode = PendingReply::forScriptCode(state);
    std::vector<PendingReply> replies;
    for (int t = 0; t < kThreads; ++t) {
      replies.push_back(PendingReply::take(state));
    }
    // One more than the threads, because the test's own thread waits too and then drops the
    // script's count in the same race.
    std::latch start(kThreads + 1);
    std::atomic<int> settledEarly = 0;
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
      // Each thread gets its own copy of its reply, so the vector can be cleared while the threads
      // run.
      threads.emplace_back([&, reply = replies[t]]() mutable {
        start.arrive_and_wait();
        // Taken before the reply is released, so the count cannot reach zero in between. In the
        // other order the run could settle between the two calls.
        PendingReply next = PendingReply::take(state);
        reply.release();
        // Adds 1 if the run has settled while `next` still holds a count, which must not happen in
        // any thread.
        settledEarly += state.finishOnce->isFinished();
        next.release();
      });
    }
    replies.clear();
    start.arrive_and_wait();
    // Destroyed without release(), in a race with the threads, so the last count may be dropped on
    // this thread or on one of theirs.
    scriptCode.reset();
    for (auto& thread : threads) {
      thread.join();
    }
    EXPECT_EQ(settledEarly, 0);
    EXPECT_EQ(state.pendingResult->output, kNoResult);
    EXPECT_TRUE(state.finishSemaphore->try_acquire());
    EXPECT_FALSE(state.finishSemaphore->try_acquire());
  }
}

}  // namespace
}  // namespace tessary
