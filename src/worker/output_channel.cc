#include "worker/output_channel.h"

#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <string>

namespace tessary {

namespace {

constexpr int kStandardOutput = 1;

// Blocks until `fd` can take more bytes; false when it has failed.
bool waitWritable(int fd) {
  pollfd entry{fd, POLLOUT, 0};
  while (::poll(&entry, 1, -1) < 0) {
    if (errno != EINTR) {
      return false;
    }
  }
  return true;
}

}  // namespace

std::mutex& outputLock() {
  static std::mutex lock;
  return lock;
}

bool& resultEmitted() {
  static bool emitted = false;
  return emitted;
}

bool writeWhole(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t written = ::write(fd, bytes.data(), bytes.size());
    if (written > 0) {
      bytes.remove_prefix(static_cast<std::size_t>(written));
    } else if (written < 0 && errno == EINTR) {
      continue;
    } else if (written < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      if (!waitWritable(fd)) {
        return false;
      }
    } else {
      return false;
    }
  }
  return true;
}

void emitMessage(const WorkerMessage& message) {
  std::optional<std::string> line = encodeWorkerMessage(message);
  if (!line) {
    return;
  }
  line->push_back('\n');
  // A host that has gone away cannot be told; SIGPIPE is ignored, so the write just fails.
  writeWhole(kStandardOutput, *line);
}

void emitResult(const WorkerOutput& output) {
  std::lock_guard guard(outputLock());
  resultEmitted() = true;
  emitMessage(WorkerMessage::resultOf(output));
}

}  // namespace tessary
