#include "worker/output_channel.h"

#include <string>

#include "base/write_all.h"

namespace tessary {

namespace {

constexpr int kStandardOutput = 1;

}  // namespace

std::mutex& outputLock() {
  static std::mutex lock;
  return lock;
}

bool& resultEmitted() {
  static bool emitted = false;
  return emitted;
}

void emitMessage(const WorkerMessage& message) {
  std::optional<std::string> line = encodeWorkerMessage(message);
  if (!line) {
    return;
  }
  line->push_back('\n');
  // A host that has gone away cannot be told; SIGPIPE is ignored, so the write just fails.
  writeAll(kStandardOutput, *line);
}

void emitTrace(const TraceEvent& event) {
  std::lock_guard guard(outputLock());
  if (!resultEmitted()) {
    emitMessage(WorkerMessage::traceOf(event));
  }
}

void emitResult(const WorkerOutput& output) {
  std::lock_guard guard(outputLock());
  resultEmitted() = true;
  emitMessage(WorkerMessage::resultOf(output));
}

}  // namespace tessary
