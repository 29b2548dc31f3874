#pragma once

// The streamed body of a multipart upload: an OS pipe whose reading end goes to the session, and a
// writer thread that fills its writing end with head, the file and tail. Memory stays bounded
// whatever the file's size: the pipe's buffer, at most one chunk, head and tail.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "base/unique_fd.h"

namespace tessary {

inline constexpr int kBodyPipeBytes = 262144;
inline constexpr std::size_t kBodyChunkBytes = 524288;
inline constexpr std::string_view kBodyWriterThreadName = "com.tessary.uploadWorker.bodyWriter";

struct BoundStreamPair {
  UniqueFd input;   // the reading end, handed to the session
  UniqueFd output;  // the writing end, owned by the writer; blocking
};

// A fresh pipe with a buffer of kBodyPipeBytes (the system's default size when the system refuses
// that one). None when the system gives no pipe.
std::optional<BoundStreamPair> makeBoundStreamPair();

// What a body's writer found wrong with its file: a sentence for the script, recorded before the
// writer closes its end of the pipe, so a reader that has seen the body end early finds it here.
// Keeps the first sentence recorded. Safe to use from any thread.
class FileReadReport {
 public:
  void record(std::string sentence);
  std::optional<std::string> sentence() const;

 private:
  mutable std::mutex lock_;  // guards sentence_
  std::optional<std::string> sentence_;
};

// Writes head, then exactly `fileSize` bytes of the file from its first byte, then tail, and
// closes `output`. A file that yields more or fewer bytes than that has changed since it was
// measured: the reason goes to `report` and the body ends before its last byte of the file and
// without tail, so that no reader ever holds a complete body that is not the file (the length
// announced for the body is then never reached). The same for a file that cannot be opened (head
// alone), is no longer a regular file or fails a read. A write that fails ends everything at once.
// Opens the file without blocking, so a FIFO put in its place cannot hold the writer.
void writeBody(std::string_view head, const std::filesystem::path& file, std::int64_t fileSize, std::string_view tail,
               UniqueFd output, FileReadReport& report);

// Runs writeBody on a detached thread of its own (named from kBodyWriterThreadName, SIGPIPE
// blocked on it) with its own copies. Nothing waits for it; it ends when the body is written or at
// its first failing write. False when no thread could be started; `output` is closed then.
bool startBodyWriter(std::string head, std::filesystem::path file, std::int64_t fileSize, std::string tail,
                     UniqueFd output, std::shared_ptr<FileReadReport> report);

}  // namespace tessary
