#include "upload/body_stream.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <variant>

#include "support/process_probes.h"
#include "support/test_files.h"
#include "support/url_error_printing.h"

namespace tessary {

namespace {

namespace fs = std::filesystem;
using testing::eventually;
using testing::openDescriptors;
using testing::randomBytes;

const std::string kHead = "--B\r\nContent-Disposition: form-data; name=\"file\"; filename=\"f\"\r\n\r\n";
const std::string kTail = "\r\n--B--\r\n";

std::string readExactly(int fd, std::size_t count) {
  std::string bytes(count, '\0');
  std::size_t got = 0;
  while (got < count) {
    const ssize_t n = ::read(fd, bytes.data() + got, count - got);
    if (n <= 0) break;
    got += static_cast<std::size_t>(n);
  }
  bytes.resize(got);
  return bytes;
}

std::string readToEnd(int fd) {
  std::string bytes;
  char buffer[65536];
  for (ssize_t n; (n = ::read(fd, buffer, sizeof buffer)) > 0;) {
    bytes.append(buffer, static_cast<std::size_t>(n));
  }
  return bytes;
}

int bodyWriterThreads() { return testing::threadsNamed(kBodyWriterThreadName); }

// What scripts read when a file breaks the rule, byte for byte: each failure's code and sentence.
TEST(FileRuleTest, AFileIsMeasuredAsARegularFileOrRefusedWithItsReason) {
  testing::ScratchDirectory directory;
  const std::string file = directory.writeFile("a.bin", "abcd").string();
  const std::string fifo = (directory.path() / "fifo").string();
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  const std::string missing = (directory.path() / "missing.bin").string();
  const std::string link = (directory.path() / "link").string();
  std::filesystem::create_symlink(file, link);
  using Measured = std::variant<std::int64_t, UrlError>;
  auto refused = [](std::string sentence) { return Measured(UrlError{UrlErrorCode::fileUnreadable, sentence}); };
  const std::pair<std::string, Measured> cases[] = {
      {file, Measured(std::int64_t{4})},
      {link, Measured(std::int64_t{4})},  // a link is followed
      {directory.writeFile("empty.bin", "").string(), Measured(std::int64_t{0})},
      {missing, refused("Can't read the file to upload: " + missing)},
      {std::string("a\0b", 3), refused(std::string("Can't read the file to upload: a\0b", 34))},
      {directory.path().string(),
       refused("Can't read the file to upload: " + directory.path().string() + ": it is a directory")},
      {fifo, refused("Can't read the file to upload: " + fifo + ": it is not a regular file")},
  };
  for (const auto& [path, expected] : cases) {
    EXPECT_EQ(uploadableFileSize(path), expected) << path;
  }
}

TEST(FileRuleTest, AFileFoundWrongWhileSentIsUnreadableOrChanged) {
  const std::pair<UrlError, UrlError> cases[] = {
      {fileUnreadableError("/tmp/a b.png", std::strerror(EACCES)),
       {UrlErrorCode::fileUnreadable, "The file /tmp/a b.png could not be read for the upload: permission denied."}},
      {fileUnreadableError("x", "it is not a regular file"),
       {UrlErrorCode::fileUnreadable, "The file x could not be read for the upload: it is not a regular file."}},
      {fileGrewError(600000),
       {UrlErrorCode::fileChanged, "The file changed while it was being uploaded: expected 600000 bytes, found more."}},
      {fileShrankError(300000, 600000),
       {UrlErrorCode::fileChanged,
        "The file changed while it was being uploaded: ended after 300000 of the 600000 bytes announced."}},
  };
  for (const auto& [made, expected] : cases) {
    EXPECT_EQ(made, expected);
  }
}

class BodyStreamTest : public ::testing::Test {
 protected:
  // Starts a writer for `file`, measured as `fileSize` bytes (its present size by default), and
  // gives the reading end.
  UniqueFd startWriter(const fs::path& file, std::optional<std::int64_t> fileSize = std::nullopt) {
    std::error_code ignored;
    const auto size = fileSize.value_or(static_cast<std::int64_t>(fs::file_size(file, ignored)));
    auto pipe = makeBodyPipe();
    EXPECT_TRUE(pipe.has_value());
    EXPECT_TRUE(startBodyWriter(kHead, file, FileRange::wholeFile(ignored ? 0 : size), kTail, std::move(pipe->writeEnd),
                                report_));
    return std::move(pipe->readEnd);
  }

  testing::ScratchDirectory directory_;
  const std::shared_ptr<FileReadReport> report_ = std::make_shared<FileReadReport>();
};

TEST_F(BodyStreamTest, PipeHasTheRequestedBuffer) {
  auto pipe = makeBodyPipe();
  ASSERT_TRUE(pipe.has_value());
  EXPECT_EQ(::fcntl(pipe->writeEnd.get(), F_GETPIPE_SZ), kBodyPipeBytes);
}

TEST_F(BodyStreamTest, StreamReadsBackTheExactDocumentEveryTimeItIsAskedFor) {
  // Several chunks and a ragged end, so chunk boundaries and the last short read both show.
  const std::string content = randomBytes(3 * kBodyChunkBytes + 12345, 1);
  const fs::path file = directory_.writeFile("upload.bin", content);
  const int before = openDescriptors();
  for (int request = 0; request < 2; ++request) {
    UniqueFd input = startWriter(file);
    EXPECT_EQ(readToEnd(input.get()), kHead + content + kTail) << "request " << request;
  }
  EXPECT_TRUE(eventually([&] { return openDescriptors() == before; })) << "the writer left a descriptor open";
}

// /proc/self/cmdline refuses splice(2) on the kernels we run on (EINVAL), so this goes through the
// plain copy; its content is stable for the life of the process.
TEST_F(BodyStreamTest, FileThatRefusesSpliceIsCopiedByHand) {
  const std::string expected = testing::readFile("/proc/self/cmdline");
  ASSERT_FALSE(expected.empty());
  UniqueFd input = startWriter("/proc/self/cmdline", static_cast<std::int64_t>(expected.size()));
  EXPECT_EQ(readToEnd(input.get()), kHead + expected + kTail);
  EXPECT_EQ(report_->problem(), std::nullopt);
}

TEST_F(BodyStreamTest, EmptyFileGivesHeadThenTail) {
  const fs::path file = directory_.writeFile("upload.bin", "");
  UniqueFd input = startWriter(file);
  EXPECT_EQ(readToEnd(input.get()), kHead + kTail);
}

TEST_F(BodyStreamTest, MissingFileOrFifoGivesHeadAloneAndSaysWhy) {
  const fs::path missing = directory_.path() / "missing.bin";
  UniqueFd input = startWriter(missing, 10);
  EXPECT_EQ(readToEnd(input.get()), kHead);
  EXPECT_EQ(report_->problem(), fileUnreadableError(missing, std::strerror(ENOENT)));

  // A FIFO put where the file was: opened without blocking, and refused.
  const fs::path fifo = directory_.path() / "fifo";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  FileReadReport fifoReport;
  auto pipe = makeBodyPipe();
  ASSERT_TRUE(pipe.has_value());
  writeBody(kHead, fifo, FileRange::wholeFile(10), kTail, std::move(pipe->writeEnd), fifoReport);
  EXPECT_EQ(readToEnd(pipe->readEnd.get()), kHead);
  EXPECT_EQ(fifoReport.problem(), fileUnreadableError(fifo, "it is not a regular file"));
}

// The pipe keeps the writer within a few hundred KiB of what has been read, so changes made near
// the file's end land before the writer gets there. A changed file never yields a whole body: the
// last byte of the file and the tail are held back.
TEST_F(BodyStreamTest, FileGrownWhileStreamingIsCutBeforeItsLastByteAndReported) {
  const std::string content = randomBytes(4 * kBodyChunkBytes, 2);
  const std::string appended = randomBytes(100000, 3);
  const fs::path file = directory_.writeFile("upload.bin", content);
  UniqueFd input = startWriter(file);
  ASSERT_EQ(readExactly(input.get(), kHead.size()), kHead);
  std::ofstream(file, std::ios::binary | std::ios::app)
      .write(appended.data(), static_cast<std::streamsize>(appended.size()));
  EXPECT_TRUE(readToEnd(input.get()) == content.substr(0, content.size() - 1));
  EXPECT_EQ(report_->problem(), fileGrewError(static_cast<std::int64_t>(content.size())));
}

TEST_F(BodyStreamTest, FileShrunkWhileStreamingEndsAtItsNewEndAndIsReported) {
  const std::string content = randomBytes(4 * kBodyChunkBytes, 4);
  const fs::path file = directory_.writeFile("upload.bin", content);
  UniqueFd input = startWriter(file);
  ASSERT_EQ(readExactly(input.get(), kHead.size()), kHead);
  fs::resize_file(file, 2 * kBodyChunkBytes);
  EXPECT_TRUE(readToEnd(input.get()) == content.substr(0, 2 * kBodyChunkBytes));
  EXPECT_EQ(report_->problem(), fileShrankError(2 * kBodyChunkBytes, static_cast<std::int64_t>(content.size())));
}

// A file measured as empty whose reads give bytes (as files under /proc do).
TEST_F(BodyStreamTest, FileMeasuredEmptyThatHasBytesIsReported) {
  UniqueFd input = startWriter("/proc/self/cmdline", 0);
  EXPECT_EQ(readToEnd(input.get()), kHead);
  EXPECT_EQ(report_->problem(), fileGrewError(0));
}

// A range is its bytes alone, from the splice path and from the plain copy alike; what lies beyond
// a range that ends before the file is no business of the upload.
TEST_F(BodyStreamTest, RangeGivesExactlyItsBytes) {
  const auto size = static_cast<std::int64_t>(3 * kBodyChunkBytes + 777);
  const std::string content = randomBytes(static_cast<std::size_t>(size), 6);
  const fs::path file = directory_.writeFile("upload.bin", content);
  const FileRange ranges[] = {
      {0, 1000, false},          {kBodyChunkBytes - 1, kBodyChunkBytes + 2, false},  // across chunk boundaries
      {size - 5000, 5000, true}, {size - 1, 1, true},
      {12345, 0, false},         {size, 0, true},
  };
  for (const FileRange& range : ranges) {
    auto pipe = makeBodyPipe();
    ASSERT_TRUE(pipe.has_value());
    auto report = std::make_shared<FileReadReport>();
    ASSERT_TRUE(startBodyWriter(kHead, file, range, kTail, std::move(pipe->writeEnd), report));
    const std::string expected = kHead + content.substr(range.offset, range.length) + kTail;
    EXPECT_TRUE(readToEnd(pipe->readEnd.get()) == expected) << range.offset << "+" << range.length;
    EXPECT_EQ(report->problem(), std::nullopt) << range.offset << "+" << range.length;
  }

  const std::string procText = testing::readFile("/proc/self/cmdline");
  ASSERT_GT(procText.size(), 4u);
  const auto procSize = static_cast<std::int64_t>(procText.size());
  for (const FileRange& range : {FileRange{1, 2, false}, FileRange{2, procSize - 2, true}}) {
    auto pipe = makeBodyPipe();
    ASSERT_TRUE(pipe.has_value());
    FileReadReport report;
    writeBody(kHead, "/proc/self/cmdline", range, kTail, std::move(pipe->writeEnd), report);
    EXPECT_EQ(readToEnd(pipe->readEnd.get()), kHead + procText.substr(range.offset, range.length) + kTail);
    EXPECT_EQ(report.problem(), std::nullopt);
  }
}

// The file must still hold the whole range; only a range that ended with the file must still end
// there.
TEST_F(BodyStreamTest, RangeNoLongerHeldOrFileLongerAfterAnEndingRangeIsReported) {
  const std::string content = randomBytes(100000, 7);
  struct Case {
    FileRange range;
    std::int64_t newSize;
    std::string body;  // between head and tail, or after the head alone when refused
    std::optional<UrlError> problem;
  };
  const Case cases[] = {
      {{1000, 2000, false}, 200000, content.substr(1000, 2000), std::nullopt},  // grew after the range
      {{1000, 2000, false}, 3000, content.substr(1000, 2000), std::nullopt},    // still holds it exactly
      {{1000, 2000, false}, 2500, content.substr(1000, 1500), fileShrankError(1500, 2000)},
      {{1000, 2000, false}, 500, "", fileShrankError(0, 2000)},
      {{90000, 10000, true}, 100001, content.substr(90000, 9999), fileGrewError(100000)},
      {{100000, 0, true}, 100001, "", fileGrewError(100000)},
  };
  for (const Case& c : cases) {
    const fs::path file = directory_.writeFile("changed.bin", content);
    if (c.newSize > 100000) {
      std::ofstream(file, std::ios::binary | std::ios::app).write(content.data(), c.newSize - 100000);
    } else {
      fs::resize_file(file, static_cast<std::uintmax_t>(c.newSize));
    }
    auto pipe = makeBodyPipe();
    ASSERT_TRUE(pipe.has_value());
    FileReadReport report;
    writeBody(kHead, file, c.range, kTail, std::move(pipe->writeEnd), report);
    const std::string body = readToEnd(pipe->readEnd.get());
    EXPECT_TRUE(body == kHead + c.body + (c.problem ? "" : kTail)) << c.range.offset << " to size " << c.newSize;
    EXPECT_EQ(report.problem(), c.problem) << c.range.offset << " to size " << c.newSize;
  }
}

TEST_F(BodyStreamTest, ReadingSideClosedEndsABlockedWriterAndClosesItsFile) {
  const fs::path file = directory_.writeFile("upload.bin", randomBytes(8 * kBodyChunkBytes, 5));
  const int before = openDescriptors();
  UniqueFd input = startWriter(file);
  ASSERT_EQ(readExactly(input.get(), kHead.size() + 1000).size(), kHead.size() + 1000);
  // Nobody reads now: the writer stays blocked on the full pipe.
  ASSERT_TRUE(eventually([] { return bodyWriterThreads() == 1; }));
  input.reset();
  EXPECT_TRUE(eventually([] { return bodyWriterThreads() == 0; })) << "the writer did not end";
  EXPECT_TRUE(eventually([&] { return openDescriptors() == before; })) << "the file or the pipe stayed open";
}

}  // namespace
}  // namespace tessary
