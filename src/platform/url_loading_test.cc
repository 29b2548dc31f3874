/*
 * Drives the URL loading layer end to end, mostly against a local HTTP server that echoes,
 * redirects, stalls or cuts its replies, and compares what came back with what the server
 * recorded. Data tasks go through fetch(), which turns the asynchronous completion into a returned
 * value; streamed uploads go through a recording delegate whose body comes from a pipe fed by a
 * writer thread. Completions arrive on another thread, so the shared results sit behind mutexes,
 * atomics or promises, and a test waits for the completion before it reads them. Sessions that a
 * test creates are invalidated by it, while the shared session serves many tests.
 */
#include "platform/url_loading.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <future>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "base/version.h"
#include "platform/url_loading_curl_internal.h"
#include "support/process_probes.h"
#include "support/server_process.h"
#include "support/test_files.h"
#include "support/test_server.h"
#include "support/url_error_printing.h"
#include "support/worker_process.h"

namespace tessary {

namespace {

using namespace std::chrono_literals;
using testing::EchoedRequest;
using testing::parseEcho;
using testing::TestServer;

using Clock = std::chrono::steady_clock;

// What a data task's completion received.
struct Fetched {
  // Empty until the first completion; an error can stand beside a body and a response, as when a
  // reply is cut off halfway.
  std::optional<std::string> body;
  std::optional<HttpResponse> response;
  std::optional<UrlError> error;
  // Counts later completions too, though these leave the other fields as the first one set them.
  int calls = 0;

  // Gives 0 when no response arrived, so a comparison with an expected status fails plainly
  // instead of reading an empty optional.
  std::int64_t status() const { return response ? response->statusCode : 0; }
};

// A text that does not parse is recorded as a test failure, and the loopback URL stands in so that
// a valid request can still be returned. The timeout is in seconds.
UrlRequest request(const std::string& url, double timeout = 10) {
  auto parsed = Url::parse(url);
  EXPECT_TRUE(parsed) << url;
  return UrlRequest(parsed ? *parsed : *Url::parse("http://127.0.0.1/"), timeout);
}

// Runs a data task to its end and waits a little longer for a second completion that must not come.
Fetched fetch(UrlSession& session, const UrlRequest& urlRequest) {
  // The completion holds shared ownership of the result, the mutex and the promise, because it may
  // still run after the wait below has given up and this frame is gone.
  auto result = std::make_shared<Fetched>();
  auto mutex = std::make_shared<std::mutex>();
  auto done = std::make_shared<std::promise<void>>();
  auto task = session.dataTask(urlRequest, [=](std::optional<std::string> body, std::optional<HttpResponse> response,
                                               std::optional<UrlError> error) {
    std::lock_guard guard(*mutex);
    // Setting a promise twice throws, so a second completion may only raise the count.
    if (++result->calls == 1) {
      result->body = std::move(body);
      result->response = std::move(response);
      result->error = std::move(error);
      done->set_value();
    }
  });
  task->resume();
  // A timeout is recorded but does not end the function; the caller then gets a result with zero
  // calls and empty fields.
  EXPECT_EQ(done->get_future().wait_for(20s), std::future_status::ready);
  // The pause comes before the mutex is taken, so that a late second completion can get in and be
  // counted.
  std::this_thread::sleep_for(5ms);
  std::lock_guard guard(*mutex);
  return *result;
}

// A missing or unreadable echo is reported here, and an empty request is returned so that the
// caller's further checks fail without a crash.
EchoedRequest echoOf(const Fetched& fetched) {
  auto echoed = fetched.body ? parseEcho(*fetched.body) : std::nullopt;
  EXPECT_TRUE(echoed) << (fetched.body ? *fetched.body : "(no body)");
  return echoed.value_or(EchoedRequest{});
}

// Writes a body into a pipe from a thread of its own, in chunks with an optional pause between them;
// remembers whether a write failed because the reading end was closed. A writer without a body
// writes nothing until the reading end has gone.
class PipeWriter {
 public:
  // The thread captures this, so the writer must stay where it was built; tests that need several
  // keep them behind unique_ptr.
  explicit PipeWriter(std::optional<std::string> body, std::size_t chunk = 65536,
                      std::chrono::milliseconds pause = 0ms) {
    int ends[2];
    // Close-on-exec keeps both ends out of child processes, where an inherited copy of the reading
    // end would hide that the reader has gone.
    EXPECT_EQ(pipe2(ends, O_CLOEXEC), 0);
    readEnd_ = UniqueFd(ends[0]);
    // The thread's closure owns the writing end, which closes when the writer is done; the reader
    // then sees the end of the stream.
    thread_ = std::thread([this, body = std::move(body), chunk, pause, fd = UniqueFd(ends[1])] {
      if (!body) {
        // No events are requested because poll reports error conditions regardless. If the reader
        // is still there after 10 seconds, the one-byte write goes into the empty pipe and
        // brokenPipe_ stays false.
        pollfd closed{fd.get(), 0, 0};
        ::poll(&closed, 1, 10000);  // POLLERR once the reading end is gone
        brokenPipe_ = ::write(fd.get(), "x", 1) < 0 && errno == EPIPE;
        return;
      }
      // The offset moves by what write accepted, since a pipe may take less than it was offered.
      // With 600 KiB in chunks of 50 KiB that makes twelve full writes, or more if some are
      // partial.
      for (std::size_t offset = 0; offset < body->size();) {
        ssize_t written = ::write(fd.get(), body->data() + offset, std::min(chunk, body->size() - offset));
        if (written <= 0) {
          brokenPipe_ = errno == EPIPE;
          return;
        }
        offset += static_cast<std::size_t>(written);
        if (pause.count() > 0) std::this_thread::sleep_for(pause);
      }
    });
  }
  // Joining comes before the members are destroyed, so a reading end nobody took is still open at
  // this point. Take it and let its owner close it, or a writer without a body sits out its whole
  // 10 seconds.
  ~PipeWriter() {
    if (thread_.joinable()) thread_.join();
  }

  // Passes on ownership, so it is meant to be called once per writer; the new owner's closing of
  // the descriptor is what the writer notices.
  UniqueFd takeReadEnd() { return std::move(readEnd_); }
  // Waits for the writer to end.
  bool brokenPipe() {
    // The join makes the flag final: false afterwards means that no write failed for want of a
    // reader.
    if (thread_.joinable()) thread_.join();
    return brokenPipe_;
  }

 private:
  UniqueFd readEnd_;
  std::thread thread_;
  std::atomic<bool> brokenPipe_{false};
};

// Records every delegate callback, checks that no two overlap, and hands out body streams.
class RecordingDelegate : public UrlSessionDelegate {
 public:
  using StreamSource = std::function<std::optional<UniqueFd>()>;
  // Without a source, every request for a stream is answered with nullopt.
  explicit RecordingDelegate(StreamSource streams = {}) : streams_(std::move(streams)) {}

  struct Progress {
    std::int64_t sent, total, expected;
  };

  std::optional<UniqueFd> needNewBodyStream(UrlSessionTask&) override {
    // Serial must come before the lock. Taken the other way round, lock_ would make a second
    // callback wait outside, and the overlap that this is meant to detect would go unseen.
    Serial serial(*this);
    std::lock_guard guard(lock_);
    ++streamRequests_;
    // The source runs while lock_ is held, so it must not lock this delegate itself.
    return streams_ ? streams_() : std::nullopt;
  }
  void didSendBodyData(UrlSessionTask&, std::int64_t sent, std::int64_t total, std::int64_t expected) override {
    Serial serial(*this);
    std::lock_guard guard(lock_);
    progress_.push_back({sent, total, expected});
  }
  void didReceiveData(UrlSessionTask&, std::string_view data) override {
    Serial serial(*this);
    std::lock_guard guard(lock_);
    // A body may come in several pieces, so they are joined in order of arrival.
    received_.append(data);
  }
  void didCompleteWithError(UrlSessionTask& task, const std::optional<UrlError>& error) override {
    Serial serial(*this);
    std::lock_guard guard(lock_);
    ++completions_;
    error_ = error;
    // The response is copied out inside the callback, so a test can read it later without holding
    // the task.
    response_ = task.response();
    completedAt_ = Clock::now();
    changed_.notify_all();
  }

  // Returns false on timeout. The predicate looks at the count, so a completion that came before
  // the call is not missed; a test that reuses the delegate must therefore set completions_ back
  // to 0 first.
  bool waitForCompletion(std::chrono::milliseconds limit = 20s) {
    std::unique_lock guard(lock_);
    return changed_.wait_for(guard, limit, [this] { return completions_ > 0; });
  }

  std::mutex lock_;  // guards every field below
  std::condition_variable changed_;
  StreamSource streams_;
  int streamRequests_ = 0;
  std::vector<Progress> progress_;
  std::string received_;
  int completions_ = 0;
  std::optional<UrlError> error_;
  std::optional<HttpResponse> response_;
  Clock::time_point completedAt_;
  // Atomic because Serial touches both flags outside lock_. Nothing resets overlapped_, so one
  // check at the end covers all earlier callbacks.
  std::atomic<bool> inCallback_{false};
  std::atomic<bool> overlapped_{false};

 private:
  // Marks a callback as running for the length of its scope. The exchange returns the previous
  // value: the first callback gets false, while one that enters before the first has left gets
  // true and records the overlap.
  struct Serial {
    explicit Serial(RecordingDelegate& delegate) : delegate_(delegate) {
      if (delegate_.inCallback_.exchange(true)) delegate_.overlapped_ = true;
    }
    ~Serial() { delegate_.inCallback_ = false; }
    RecordingDelegate& delegate_;
  };
};

// The test framework builds a new fixture for each test, so the server's record of requests starts
// empty and a test may conclude from a missing entry that nothing was sent.
class UrlLoadingTest : public ::testing::Test {
 protected:
  // Writing to a pipe without a reader raises SIGPIPE, which by default ends the process. Ignored,
  // it leaves write to fail with EPIPE, the result PipeWriter looks for.
  static void SetUpTestSuite() { signal(SIGPIPE, SIG_IGN); }

  std::filesystem::path writeFile(const std::string& name, const std::string& content) {
    return directory_.writeFile(name, content);
  }

  TestServer server_;
  testing::ScratchDirectory directory_;
};

// Makes letters whose order shows lost, doubled or swapped blocks. Index 1 gives 7, an 'h'; index
// 251 gives 1757 + 1 = 1758, remainder 16, a 'q'. The extra step every 251 bytes stretches the
// period from 26 to 251 * 26 = 6526 bytes.
std::string patterned(std::size_t size) {
  std::string text(size, '\0');
  for (std::size_t i = 0; i < size; ++i) text[i] = static_cast<char>('a' + (i * 7 + i / 251) % 26);
  return text;
}

// ---- URLs and requests ----------------------------------------------------------------------

TEST(UrlParseTest, RejectsOnlyWhatCannotBeAUrl) {
  struct Case {
    const char* text;
    bool parses;
  };
  for (auto [text, parses] :
       {Case{"", false}, Case{"http://127.0.0.1:8080/a?b=c#d", true}, Case{"https://example.test", true},
        Case{"http://exa mple.test/", false}, Case{"http://example.test/\r\nX: y", false}, Case{"http://", false},
        Case{"relative/path", true}, Case{"/absolute-path", true}, Case{"ftp://example.test/file", true},
        Case{"file:///etc/hosts", true}, Case{"http://example.test/caf\xc3\xa9", true}}) {
    auto url = Url::parse(text);
    EXPECT_EQ(url.has_value(), parses) << text;
    if (url) {
      EXPECT_EQ(url->text(), text);
    }
  }
}

TEST(UrlRequestTest, SettingAFieldReplacesOneWhoseNameDiffersOnlyInCase) {
  UrlRequest urlRequest(*Url::parse("http://example.test/"), 30);
  urlRequest.setHeaderField("X-Token", "one");
  urlRequest.setHeaderField("Accept", "text/plain");
  // Overwrites the first entry in place, spelling included, so the list keeps two entries and the
  // field keeps its position.
  urlRequest.setHeaderField("x-token", "two");
  ASSERT_EQ(urlRequest.headerFields.size(), 2u);
  EXPECT_EQ(urlRequest.headerField("X-TOKEN"), "two");
  EXPECT_EQ(urlRequest.headerFields[0].first, "x-token");
  EXPECT_FALSE(urlRequest.headerField("Missing"));
}

// ---- Data tasks on the shared session -------------------------------------------------------

TEST_F(UrlLoadingTest, GetSendsTheDefaultFieldsAndCompletesOnceOnTheSessionsThread) {
  auto caller = std::this_thread::get_id();
  std::promise<std::thread::id> completedOn;
  auto task = UrlSession::shared()->dataTask(
      request(server_.url("/echo?x=1")), [&](auto, auto, auto) { completedOn.set_value(std::this_thread::get_id()); });
  auto completed = completedOn.get_future();
  // Nothing may happen before resume, so running out the 200 ms is the expected result.
  EXPECT_EQ(completed.wait_for(200ms), std::future_status::timeout) << "a task must wait for resume";
  task->resume();
  // Must stop the test on failure, because the get() below would otherwise block for as long as no
  // completion comes.
  ASSERT_EQ(completed.wait_for(10s), std::future_status::ready);
  EXPECT_NE(completed.get(), caller);

  Fetched fetched = fetch(*UrlSession::shared(), request(server_.url("/echo?x=1")));
  EXPECT_EQ(fetched.calls, 1);
  EXPECT_FALSE(fetched.error);
  EXPECT_EQ(fetched.status(), 200);
  EchoedRequest echoed = echoOf(fetched);
  EXPECT_EQ(echoed.method, "GET");
  EXPECT_EQ(echoed.query, "x=1");
  EXPECT_EQ(echoed.header("User-Agent"), "tessary-upload-worker/" + std::string(kVersion));
  EXPECT_TRUE(echoed.header("Accept-Encoding"));
  EXPECT_FALSE(echoed.header("Expect"));
  EXPECT_EQ(fetched.response->url, server_.url("/echo?x=1"));
}

TEST_F(UrlLoadingTest, MethodsBodiesAndFieldsGoOutAsTheRequestSays) {
  struct Case {
    std::string method;
    std::optional<std::string> body;
    HeaderFields fields;
    std::string expectedBody;
    std::optional<std::string> expectedContentType;
    std::optional<std::string> expectedContentLength;
  };
  // The last two columns are what the server must see. A POST or PUT without content still
  // announces length 0, whereas a bare DELETE announces none. No content type is invented for a
  // body, and the caller's length of 999 gives way to the real 5 bytes of "short".
  std::vector<Case> cases = {
      {"POST", "a=1&b=2", {}, "a=1&b=2", std::nullopt, "7"},
      {"POST", "{}", {{"Content-Type", "application/json"}}, "{}", "application/json", "2"},
      {"POST", std::nullopt, {}, "", std::nullopt, "0"},
      {"PUT", "", {}, "", std::nullopt, "0"},
      {"DELETE", std::nullopt, {}, "", std::nullopt, std::nullopt},
      {"PATCH", "patch", {{"X-Note", "a b"}, {"User-Agent", "script_host/1"}}, "patch", std::nullopt, "5"},
      {"POST", "short", {{"Content-Length", "999"}}, "short", std::nullopt, "5"},
  };
  for (const auto& c : cases) {
    UrlRequest urlRequest = request(server_.url("/echo"));
    urlRequest.httpMethod = c.method;
    urlRequest.httpBody = c.body;
    for (const auto& [name, value] : c.fields) urlRequest.setHeaderField(name, value);
    Fetched fetched = fetch(*UrlSession::shared(), urlRequest);
    // The message is evaluated only when the assertion fails, which is when the error exists to be
    // read.
    ASSERT_FALSE(fetched.error) << c.method << ": " << fetched.error->description;
    EchoedRequest echoed = echoOf(fetched);
    SCOPED_TRACE(c.method + " " + c.expectedBody);
    EXPECT_EQ(echoed.method, c.method);
    EXPECT_EQ(echoed.body, c.expectedBody);
    EXPECT_EQ(echoed.header("Content-Type"), c.expectedContentType);
    EXPECT_EQ(echoed.header("Content-Length"), c.expectedContentLength);
    EXPECT_FALSE(echoed.header("Expect"));
    for (const auto& [name, value] : c.fields) {
      // These two have expectations of their own in the table; the length in particular is meant
      // to differ from what the caller set.
      if (name != "Content-Length" && name != "Content-Type") {
        EXPECT_EQ(echoed.header(name), value) << name;
      }
    }
  }
}

TEST_F(UrlLoadingTest, AnErrorStatusIsNoErrorAndBodiesArriveAsBytes) {
  Fetched missing = fetch(*UrlSession::shared(), request(server_.url("/status/404")));
  EXPECT_FALSE(missing.error);
  EXPECT_EQ(missing.status(), 404);
  EXPECT_EQ(missing.body, "Status 404 body.");

  Fetched invalid = fetch(*UrlSession::shared(), request(server_.url("/invalid-utf8")));
  // Compared as a std::string, so bytes that are not valid UTF-8 must arrive unchanged.
  EXPECT_EQ(invalid.body, std::string(testing::kInvalidUtf8Body));

  Fetched compressed = fetch(*UrlSession::shared(), request(server_.url("/gzip")));
  EXPECT_FALSE(compressed.error);
  EXPECT_EQ(compressed.body, std::string(testing::kGzipDecodedBody));
  // Decoding is only half of it: the request itself must have offered gzip.
  EXPECT_EQ(server_.lastRequest("/gzip")->header("Accept-Encoding").value_or("").find("gzip") != std::string::npos,
            true);
}

TEST_F(UrlLoadingTest, ALargeBodyGoesOutWithoutExpect) {
  UrlRequest urlRequest = request(server_.url("/status/200"));
  urlRequest.httpMethod = "POST";
  urlRequest.httpBody = patterned(5 * 1024 * 1024);
  Fetched fetched = fetch(*UrlSession::shared(), urlRequest);
  ASSERT_FALSE(fetched.error);
  auto recorded = server_.lastRequest("/status/200");
  ASSERT_TRUE(recorded);
  // libcurl would ask for 100-continue and wait up to a second for a server that ignores it.
  EXPECT_FALSE(recorded->header("Expect"));
  // Compared inside EXPECT_TRUE so that a mismatch does not print two bodies of 5 MiB.
  EXPECT_TRUE(recorded->body == *urlRequest.httpBody);
}

// ---- Delegate sessions: uploads -------------------------------------------------------------

TEST_F(UrlLoadingTest, AStreamedUploadReadsTheDelegatesStreamAtTheWritersPace) {
  const std::string content = patterned(600 * 1024);
  // Declared before the delegate, whose lambda refers to it, so it is destroyed later. Each
  // request for a stream gets a new writer, since a pipe cannot be rewound.
  std::vector<std::unique_ptr<PipeWriter>> writers;
  auto delegate = std::make_shared<RecordingDelegate>([&]() -> std::optional<UniqueFd> {
    writers.push_back(std::make_unique<PipeWriter>(content, 50 * 1024, 10ms));
    return writers.back()->takeReadEnd();
  });
  auto session = UrlSession::create(SessionConfiguration{}, delegate);

  for (bool announced : {true, false}) {
    SCOPED_TRACE(announced ? "with Content-Length" : "chunked");
    {
      // Both rounds share one delegate. Without this reset the second wait would return at once on
      // the first round's completion, and the bodies would run together.
      std::lock_guard guard(delegate->lock_);
      delegate->completions_ = 0;
      delegate->received_.clear();
      delegate->progress_.clear();
    }
    UrlRequest urlRequest = request(server_.url("/echo"));
    urlRequest.httpMethod = "POST";
    urlRequest.setHeaderField("Content-Type", "application/octet-stream");
    // The presence of this field decides the framing: with it the length is announced, without it
    // the body goes out chunked.
    if (announced) urlRequest.setHeaderField("Content-Length", std::to_string(content.size()));
    // The handle is dropped right after resume, so the transfer has to carry on without the caller
    // holding the task.
    session->uploadTaskWithStreamedRequest(urlRequest)->resume();
    ASSERT_TRUE(delegate->waitForCompletion());

    std::lock_guard guard(delegate->lock_);
    EXPECT_FALSE(delegate->error_);
    EchoedRequest echoed = parseEcho(delegate->received_).value_or(EchoedRequest{});
    EXPECT_TRUE(echoed.body == content) << echoed.body.size();
    EXPECT_EQ(echoed.header("Content-Type"), "application/octet-stream");
    if (announced) {
      EXPECT_EQ(echoed.header("Content-Length"), std::to_string(content.size()));
    } else {
      EXPECT_EQ(echoed.header("Transfer-Encoding"), "chunked");
    }
    ASSERT_FALSE(delegate->progress_.empty());
    EXPECT_GT(delegate->progress_.size(), 3u) << "progress should follow the writer";
    // Each report must add up with the one before: if the totals run 51200 and then 102400, the
    // second must give 51200 as sent. Totals must also grow, so a report without progress fails.
    std::int64_t previous = 0;
    for (const auto& progress : delegate->progress_) {
      EXPECT_EQ(progress.sent, progress.total - previous);
      EXPECT_GT(progress.total, previous);
      // With no announced length the expected count is -1, meaning unknown.
      EXPECT_EQ(progress.expected, announced ? static_cast<std::int64_t>(content.size()) : -1);
      previous = progress.total;
    }
    // A chunked body's counts include its chunk framing.
    if (announced) {
      EXPECT_EQ(previous, static_cast<std::int64_t>(content.size()));
    }
  }
  EXPECT_FALSE(delegate->overlapped_);
  session->finishTasksAndInvalidate();
}

TEST_F(UrlLoadingTest, ABodyAskedForAgainByA307IsSentWholeOnceMore) {
  const std::string content = patterned(200 * 1024);
  std::vector<std::unique_ptr<PipeWriter>> writers;
  auto delegate = std::make_shared<RecordingDelegate>([&]() -> std::optional<UniqueFd> {
    writers.push_back(std::make_unique<PipeWriter>(content));
    return writers.back()->takeReadEnd();
  });
  auto session = UrlSession::create(SessionConfiguration{}, delegate);
  UrlRequest urlRequest = request(server_.url("/redirect/307?to=/echo"));
  urlRequest.httpMethod = "PUT";
  // The upload announces 200 * 1024 = 204800 bytes, and the second hop must deliver that many
  // again from the start.
  urlRequest.setHeaderField("Content-Length", std::to_string(content.size()));
  session->uploadTaskWithStreamedRequest(urlRequest)->resume();
  ASSERT_TRUE(delegate->waitForCompletion());
  {
    std::lock_guard guard(delegate->lock_);
    EXPECT_FALSE(delegate->error_);
    EchoedRequest echoed = parseEcho(delegate->received_).value_or(EchoedRequest{});
    EXPECT_EQ(echoed.method, "PUT");
    EXPECT_EQ(echoed.path, "/echo");
    EXPECT_TRUE(echoed.body == content) << echoed.body.size();
    EXPECT_EQ(delegate->response_->url, server_.url("/echo"));
    // One stream for the first hop and one for the repeat, as what was read from the first pipe
    // cannot be read again.
    EXPECT_EQ(delegate->streamRequests_, 2);
  }
  session->finishTasksAndInvalidate();
  EXPECT_EQ(server_.lastRequest("/redirect/307")->method, "PUT");
}

// ---- Cancel and invalidation ----------------------------------------------------------------

// A cancel ends a transfer that has started and would not end by itself for a long while.
TEST_F(UrlLoadingTest, CancelEndsAStalledTransferAtOnce) {
  // A reply that does not come.
  std::promise<std::optional<UrlError>> ended;
  auto task =
      UrlSession::shared()->dataTask(request(server_.url("/slow?ms=60000")),
                                     [&](auto, auto, std::optional<UrlError> error) { ended.set_value(error); });
  task->resume();
  // Cancelling only after the request has reached the server makes sure that a running transfer is
  // ended, not one still waiting to start.
  ASSERT_TRUE(testing::eventually([&] { return server_.hasArrived("/slow"); }));
  task->cancel();
  auto future = ended.get_future();
  ASSERT_EQ(future.wait_for(20s), std::future_status::ready);
  const std::optional<UrlError> error = future.get();
  ASSERT_TRUE(error);
  EXPECT_EQ(error, curl_adapter::cancelledError(server_.url("/slow?ms=60000")));
  task->cancel();  // ignored once ended

  // A streamed body whose writer has stopped writing.
  auto writer = std::make_unique<PipeWriter>(std::nullopt);
  auto delegate =
      std::make_shared<RecordingDelegate>([&]() -> std::optional<UniqueFd> { return writer->takeReadEnd(); });
  auto session = UrlSession::create(SessionConfiguration{}, delegate);
  UrlRequest upload = request(server_.url("/echo"));
  upload.httpMethod = "POST";
  // Announces 1000 bytes of which none will come: the header reaches the server while the body
  // keeps the transfer open.
  upload.setHeaderField("Content-Length", "1000");
  auto uploadTask = session->uploadTaskWithStreamedRequest(upload);
  uploadTask->resume();
  ASSERT_TRUE(testing::eventually([&] { return server_.hasArrived("/echo"); }));
  uploadTask->cancel();
  ASSERT_TRUE(delegate->waitForCompletion(20s));
  {
    std::lock_guard guard(delegate->lock_);
    ASSERT_TRUE(delegate->error_);
    EXPECT_EQ(delegate->error_->code, UrlErrorCode::cancelled) << delegate->error_->description;
  }
  // True only if the reading end was really closed; a writer that merely ran out its 10 seconds
  // reports false.
  EXPECT_TRUE(writer->brokenPipe()) << "the writer must learn that its reader has gone";
  session->finishTasksAndInvalidate();
}

TEST_F(UrlLoadingTest, ASessionLetsGoOfItsDelegateOnceInvalidatedAndIdle) {
  std::weak_ptr<RecordingDelegate> watched;
  // Kept outside the block on purpose: a finished task that the caller still holds must not keep
  // the delegate alive.
  std::shared_ptr<UrlSessionTask> task;
  // Lives outside the block because the delegate's lambda refers to it, and the delegate may
  // outlast the block for a moment.
  PipeWriter stalled(std::nullopt);
  {
    auto delegate =
        std::make_shared<RecordingDelegate>([&]() -> std::optional<UniqueFd> { return stalled.takeReadEnd(); });
    watched = delegate;
    auto session = UrlSession::create(SessionConfiguration{}, delegate);
    UrlRequest urlRequest = request(server_.url("/echo"));
    urlRequest.httpMethod = "PUT";
    task = session->uploadTaskWithStreamedRequest(urlRequest);
    task->resume();
    ASSERT_TRUE(testing::eventually([&] { return server_.hasArrived("/echo"); }));
    session->invalidateAndCancel();
    ASSERT_TRUE(delegate->waitForCompletion(5s));
    // Declared after the delegate, so the mutex is unlocked before the block gives up its
    // reference to the object that contains it.
    std::lock_guard guard(delegate->lock_);
    ASSERT_TRUE(delegate->error_);
    EXPECT_EQ(delegate->error_->code, UrlErrorCode::cancelled) << delegate->error_->description;
  }
  // The last reference may be dropped on another thread shortly after the completion, hence
  // polling with a limit instead of one immediate check.
  auto deadline = Clock::now() + 2s;
  while (!watched.expired() && Clock::now() < deadline) std::this_thread::sleep_for(5ms);
  EXPECT_TRUE(watched.expired());

  // A task of an invalidated session fails instead of starting.
  auto session = UrlSession::create(SessionConfiguration{}, std::make_shared<RecordingDelegate>());
  session->finishTasksAndInvalidate();
  // The completion must still come, carrying the error; fetch would otherwise report a timeout.
  Fetched late = fetch(*session, request(server_.url("/status/200")));
  ASSERT_TRUE(late.error);
  EXPECT_EQ(late.error->code, UrlErrorCode::notStarted) << late.error->description;
  EXPECT_FALSE(late.response);
  EXPECT_FALSE(server_.lastRequest("/status/200"));
}

// ---- Redirects ------------------------------------------------------------------------------

TEST_F(UrlLoadingTest, RedirectsChangeTheMethodAndBodyByTheirStatus) {
  struct Case {
    int status;
    std::string method;
    std::string expectedMethod;
    bool keepsBody;
  };
  // Statuses 301 and 302 turn a POST into a GET but leave PUT alone; 303 turns everything but HEAD
  // into a GET; 307 and 308 repeat method and body. The GET and HEAD rows send no body, so they
  // have none to keep.
  for (const auto& c :
       {Case{301, "POST", "GET", false}, Case{302, "POST", "GET", false}, Case{302, "PUT", "PUT", true},
        Case{301, "GET", "GET", false}, Case{303, "PUT", "GET", false}, Case{303, "HEAD", "HEAD", false},
        Case{307, "POST", "POST", true}, Case{308, "PATCH", "PATCH", true}}) {
    SCOPED_TRACE(std::to_string(c.status) + " " + c.method);
    UrlRequest urlRequest = request(server_.url("/redirect/" + std::to_string(c.status) + "?to=/echo"));
    urlRequest.httpMethod = c.method;
    if (c.method != "GET" && c.method != "HEAD") {
      urlRequest.httpBody = "the body";
      urlRequest.setHeaderField("Content-Type", "text/plain");
    }
    Fetched fetched = fetch(*UrlSession::shared(), urlRequest);
    ASSERT_FALSE(fetched.error) << fetched.error->description;
    EXPECT_EQ(fetched.status(), 200);
    EXPECT_EQ(fetched.response->url, server_.url("/echo"));
    // Read from the server's record and not from the reply, because a reply to HEAD carries no
    // body to parse.
    auto recorded = server_.lastRequest("/echo");
    ASSERT_TRUE(recorded);
    EXPECT_EQ(recorded->method, c.expectedMethod);
    EXPECT_EQ(recorded->body, c.keepsBody ? "the body" : "");
    // The content type describes the body, so it has to disappear together with it.
    EXPECT_EQ(recorded->header("Content-Type").has_value(), c.keepsBody);
  }
}

TEST_F(UrlLoadingTest, LocationsResolveAgainstTheHopAndOnlyHttpIsFetched) {
  // Four forms of the same target: an absolute path, a path relative to /redirect/302 where ".."
  // leads back to the root, a full URL, and one that borrows only the scheme.
  for (const std::string& location : std::vector<std::string>{
           "/echo", "../echo", server_.url("/echo"), "//127.0.0.1:" + std::to_string(server_.port()) + "/echo"}) {
    Fetched fetched = fetch(*UrlSession::shared(), request(server_.url("/redirect/302?to=" + location)));
    ASSERT_FALSE(fetched.error) << location << ": " << fetched.error->description;
    EXPECT_EQ(echoOf(fetched).path, "/echo") << location;
  }

  // Twenty redirects are the most that are followed; the twenty-first fails, with an error that
  // names the URL first asked for.
  Fetched twenty = fetch(*UrlSession::shared(), request(server_.url("/redirect-chain/20")));
  EXPECT_FALSE(twenty.error);
  EXPECT_EQ(twenty.status(), 200);
  Fetched tooMany = fetch(*UrlSession::shared(), request(server_.url("/redirect-chain/21")));
  ASSERT_TRUE(tooMany.error);
  EXPECT_EQ(tooMany.error, curl_adapter::tooManyRedirectsError(server_.url("/redirect-chain/21"), 20));

  // A redirect to a URL that cannot be fetched names that URL, not the one first asked for.
  struct Refused {
    std::string url;
    UrlError error;
  };
  // The first three are refused by fetchTarget before any hop. In the last two the hop serves as
  // base, but the absolute location replaces its scheme, so the scheme check sees "file" or "ftp".
  for (const auto& refused : {
           Refused{"relative/path", curl_adapter::relativeReferenceError("relative/path")},
           Refused{"ftp://127.0.0.1/file", curl_adapter::unsupportedSchemeError("ftp://127.0.0.1/file", "ftp")},
           Refused{"file:///etc/hosts", curl_adapter::unsupportedSchemeError("file:///etc/hosts", "file")},
           Refused{server_.url("/redirect/302?to=file:///etc/hosts"),
                   curl_adapter::unsupportedSchemeError("file:///etc/hosts", "file")},
           Refused{server_.url("/redirect/307?to=ftp://127.0.0.1/x"),
                   curl_adapter::unsupportedSchemeError("ftp://127.0.0.1/x", "ftp")},
       }) {
    Fetched fetched = fetch(*UrlSession::shared(), request(refused.url));
    EXPECT_EQ(fetched.error, refused.error) << refused.url;
    // Holds for the redirected cases too: the redirect reply already received is not handed out as
    // the response.
    EXPECT_FALSE(fetched.response);
  }
}

TEST_F(UrlLoadingTest, CredentialsStayWithTheirOrigin) {
  // A second server on a port of its own. fetchTarget writes the port into the origin, so the same
  // host on another port counts as a different origin.
  TestServer other;
  for (bool crossOrigin : {false, true}) {
    std::string target = crossOrigin ? other.url("/echo") : server_.url("/echo");
    UrlRequest urlRequest = request(server_.url("/redirect/302?to=" + target));
    urlRequest.setHeaderField("Authorization", "Bearer secret");
    urlRequest.setHeaderField("Cookie", "session=secret");
    urlRequest.setHeaderField("Proxy-Authorization", "Basic c2VjcmV0");
    urlRequest.setHeaderField("X-Kept", "yes");
    EchoedRequest echoed = echoOf(fetch(*UrlSession::shared(), urlRequest));
    for (auto name : {"Authorization", "Cookie", "Proxy-Authorization"}) {
      // Checks both directions: the fields must survive a redirect within the origin and be gone
      // after one that leaves it.
      EXPECT_EQ(echoed.header(name).has_value(), !crossOrigin) << name;
    }
    EXPECT_EQ(echoed.header("X-Kept"), "yes");
  }
}

// ---- Cookies, connections --------------------------------------------------------------------

TEST_F(UrlLoadingTest, EachSessionKeepsItsOwnCookies) {
  auto own = UrlSession::create(SessionConfiguration{}, std::make_shared<RecordingDelegate>());
  auto shared = UrlSession::shared();
  EXPECT_FALSE(fetch(*shared, request(server_.url("/set-cookie?sharedFlavour=oat"))).error);
  EXPECT_FALSE(fetch(*own, request(server_.url("/set-cookie?ownFlavour=rye"))).error);
  // The exact match also shows that the other session's cookie was not sent. Other tests use the
  // shared session too, so one that set a cookie for this host could disturb this line.
  EXPECT_EQ(fetch(*shared, request(server_.url("/cookies"))).body, "sharedFlavour=oat");
  EXPECT_EQ(fetch(*own, request(server_.url("/cookies"))).body, "ownFlavour=rye");
  own->finishTasksAndInvalidate();
}

TEST_F(UrlLoadingTest, ASessionReusesItsConnectionsAndOpensFewPerHost) {
  auto session = UrlSession::create(SessionConfiguration{}, std::make_shared<RecordingDelegate>());
  fetch(*session, request(server_.url("/echo")));
  fetch(*session, request(server_.url("/status/204")));
  auto requests = server_.requests();
  ASSERT_EQ(requests.size(), 2u);
  // The same client port on both requests means that they travelled over one connection.
  EXPECT_EQ(requests[0].remotePort, requests[1].remotePort);

  // Twenty at once share a handful of connections.
  std::atomic<int> left = 20;
  std::promise<void> allDone;
  std::vector<std::shared_ptr<UrlSessionTask>> tasks;
  for (int i = 0; i < 20; ++i) {
    tasks.push_back(session->dataTask(request(server_.url("/slow?ms=20")), [&](auto, auto, auto) {
      if (--left == 0) allDone.set_value();
    }));
    tasks.back()->resume();
  }
  ASSERT_EQ(allDone.get_future().wait_for(20s), std::future_status::ready);
  // The limit of six counts connections open at once. On a loaded machine a connection can be
  // dropped between two requests and replaced, so distinct ports may exceed six; reuse still
  // shows as far fewer connections than requests.
  std::set<int> ports;
  auto recorded = server_.requests();
  // Starts at 2 to leave out the two requests made above.
  for (std::size_t i = 2; i < recorded.size(); ++i) ports.insert(recorded[i].remotePort);
  EXPECT_LE(ports.size(), 10u);
  session->finishTasksAndInvalidate();
}

// ---- Failures and timeouts -------------------------------------------------------------------

TEST_F(UrlLoadingTest, FailuresKeepWhatArrivedAndARequestRefusedSendsNothing) {
  // A port on which nothing listens, so the connection itself is refused and no response can
  // exist.
  const int port = testing::unusedLoopbackPort();
  Fetched refused = fetch(*UrlSession::shared(), request("http://127.0.0.1:" + std::to_string(port) + "/"));
  ASSERT_TRUE(refused.error);
  EXPECT_EQ(refused.error->code, UrlErrorCode::cannotConnect) << refused.error->description;
  EXPECT_FALSE(refused.response);

  Fetched cut = fetch(*UrlSession::shared(), request(server_.url("/close-mid-reply")));
  ASSERT_TRUE(cut.error);
  EXPECT_EQ(cut.error->code, UrlErrorCode::connectionLost) << cut.error->description;
  // The status and the ten bytes that came before the cut are delivered together with the error.
  EXPECT_EQ(cut.status(), 200);
  EXPECT_EQ(cut.body, "0123456789");

  UrlRequest badMethod = request(server_.url("/echo"));
  // A space inside the method would change the request line, so the request is refused as a whole.
  badMethod.httpMethod = "GET /other";
  Fetched method = fetch(*UrlSession::shared(), badMethod);
  ASSERT_TRUE(method.error);
  EXPECT_EQ(method.error, curl_adapter::invalidMethodError("GET /other"));

  // A line break would start a further header field; the other two values hold control characters
  // that are refused as well.
  for (std::string_view value : {"a\r\nInjected: yes", "a\vb", "a\x7f"}) {
    UrlRequest badField = request(server_.url("/echo"));
    badField.setHeaderField("X-Bad", value);
    Fetched field = fetch(*UrlSession::shared(), badField);
    ASSERT_TRUE(field.error) << value;
    EXPECT_EQ(field.error, curl_adapter::invalidHeaderFieldError("X-Bad"));
  }
  // The bridges refuse such a name first; the layer still holds the same rule.
  UrlRequest badName = request(server_.url("/echo"));
  badName.setHeaderField("X Bad", "v");
  Fetched name = fetch(*UrlSession::shared(), badName);
  ASSERT_TRUE(name.error);
  EXPECT_EQ(name.error->description, "The header field \"X Bad\" is not valid and was not sent.");
  // In this test /echo is asked for only by the refused requests, so this one check covers the
  // method, the values and the name.
  EXPECT_FALSE(server_.lastRequest("/echo")) << "nothing may be sent";
}

TEST_F(UrlLoadingTest, TheRequestTimeoutIsAnIdleTimeoutAndTheResourceTimeoutBoundsTheWhole) {
  // The measured time includes the short pause at the end of fetch, so the upper limits below
  // leave generous room.
  auto timed = [&](UrlSession& session, const UrlRequest& urlRequest) {
    auto started = Clock::now();
    Fetched fetched = fetch(session, urlRequest);
    return std::pair{fetched, Clock::now() - started};
  };

  auto [waiting, waited] = timed(*UrlSession::shared(), request(server_.url("/slow?ms=5000"), 0.3));
  ASSERT_TRUE(waiting.error);
  EXPECT_EQ(waiting.error, curl_adapter::idleTimeoutError(server_.url("/slow?ms=5000"), 0.3));
  // The lower limit shows that the timeout did not fire early, the upper one that the 5-second
  // reply was not waited for.
  EXPECT_GE(waited, 300ms);
  EXPECT_LT(waited, 2s);

  // Silence within the body counts too, and what arrived before it is kept.
  auto [stalled, stalledFor] = timed(*UrlSession::shared(), request(server_.url("/stall-body?ms=5000"), 0.3));
  ASSERT_TRUE(stalled.error);
  EXPECT_EQ(stalled.error->code, UrlErrorCode::timedOut) << stalled.error->description;
  EXPECT_EQ(stalled.status(), 200);
  EXPECT_EQ(stalled.body, "First part.");

  // A pause shorter than the idle limit is no failure.
  auto [paused, pausedFor] = timed(*UrlSession::shared(), request(server_.url("/stall-body?ms=300"), 3));
  EXPECT_FALSE(paused.error);
  EXPECT_EQ(paused.body, "First part.Second part.");

  // The server's 3-second pause stays within the idle limit of 5 seconds, so only the 0.4-second
  // limit on the whole transfer can end this one.
  SessionConfiguration bounded = SessionConfiguration{};
  bounded.timeoutIntervalForRequest = 5;
  bounded.timeoutIntervalForResource = 0.4;
  auto session = UrlSession::create(bounded, std::make_shared<RecordingDelegate>());
  auto [whole, wholeFor] = timed(*session, request(server_.url("/stall-body?ms=3000"), 5));
  ASSERT_TRUE(whole.error);
  EXPECT_EQ(whole.error, curl_adapter::resourceTimeoutError(server_.url("/stall-body?ms=3000"), 0.4));
  EXPECT_LT(wholeFor, 2s);
  session->finishTasksAndInvalidate();
}

TEST_F(UrlLoadingTest, ATlsPeerThatTheSystemDoesNotTrustIsRefused) {
  const char* openssl = "/usr/bin/openssl";
  // The certificate is made on the spot, so a machine without the tool skips the test instead of
  // failing it.
  if (access(openssl, X_OK) != 0) GTEST_SKIP() << "no openssl to make a certificate with";
  auto key = writeFile("key.pem", ""), certificate = writeFile("certificate.pem", "");
  // Makes a self-signed certificate for the very address being called, so the name fits and what
  // is lacking is an issuer the system knows. The key is left unencrypted so that the server can
  // load it without a passphrase.
  auto made = testing::runProcess(openssl,
                                  {"req", "-x509", "-newkey", "rsa:2048", "-nodes", "-days", "1", "-subj",
                                   "/CN=127.0.0.1", "-keyout", key.string(), "-out", certificate.string()},
                                  "", 20s);
  ASSERT_EQ(made.exitStatus, 0) << made.standardError;

  httplib::SSLServer tls(certificate.c_str(), key.c_str());
  // Asserted before the listener thread exists: a failing assertion returns, and destroying a
  // std::thread that was not joined ends the process.
  ASSERT_TRUE(tls.is_valid());
  tls.Get("/",
          [](const httplib::Request&, httplib::Response& response) { response.set_content("secret", "text/plain"); });
  // Binding comes before the thread starts, so the port is known when the request is built.
  int port = tls.bind_to_any_port("127.0.0.1");
  std::thread listener([&] { tls.listen_after_bind(); });

  Fetched fetched = fetch(*UrlSession::shared(), request("https://127.0.0.1:" + std::to_string(port) + "/"));
  // Stop and join come before the assertions for the same reason: an early return must not leave
  // the thread running.
  tls.stop();
  listener.join();
  ASSERT_TRUE(fetched.error);
  EXPECT_EQ(fetched.error->code, UrlErrorCode::secureConnectionFailed) << fetched.error->description;
  // The server's content must not reach the caller once the certificate has been refused.
  EXPECT_FALSE(fetched.body);
}

}  // namespace
}  // namespace tessary
