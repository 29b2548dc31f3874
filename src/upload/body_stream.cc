#include "upload/body_stream.h"

#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <system_error>
#include <thread>
#include <utility>

#include "base/ascii_case.h"
#include "base/write_all.h"

namespace tessary {

namespace {

enum class CopyEnd { complete, endOfFile, readFailed, writeFailed };

struct FreeDeleter {
  void operator()(char* buffer) const { std::free(buffer); }
};

// The plain copy, for files that splice(2) refuses. One page-aligned buffer, reused for every
// chunk: an unaligned one costs noticeably more per byte. Copies until `copied` reaches `count`.
CopyEnd copyByReadWrite(int file, int output, std::int64_t count, std::int64_t& copied) {
  const long pageSize = sysconf(_SC_PAGESIZE);
  std::unique_ptr<char, FreeDeleter> buffer(static_cast<char*>(
      std::aligned_alloc(pageSize > 0 ? static_cast<std::size_t>(pageSize) : 4096, kBodyChunkBytes)));
  if (!buffer) {
    return CopyEnd::readFailed;
  }
  while (copied < count) {
    const auto wanted = static_cast<std::size_t>(std::min<std::int64_t>(kBodyChunkBytes, count - copied));
    const ssize_t got = ::read(file, buffer.get(), wanted);
    if (got < 0 && errno == EINTR) {
      continue;
    }
    if (got < 0) {
      return CopyEnd::readFailed;
    }
    if (got == 0) {
      return CopyEnd::endOfFile;
    }
    if (writeAll(output, std::string_view(buffer.get(), static_cast<std::size_t>(got)))) {
      return CopyEnd::writeFailed;
    }
    copied += got;
  }
  return CopyEnd::complete;
}

// Moves `count` bytes of the file into the pipe inside the kernel, without copying through user
// space: it blocks on a full pipe like a write and fails with EPIPE once the reading side is
// closed. Where the file's system refuses splice, the plain copy goes on from the current offset.
CopyEnd copyFile(int file, int output, std::int64_t count, std::int64_t& copied) {
  while (copied < count) {
    const auto wanted = static_cast<std::size_t>(std::min<std::int64_t>(kBodyChunkBytes, count - copied));
    const ssize_t moved = ::splice(file, nullptr, output, nullptr, wanted, SPLICE_F_MOVE);
    if (moved > 0) {
      copied += moved;
      continue;
    }
    if (moved == 0) {
      return CopyEnd::endOfFile;
    }
    if (errno == EINTR) {
      continue;
    }
    if (errno == EPIPE) {
      return CopyEnd::writeFailed;
    }
    return copyByReadWrite(file, output, count, copied);
  }
  return CopyEnd::complete;
}

}  // namespace

UrlError fileUnreadableError(const std::filesystem::path& file, std::string reason) {
  if (!reason.empty()) {
    reason[0] = asciiLower(reason[0]);
  }
  return {UrlErrorCode::fileUnreadable,
          "The file " + file.string() + " could not be read for the upload: " + reason + "."};
}

UrlError fileGrewError(std::int64_t measured) {
  return {UrlErrorCode::fileChanged,
          "The file changed while it was being uploaded: expected " + std::to_string(measured) + " bytes, found more."};
}

UrlError fileShrankError(std::int64_t sent, std::int64_t announced) {
  return {UrlErrorCode::fileChanged, "The file changed while it was being uploaded: ended after " +
                                         std::to_string(sent) + " of the " + std::to_string(announced) +
                                         " bytes announced."};
}

std::variant<std::int64_t, UrlError> uploadableFileSize(const std::string& path) {
  const std::string refusal = "Can't read the file to upload: " + path;
  struct stat attributes {};
  if (path.find('\0') != std::string::npos || ::stat(path.c_str(), &attributes) != 0) {
    return UrlError{UrlErrorCode::fileUnreadable, refusal};
  }
  if (S_ISDIR(attributes.st_mode)) {
    return UrlError{UrlErrorCode::fileUnreadable, refusal + ": it is a directory"};
  }
  if (!S_ISREG(attributes.st_mode)) {
    return UrlError{UrlErrorCode::fileUnreadable, refusal + ": it is not a regular file"};
  }
  return static_cast<std::int64_t>(attributes.st_size);
}

std::optional<BodyPipe> makeBodyPipe() {
  int ends[2];
  if (::pipe2(ends, O_CLOEXEC) != 0) {
    return std::nullopt;
  }
  BodyPipe pipe{UniqueFd(ends[0]), UniqueFd(ends[1])};
  // A refused size (a lowered pipe-max-size) leaves the default buffer, which still works.
  ::fcntl(pipe.writeEnd.get(), F_SETPIPE_SZ, kBodyPipeBytes);
  return pipe;
}

void FileReadReport::record(UrlError problem) {
  MutexLock guard(lock_);
  if (!problem_) {
    problem_ = std::move(problem);
  }
}

std::optional<UrlError> FileReadReport::problem() const {
  MutexLock guard(lock_);
  return problem_;
}

void writeBody(std::string_view head, const std::filesystem::path& file, FileRange range, std::string_view tail,
               UniqueFd output, FileReadReport& report) {
  if (writeAll(output.get(), head)) {
    return;
  }
  UniqueFd input(::open(file.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK));
  if (!input.valid()) {
    report.record(fileUnreadableError(file, std::strerror(errno)));
    return;
  }
  struct stat attributes {};
  if (::fstat(input.get(), &attributes) != 0 || !S_ISREG(attributes.st_mode)) {
    report.record(fileUnreadableError(file, "it is not a regular file"));
    return;
  }
  // Both copies go on from the file's own position, so a range starts there. A position past the
  // file's end is allowed; reads there find the end at once.
  if (range.offset > 0 && ::lseek(input.get(), static_cast<off_t>(range.offset), SEEK_SET) < 0) {
    report.record(fileUnreadableError(file, std::strerror(errno)));
    return;
  }
  // The last byte is held back until the file has been seen to end right after it.
  const std::int64_t heldBack = range.endsWithFile && range.length > 0 ? 1 : 0;
  std::int64_t copied = 0;
  switch (copyFile(input.get(), output.get(), range.length - heldBack, copied)) {
    case CopyEnd::writeFailed:
      return;
    case CopyEnd::readFailed:
      report.record(fileUnreadableError(file, std::strerror(errno)));
      return;
    case CopyEnd::endOfFile:
      report.record(fileShrankError(copied, range.length));
      return;
    case CopyEnd::complete:
      break;
  }
  if (!range.endsWithFile) {
    // What follows the range is not part of the upload.
    writeAll(output.get(), tail);
    return;
  }
  char last[2];
  std::int64_t got = 0;
  while (got < heldBack + 1) {
    const ssize_t count = ::read(input.get(), last + got, static_cast<std::size_t>(heldBack + 1 - got));
    if (count < 0 && errno == EINTR) {
      continue;
    }
    if (count < 0) {
      report.record(fileUnreadableError(file, std::strerror(errno)));
      return;
    }
    if (count == 0) {
      break;
    }
    got += count;
  }
  if (got > heldBack) {
    report.record(fileGrewError(range.offset + range.length));
    return;
  }
  if (got < heldBack) {
    report.record(fileShrankError(copied + got, range.length));
    return;
  }
  if (!writeAll(output.get(), std::string_view(last, static_cast<std::size_t>(got)))) {
    writeAll(output.get(), tail);
  }
}

bool startBodyWriter(std::string head, std::filesystem::path file, FileRange range, std::string tail, UniqueFd output,
                     std::shared_ptr<FileReadReport> report) {
  try {
    std::thread writer([head = std::move(head), file = std::move(file), range, tail = std::move(tail),
                        output = std::move(output), report = std::move(report)]() mutable {
      // A write to a pipe whose reader is gone then fails with EPIPE instead of ending the
      // process; the pending signal goes away with the thread.
      sigset_t pipeSignal;
      sigemptyset(&pipeSignal);
      sigaddset(&pipeSignal, SIGPIPE);
      pthread_sigmask(SIG_BLOCK, &pipeSignal, nullptr);
      pthread_setname_np(pthread_self(), kBodyWriterThreadName);
      writeBody(head, file, range, tail, std::move(output), *report);
    });
    writer.detach();
    return true;
  } catch (const std::system_error&) {
    return false;
  }
}

}  // namespace tessary
