/*
 * Both kinds of line go through writeLine under one lock. The flag resultEmitted_ ends the stream:
 * emitResult sets it, and emitMessageIf tests it before each message.
 */
#include "worker/output_channel.h"

#include <string>

#include "base/write_all.h"

namespace tessary {

OutputChannel::OutputChannel(int fd) : fd_(fd) {}

bool OutputChannel::emitMessage(const WorkerMessage& message) {
  return emitMessageIf(message, [] { return true; });
}

bool OutputChannel::emitMessageIf(const WorkerMessage& message, const std::function<bool()>& admit) {
  MutexLock guard(lock_);
  // The flag is tested first because admit may change its owner's state, as the progress throttle
  // does.
  if (resultEmitted_ || !admit()) {
    return false;
  }
  writeLine(message);
  return true;
}

void OutputChannel::emitResult(const WorkerOutput& output) {
  MutexLock guard(lock_);
  if (resultEmitted_) {
    return;
  }
  // Set before writing, so a result that fails to encode or to be written still closes the
  // channel.
  resultEmitted_ = true;
  writeLine(WorkerMessage::resultOf(output));
}

void OutputChannel::writeLine(const WorkerMessage& message) {
  std::optional<std::string> line = encodeWorkerMessage(message);
  if (!line) {
    return;
  }
  line->push_back('\n');
  // SIGPIPE is ignored, so a write to a host that has gone just fails.
  writeAll(fd_, *line);
}

}  // namespace tessary
