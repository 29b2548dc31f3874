#pragma once

// Standard output, the worker's one channel to its host. Every line is written under outputLock,
// whole, straight to file descriptor 1: nothing is buffered in the process, so the host sees each
// line as it is emitted.

#include <mutex>
#include <string_view>

#include "run/worker_records.h"
#include "messages/messages.h"

namespace tessary {

// Serialises every write to standard output; guards resultEmitted and the progress throttle's
// state. Created on first use; safe to call from any thread.
std::mutex& outputLock();

// Set, under outputLock, just before the result line is written; from then on no progress line is
// written. Read and written only while outputLock is held.
bool& resultEmitted();

// Writes the message and one line feed to standard output in one piece. A message that cannot be
// encoded is not written, and a failed write is ignored. The caller holds outputLock.
void emitMessage(const WorkerMessage& message);

// A trace line, unless the result is on its way: takes outputLock for the check and the write.
// Safe to call from any thread.
void emitTrace(const TraceEvent& event);

// The result path: takes outputLock, sets resultEmitted, writes the result line, releases the lock.
// Safe to call from any thread.
void emitResult(const WorkerOutput& output);

}  // namespace tessary
