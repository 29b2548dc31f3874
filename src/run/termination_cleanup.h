#pragma once

// The temporary screenshot file that a worker ended by a signal must not leave behind. The path is
// kept in a static buffer that a signal handler may read: it is remembered before the file is
// created and forgotten once the file has been removed by the run or by a failed preparation.

#include <filesystem>

namespace tessary {

// Remembers the path, replacing an earlier one. A path too long for the buffer is not remembered.
// Call from one thread at a time, and never while a signal handler may be reading an earlier path.
void rememberTempFileForTermination(const std::filesystem::path& path);

// Forgets the remembered path. Safe to call from any thread.
void forgetTempFileForTermination();

// Removes the remembered file, if any; the path stays remembered. Async-signal-safe: meant for a
// handler of a terminating signal. Leaves errno as it found it.
void removeTempFileOnTermination();

}  // namespace tessary
