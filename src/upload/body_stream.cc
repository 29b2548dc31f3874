#include "upload/body_stream.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <cstdlib>
#include <memory>
#include <system_error>
#include <thread>
#include <utility>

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
  std::unique_ptr<char, FreeDeleter> buffer(
      static_cast<char*>(std::aligned_alloc(pageSize > 0 ? static_cast<std::size_t>(pageSize) : 4096, kBodyChunkBytes)));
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

std::string unreadableFileSentence(const std::filesystem::path& file, std::string reason) {
  if (!reason.empty()) {
    reason[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(reason[0])));
  }
  return "The file " + file.string() + " could not be read for the upload: " + reason + ".";
}

std::string fileGrewSentence(std::int64_t announced) {
  return "The file changed while it was being uploaded: expected " + std::to_string(announced) +
         " bytes, found more.";
}

std::string fileShrankSentence(std::int64_t sent, std::int64_t announced) {
  return "The file changed while it was being uploaded: ended after " + std::to_string(sent) + " of the " +
         std::to_string(announced) + " bytes announced.";
}

void nameBodyWriterThread() {
  // Linux keeps 15 bytes of a thread name; the end of ours says what the thread does, so the end
  // is what we keep ("rker.bodyWriter").
  constexpr std::size_t kLinuxThreadNameBytes = 15;
  const std::string_view name = kBodyWriterThreadName;
  const std::string kept(name.substr(name.size() > kLinuxThreadNameBytes ? name.size() - kLinuxThreadNameBytes : 0));
  pthread_setname_np(pthread_self(), kept.c_str());
}

}  // namespace

std::optional<BoundStreamPair> makeBoundStreamPair() {
  int ends[2];
  if (::pipe2(ends, O_CLOEXEC) != 0) {
    return std::nullopt;
  }
  BoundStreamPair pair{UniqueFd(ends[0]), UniqueFd(ends[1])};
  // A refused size (a lowered pipe-max-size) leaves the default buffer, which still works.
  ::fcntl(pair.output.get(), F_SETPIPE_SZ, kBodyPipeBytes);
  return pair;
}

void FileReadReport::record(std::string sentence) {
  MutexLock guard(lock_);
  if (!sentence_) {
    sentence_ = std::move(sentence);
  }
}

std::optional<std::string> FileReadReport::sentence() const {
  MutexLock guard(lock_);
  return sentence_;
}

void writeBody(std::string_view head, const std::filesystem::path& file, std::int64_t fileSize, std::string_view tail,
               UniqueFd output, FileReadReport& report) {
  if (writeAll(output.get(), head)) {
    return;
  }
  UniqueFd input(::open(file.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK));
  if (!input.valid()) {
    report.record(unreadableFileSentence(file, std::strerror(errno)));
    return;
  }
  struct stat attributes {};
  if (::fstat(input.get(), &attributes) != 0 || !S_ISREG(attributes.st_mode)) {
    report.record(unreadableFileSentence(file, "it is not a regular file"));
    return;
  }
  // The last byte is held back until the file has been seen to end right after it.
  const std::int64_t heldBack = fileSize > 0 ? 1 : 0;
  std::int64_t copied = 0;
  switch (copyFile(input.get(), output.get(), fileSize - heldBack, copied)) {
    case CopyEnd::writeFailed:
      return;
    case CopyEnd::readFailed:
      report.record(unreadableFileSentence(file, std::strerror(errno)));
      return;
    case CopyEnd::endOfFile:
      report.record(fileShrankSentence(copied, fileSize));
      return;
    case CopyEnd::complete:
      break;
  }
  char last[2];
  std::int64_t got = 0;
  while (got < heldBack + 1) {
    const ssize_t count = ::read(input.get(), last + got, static_cast<std::size_t>(heldBack + 1 - got));
    if (count < 0 && errno == EINTR) {
      continue;
    }
    if (count < 0) {
      report.record(unreadableFileSentence(file, std::strerror(errno)));
      return;
    }
    if (count == 0) {
      break;
    }
    got += count;
  }
  if (got > heldBack) {
    report.record(fileGrewSentence(fileSize));
    return;
  }
  if (got < heldBack) {
    report.record(fileShrankSentence(copied + got, fileSize));
    return;
  }
  if (!writeAll(output.get(), std::string_view(last, static_cast<std::size_t>(got)))) {
    writeAll(output.get(), tail);
  }
}

bool startBodyWriter(std::string head, std::filesystem::path file, std::int64_t fileSize, std::string tail,
                     UniqueFd output, std::shared_ptr<FileReadReport> report) {
  try {
    std::thread writer([head = std::move(head), file = std::move(file), fileSize, tail = std::move(tail),
                        output = std::move(output), report = std::move(report)]() mutable {
      // A write to a pipe whose reader is gone then fails with EPIPE instead of ending the
      // process; the pending signal goes away with the thread.
      sigset_t pipeSignal;
      sigemptyset(&pipeSignal);
      sigaddset(&pipeSignal, SIGPIPE);
      pthread_sigmask(SIG_BLOCK, &pipeSignal, nullptr);
      nameBodyWriterThread();
      writeBody(head, file, fileSize, tail, std::move(output), *report);
    });
    writer.detach();
    return true;
  } catch (const std::system_error&) {
    return false;
  }
}

}  // namespace tessary
