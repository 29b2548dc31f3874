#include "upload/body_stream.h"

#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <memory>
#include <system_error>
#include <thread>
#include <utility>

#include "base/write_all.h"

namespace tessary {

namespace {

enum class CopyEnd { endOfFile, readFailed, writeFailed };

struct FreeDeleter {
  void operator()(char* buffer) const { std::free(buffer); }
};

// The plain copy, for files that splice(2) refuses. One page-aligned buffer, reused for every
// chunk: an unaligned one costs noticeably more per byte.
CopyEnd copyByReadWrite(int file, int output) {
  const long pageSize = sysconf(_SC_PAGESIZE);
  std::unique_ptr<char, FreeDeleter> buffer(
      static_cast<char*>(std::aligned_alloc(pageSize > 0 ? static_cast<std::size_t>(pageSize) : 4096, kBodyChunkBytes)));
  if (!buffer) {
    return CopyEnd::readFailed;
  }
  for (;;) {
    const ssize_t count = ::read(file, buffer.get(), kBodyChunkBytes);
    if (count < 0 && errno == EINTR) {
      continue;
    }
    if (count < 0) {
      return CopyEnd::readFailed;
    }
    if (count == 0) {
      return CopyEnd::endOfFile;
    }
    if (writeAll(output, std::string_view(buffer.get(), static_cast<std::size_t>(count)))) {
      return CopyEnd::writeFailed;
    }
  }
}

// Moves the file into the pipe inside the kernel, without copying through user space: it blocks
// on a full pipe like a write and fails with EPIPE once the reading side is closed. Where the
// file's system refuses splice, the plain copy goes on from the current offset.
CopyEnd copyFile(int file, int output) {
  for (;;) {
    const ssize_t count = ::splice(file, nullptr, output, nullptr, kBodyChunkBytes, SPLICE_F_MOVE);
    if (count > 0) {
      continue;
    }
    if (count == 0) {
      return CopyEnd::endOfFile;
    }
    if (errno == EINTR) {
      continue;
    }
    if (errno == EPIPE) {
      return CopyEnd::writeFailed;
    }
    return copyByReadWrite(file, output);
  }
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

void writeBody(std::string_view head, const std::filesystem::path& file, std::string_view tail, UniqueFd output) {
  if (writeAll(output.get(), head)) {
    return;
  }
  UniqueFd input(::open(file.c_str(), O_RDONLY | O_CLOEXEC));
  if (!input.valid()) {
    return;
  }
  if (copyFile(input.get(), output.get()) == CopyEnd::writeFailed) {
    return;
  }
  writeAll(output.get(), tail);
}

bool startBodyWriter(std::string head, std::filesystem::path file, std::string tail, UniqueFd output) {
  try {
    std::thread writer([head = std::move(head), file = std::move(file), tail = std::move(tail),
                        output = std::move(output)]() mutable {
      // A write to a pipe whose reader is gone then fails with EPIPE instead of ending the
      // process; the pending signal goes away with the thread.
      sigset_t pipeSignal;
      sigemptyset(&pipeSignal);
      sigaddset(&pipeSignal, SIGPIPE);
      pthread_sigmask(SIG_BLOCK, &pipeSignal, nullptr);
      nameBodyWriterThread();
      writeBody(head, file, tail, std::move(output));
    });
    writer.detach();
    return true;
  } catch (const std::system_error&) {
    return false;
  }
}

}  // namespace tessary
