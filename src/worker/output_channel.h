#pragma once

// The worker's one channel to its host: NDJSON lines on a file descriptor (standard output in the
// worker). Every line is written whole under the channel's lock, straight to the descriptor:
// nothing is buffered in the process, so the host sees each line as it is emitted. After the
// result line nothing more is written.

#include <functional>

#include <tessary/base/mutex.h>
#include <tessary/protocol/messages.h>
#include <tessary/protocol/worker_records.h>

namespace tessary {

// Made once, in main, and shared by everything that writes lines. All members are safe to call
// from any thread. A message that cannot be encoded is not written, and a failed write is ignored:
// a host that has gone away cannot be told.
class OutputChannel {
 public:
  explicit OutputChannel(int fd);
  OutputChannel(const OutputChannel&) = delete;
  OutputChannel& operator=(const OutputChannel&) = delete;

  // Writes the message as one line unless the result line has been written. False when dropped.
  bool emitMessage(const WorkerMessage& message);

  // The same, except that `admit` is asked first, with the channel's lock held and only while the
  // result is not written, whether to write it: for writers whose own state that lock guards (the
  // progress throttle). `admit` must not call back into the channel.
  bool emitMessageIf(const WorkerMessage& message, const std::function<bool()>& admit);

  // Writes the result line, once; every later message and result is dropped.
  void emitResult(const WorkerOutput& output);

 private:
  void writeLine(const WorkerMessage& message) TESSARY_REQUIRES(lock_);

  const int fd_;
  Mutex lock_;  // also serialises every write to fd_
  bool resultEmitted_ TESSARY_GUARDED_BY(lock_) = false;
};

}  // namespace tessary
