#include "upload/file_upload_task.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "support/process_probes.h"
#include "support/test_files.h"
#include "support/test_server.h"
#include "support/upload_routes.h"
#include "support/url_error_printing.h"

namespace tessary {

namespace {

namespace fs = std::filesystem;
using testing::eventually;
using testing::randomBytes;
using testing::ReceivedUpload;
using testing::TestServer;
using testing::UploadRoutes;

// ---- The delegate operations called directly ------------------------------------------------

// A task stand-in for calling the delegate operations directly: it only answers response().
class ResponseOnlyTask : public UrlSessionTask {
 public:
  explicit ResponseOnlyTask(std::optional<HttpResponse> response) : response_(std::move(response)) {}
  void resume() override {}
  void cancel() override {}
  std::optional<HttpResponse> response() const override { return response_; }

 private:
  std::optional<HttpResponse> response_;
};

// What the handlers of one upload received; filled on the session's queue, read by the test.
class Outcomes {
 public:
  FileUploadTask::SendProgressHandler progressHandler() {
    return [this](const FileUploadTask::SendProgress& progress) {
      std::lock_guard guard(lock_);
      fractions_.push_back(progress.fraction);
      fileBytes_.push_back(progress.fileBytesSent);
    };
  }
  FileUploadTask::Completion completion() {
    return [this](const std::optional<UrlError>& error, const std::optional<HttpResponse>& response,
                  const std::string& body) {
      std::lock_guard guard(lock_);
      ++completions_;
      error_ = error;
      status_ = response ? response->statusCode : 0;
      body_ = body;
      changed_.notify_all();
    };
  }
  // Waits for the first completion; false when none came in time.
  bool waitForCompletion(std::chrono::seconds limit = std::chrono::seconds(15)) {
    std::unique_lock guard(lock_);
    return changed_.wait_for(guard, limit, [this] { return completions_ > 0; });
  }

  std::vector<double> fractions() const {
    std::lock_guard guard(lock_);
    return fractions_;
  }
  std::vector<std::int64_t> fileBytes() const {
    std::lock_guard guard(lock_);
    return fileBytes_;
  }
  int completions() const {
    std::lock_guard guard(lock_);
    return completions_;
  }
  std::optional<UrlError> error() const {
    std::lock_guard guard(lock_);
    return error_;
  }
  std::int64_t status() const {
    std::lock_guard guard(lock_);
    return status_;
  }
  std::string body() const {
    std::lock_guard guard(lock_);
    return body_;
  }

 private:
  mutable std::mutex lock_;  // guards everything below
  std::condition_variable changed_;
  std::vector<double> fractions_;
  std::vector<std::int64_t> fileBytes_;
  int completions_ = 0;
  std::optional<UrlError> error_;
  std::int64_t status_ = -1;
  std::string body_;
};

std::shared_ptr<FileUploadTask> unstartedRawTask(std::int64_t fileSize, Outcomes& outcomes) {
  return FileUploadTask::create(UrlRequest(*Url::parse("http://127.0.0.1:9/"), 60), "/nonexistent",
                                FileRange::wholeFile(fileSize), std::nullopt, outcomes.progressHandler(),
                                outcomes.completion());
}

TEST(FileUploadTaskDelegate, FractionFromExpectedTotalElseTotalBytes) {
  struct Case {
    std::int64_t totalBytes;  // the file's size, for a raw upload
    std::int64_t sent;
    std::int64_t expected;
    std::vector<double> reported;
  };
  const Case cases[] = {
      {1000, 250, 2000, {0.125}},                  // the layer's expected total wins
      {1000, 250, -1, {0.25}},                     // no announced length: the task's own total
      {1000, 250, 0, {0.25}},     {0, 10, 0, {}},  // nothing to divide by: nothing reported
      {0, 2200, 2000, {1.1}},                      // more than announced: passed on unclamped
  };
  ResponseOnlyTask task(std::nullopt);
  for (const Case& c : cases) {
    Outcomes outcomes;
    unstartedRawTask(c.totalBytes, outcomes)->didSendBodyData(task, c.sent, c.sent, c.expected);
    EXPECT_EQ(outcomes.fractions(), c.reported) << c.sent << " of " << c.expected << ", totalBytes " << c.totalBytes;
  }
}

// A multipart body's file bytes are counted after its form head and before its tail.
TEST(FileUploadTaskDelegate, FileBytesOfAMultipartBodyLeaveOutTheFormAround) {
  Outcomes outcomes;
  const std::int64_t fileSize = 1000;
  const FileUploadTask::Multipart form{"file", "photo.png", "image/png", {{"album", "holiday"}}};
  auto upload =
      FileUploadTask::create(UrlRequest(*Url::parse("http://127.0.0.1/"), 60), "/nonexistent",
                             FileRange::wholeFile(fileSize), form, outcomes.progressHandler(), outcomes.completion());
  const std::string contentType = upload->request().headerField("Content-Type").value_or("");
  const std::string boundary = contentType.substr(contentType.find('=') + 1);
  const auto head =
      static_cast<std::int64_t>(multipartHead(boundary, form.fields, form.field, form.fileName, form.mimeType).size());
  ASSERT_GT(upload->totalBytes(), head + fileSize);
  ResponseOnlyTask task(std::nullopt);
  for (std::int64_t sent : {head - 1, head, head + 10, head + fileSize, upload->totalBytes()}) {
    upload->didSendBodyData(task, sent, sent, upload->totalBytes());
  }
  EXPECT_EQ(outcomes.fileBytes(), (std::vector<std::int64_t>{0, 0, 10, fileSize, fileSize}));
}

TEST(FileUploadTaskDelegate, CompletesOnceWithStatusAndBodyWhateverComesAfter) {
  Outcomes outcomes;
  auto upload = unstartedRawTask(10, outcomes);
  ResponseOnlyTask task(HttpResponse{404, {}, "http://127.0.0.1:9/"});
  upload->didReceiveData(task, "not ");
  upload->didReceiveData(task, "found");
  upload->didCompleteWithError(task, std::nullopt);
  upload->didCompleteWithError(task, UrlError{UrlErrorCode::cancelled, "cancelled"});
  upload->cancelUpload();
  EXPECT_EQ(outcomes.completions(), 1);
  EXPECT_FALSE(outcomes.error().has_value());
  EXPECT_EQ(outcomes.status(), 404);
  EXPECT_EQ(outcomes.body(), "not found");
}

// The bytes go on as they came: the bridge decides what the script sees of them.
TEST(FileUploadTaskDelegate, BodyBytesComeAsReceivedAndNoResponseIsStatusZero) {
  Outcomes invalid;
  ResponseOnlyTask withResponse(HttpResponse{200, {}, ""});
  auto upload = unstartedRawTask(10, invalid);
  upload->didReceiveData(withResponse, "ok \xC3\x28");
  upload->didCompleteWithError(withResponse, std::nullopt);
  EXPECT_EQ(invalid.status(), 200);
  EXPECT_EQ(invalid.body(), "ok \xC3\x28");

  Outcomes failed;
  ResponseOnlyTask noResponse(std::nullopt);
  const UrlError refused{UrlErrorCode::cannotConnect, "refused"};
  unstartedRawTask(10, failed)->didCompleteWithError(noResponse, refused);
  EXPECT_EQ(failed.status(), 0);
  EXPECT_EQ(failed.body(), "");
  EXPECT_EQ(failed.error(), refused);
}

// ---- Uploads through the real URL layer to the test server ----------------------------------

int bodyWriterThreads() { return testing::threadsNamed(kBodyWriterThreadName); }

class FileUploadTaskTest : public ::testing::Test {
 protected:
  UrlRequest request(const std::string& path, const std::string& method = "POST") {
    UrlRequest built(*Url::parse(server_.url(path)), 60);
    built.httpMethod = method;
    return built;
  }

  // Creates and starts an upload of `file` as it is on disk now.
  std::shared_ptr<FileUploadTask> start(UrlRequest built, const fs::path& file,
                                        std::optional<FileUploadTask::Multipart> multipart) {
    auto upload = FileUploadTask::create(std::move(built), file,
                                         FileRange::wholeFile(static_cast<std::int64_t>(fs::file_size(file))),
                                         std::move(multipart), outcomes_.progressHandler(), outcomes_.completion());
    upload->startUpload();
    return upload;
  }

  static FileUploadTask::Multipart photoForm() {
    return {"file", "photo.png", "image/png", {{"album", "holiday"}, {"caption", "Sea \"and\" sky"}}};
  }

  testing::ScratchDirectory directory_;
  UploadRoutes routes_;
  TestServer server_{routes_.adder()};
  Outcomes outcomes_;
};

TEST_F(FileUploadTaskTest, MultipartUploadReadsBackIdenticalWithFieldsFileNameAndExactLength) {
  const std::string content = randomBytes(1300000, 7);
  auto upload = start(request("/upload"), directory_.writeFile("photo.bin", content), photoForm());
  ASSERT_TRUE(outcomes_.waitForCompletion());
  EXPECT_FALSE(outcomes_.error().has_value()) << outcomes_.error()->description;
  EXPECT_EQ(outcomes_.status(), 200);
  EXPECT_EQ(outcomes_.body(), "https://files.example.test/photo.png");

  const auto uploads = routes_.uploads();
  ASSERT_EQ(uploads.size(), 1u);
  const ReceivedUpload& received = uploads[0];
  EXPECT_TRUE(received.complete);
  ASSERT_EQ(received.parts.size(), 3u);
  EXPECT_EQ(received.parts[0].name, "album");
  EXPECT_EQ(received.parts[0].content, "holiday");
  EXPECT_EQ(received.parts[1].name, "caption");
  EXPECT_EQ(received.parts[1].content, "Sea \"and\" sky");
  EXPECT_EQ(received.parts[2].name, "file");
  EXPECT_EQ(received.parts[2].fileName, "photo.png");
  EXPECT_EQ(received.parts[2].contentType, "image/png");
  EXPECT_TRUE(received.parts[2].content == content) << "the file part differs from the file";

  const std::string contentType = received.header("Content-Type");
  ASSERT_EQ(contentType.rfind("multipart/form-data; boundary=TessaryBoundary-", 0), 0u) << contentType;
  const std::string boundary = contentType.substr(contentType.find('=') + 1);
  const std::size_t expectedLength =
      multipartHead(boundary, photoForm().fields, "file", "photo.png", "image/png").size() + content.size() + 60;
  EXPECT_EQ(received.header("Content-Length"), std::to_string(expectedLength));
  EXPECT_EQ(received.header("Transfer-Encoding"), "");

  const auto fractions = outcomes_.fractions();
  ASSERT_FALSE(fractions.empty());
  EXPECT_DOUBLE_EQ(fractions.back(), 1.0);
  for (std::size_t i = 1; i < fractions.size(); ++i) EXPECT_LE(fractions[i - 1], fractions[i]);
}

TEST_F(FileUploadTaskTest, RawUploadSendsTheFileWithTheRequestsFieldsAlone) {
  const std::string content = randomBytes(700000, 8);
  UrlRequest built = request("/upload", "PUT");
  built.setHeaderField("X-Upload-Token", "t-1");
  auto upload = start(built, directory_.writeFile("raw.bin", content), std::nullopt);
  ASSERT_TRUE(outcomes_.waitForCompletion());
  EXPECT_FALSE(outcomes_.error().has_value());
  EXPECT_EQ(outcomes_.status(), 200);
  const auto uploads = routes_.uploads();
  ASSERT_EQ(uploads.size(), 1u);
  EXPECT_EQ(uploads[0].method, "PUT");
  EXPECT_TRUE(uploads[0].body == content) << "the raw body differs from the file";
  EXPECT_EQ(uploads[0].header("X-Upload-Token"), "t-1");
  EXPECT_EQ(uploads[0].header("Content-Length"), std::to_string(content.size()));
  EXPECT_EQ(testing::fieldsBeyondEveryRequests(uploads[0].headers), std::set<std::string>{"X-Upload-Token"});
  EXPECT_DOUBLE_EQ(outcomes_.fractions().back(), 1.0);
}

TEST_F(FileUploadTaskTest, MultipartBodyResentWholeAfterA307) {
  const std::string content = randomBytes(900000, 9);
  auto upload = start(request("/redirect/307?to=/upload"), directory_.writeFile("photo.bin", content), photoForm());
  ASSERT_TRUE(outcomes_.waitForCompletion());
  EXPECT_FALSE(outcomes_.error().has_value()) << outcomes_.error()->description;
  EXPECT_EQ(outcomes_.status(), 200);
  const auto redirected = server_.lastRequest("/redirect/307");
  ASSERT_TRUE(redirected.has_value());
  const auto uploads = routes_.uploads();
  ASSERT_EQ(uploads.size(), 1u);
  // The redirect route read a well-formed document whole (httplib answers 400 otherwise), and the
  // second send carries the same boundary, length and file.
  EXPECT_EQ(uploads[0].header("Content-Type"), redirected->header("Content-Type").value_or(""));
  EXPECT_EQ(uploads[0].header("Content-Length"), redirected->header("Content-Length").value_or(""));
  ASSERT_EQ(uploads[0].parts.size(), 3u);
  EXPECT_TRUE(uploads[0].parts[2].content == content);
}

TEST_F(FileUploadTaskTest, HttpErrorStatusIsNoError) {
  auto upload = start(request("/status/404"), directory_.writeFile("small.bin", "abc"), photoForm());
  ASSERT_TRUE(outcomes_.waitForCompletion());
  EXPECT_FALSE(outcomes_.error().has_value());
  EXPECT_EQ(outcomes_.status(), 404);
  EXPECT_EQ(outcomes_.body(), "Status 404 body.");
}

TEST_F(FileUploadTaskTest, FailuresBeforeAnyResponseGiveTheErrorAndStatusZero) {
  // Nothing listens on port 9 of the loopback interface.
  auto refused = FileUploadTask::create(UrlRequest(*Url::parse("http://127.0.0.1:9/upload"), 60),
                                        directory_.writeFile("a.bin", "abc"), FileRange::wholeFile(3), photoForm(),
                                        outcomes_.progressHandler(), outcomes_.completion());
  refused->startUpload();
  ASSERT_TRUE(outcomes_.waitForCompletion());
  ASSERT_TRUE(outcomes_.error().has_value());
  EXPECT_EQ(outcomes_.error()->code, UrlErrorCode::cannotConnect) << outcomes_.error()->description;
  EXPECT_EQ(outcomes_.status(), 0);
  EXPECT_EQ(outcomes_.body(), "");

  // A raw upload whose file is gone by the time the layer reads it.
  Outcomes missing;
  auto gone = FileUploadTask::create(request("/upload"), directory_.path() / "gone.bin", FileRange::wholeFile(10),
                                     std::nullopt, missing.progressHandler(), missing.completion());
  gone->startUpload();
  ASSERT_TRUE(missing.waitForCompletion());
  ASSERT_TRUE(missing.error().has_value());
  EXPECT_EQ(missing.error()->code, UrlErrorCode::fileUnreadable) << missing.error()->description;
  EXPECT_EQ(missing.status(), 0);
}

TEST_F(FileUploadTaskTest, ServerClosingInMidUploadGivesAnError) {
  auto upload = start(request("/upload/close-after?bytes=100000"),
                      directory_.writeFile("big.bin", randomBytes(4000000, 10)), photoForm());
  ASSERT_TRUE(outcomes_.waitForCompletion());
  ASSERT_TRUE(outcomes_.error().has_value());
  EXPECT_EQ(outcomes_.error()->code, UrlErrorCode::connectionLost) << outcomes_.error()->description;
  EXPECT_EQ(outcomes_.status(), 0);
  EXPECT_TRUE(eventually([] { return bodyWriterThreads() == 0; }));
}

TEST_F(FileUploadTaskTest, CancelEndsAStalledUploadAndItsWriterOnce) {
  auto upload = start(request("/upload/stall"), directory_.writeFile("big.bin", randomBytes(8000000, 11)), photoForm());
  // The server reads nothing, so the writer stays blocked on a full pipe.
  ASSERT_TRUE(eventually([] { return bodyWriterThreads() == 1; }));
  upload->cancelUpload();
  ASSERT_TRUE(outcomes_.waitForCompletion(std::chrono::seconds(5)));
  ASSERT_TRUE(outcomes_.error().has_value());
  EXPECT_EQ(outcomes_.error()->code, UrlErrorCode::cancelled) << outcomes_.error()->description;
  EXPECT_TRUE(eventually([] { return bodyWriterThreads() == 0; })) << "the writer stayed blocked";
  upload->cancelUpload();
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_EQ(outcomes_.completions(), 1);
}

TEST_F(FileUploadTaskTest, CancelBeforeStartEndsTheUploadAsSoonAsItStarts) {
  auto upload = FileUploadTask::create(request("/upload/stall"), directory_.writeFile("a.bin", randomBytes(100000, 12)),
                                       FileRange::wholeFile(100000), photoForm(), outcomes_.progressHandler(),
                                       outcomes_.completion());
  upload->cancelUpload();
  upload->startUpload();
  ASSERT_TRUE(outcomes_.waitForCompletion(std::chrono::seconds(5)));
  ASSERT_TRUE(outcomes_.error().has_value());
  EXPECT_EQ(outcomes_.error()->code, UrlErrorCode::cancelled) << outcomes_.error()->description;
}

}  // namespace
}  // namespace tessary
