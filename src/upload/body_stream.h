#pragma once

// The streamed body of an upload, raw or multipart: an OS pipe whose reading end goes to the
// session, and a writer thread that fills its writing end with head, the file and tail. Memory
// stays bounded whatever the file's size: the pipe's buffer, at most one chunk, head and tail.
//
// This is also the one home of the rule an uploaded file is held to, and of its sentences: it is a
// regular file when measured, and it yields exactly the measured bytes when sent (for a range of
// it, see FileRange).

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include <tessary/base/mutex.h>
#include "base/unique_fd.h"
#include "platform/url_loading.h"

namespace tessary {

// As large as the system lets anyone make a pipe (pipe-max-size), so that the writer and the
// session wake each other seldom: over HTTPS the session's thread is the one that runs out of time.
inline constexpr int kBodyPipeBytes = 1048576;
inline constexpr std::size_t kBodyChunkBytes = 524288;
// Within Linux's 15 bytes for a thread's name, so that tools and tests see it whole.
inline constexpr char kBodyWriterThreadName[] = "bodyWriter";

// The size of the item at `path` (a symbolic link followed) when it is a regular file, read from
// its attributes without opening it, so that a FIFO cannot block the caller. Otherwise a
// fileUnreadable error whose sentence the script receives as given: "Can't read the file to
// upload: PATH", and ": it is a directory" or ": it is not a regular file" (a FIFO, a socket, a
// device) when that is why.
std::variant<std::int64_t, UrlError> uploadableFileSize(const std::string& path);

// The sentences of the rule for a file found wrong while its body is written, each with its code:
// one that cannot be opened or read, or is no longer a regular file (fileUnreadable; `reason` as
// strerror gives it, or "it is not a regular file"), and one that yields more or fewer bytes than
// measured (fileChanged): longer than the `measured` size, or ending after `sent` of the bytes
// `announced` for the body (the file's, or its range's).
UrlError fileUnreadableError(const std::filesystem::path& file, std::string reason);
UrlError fileGrewError(std::int64_t measured);
UrlError fileShrankError(std::int64_t sent, std::int64_t announced);

// The bytes of a file that a body carries: `length` bytes from `offset`, within the size measured
// when the upload was asked for. When sent, the file must still hold every byte of the range; a
// range that ends where the file then ended (a whole file always does) also holds the file to end
// there, so that a file found longer has changed, as a whole file that grew has.
struct FileRange {
  std::int64_t offset = 0;
  std::int64_t length = 0;
  bool endsWithFile = true;

  static FileRange wholeFile(std::int64_t size) { return {0, size, true}; }

  bool operator==(const FileRange&) const = default;
};

struct BodyPipe {
  UniqueFd readEnd;   // handed to the session
  UniqueFd writeEnd;  // owned by the writer; blocking
};

// A fresh pipe with a buffer of kBodyPipeBytes (the system's default size when the system refuses
// that one). None when the system gives no pipe.
std::optional<BodyPipe> makeBodyPipe();

// What a body's writer found wrong with its file (a fileUnreadable or fileChanged error, with the
// sentence for the script), recorded before the writer closes its end of the pipe, so a reader
// that has seen the body end early finds it here. Keeps the first problem recorded. Safe to use
// from any thread.
class FileReadReport {
 public:
  void record(UrlError problem);
  std::optional<UrlError> problem() const;

 private:
  mutable Mutex lock_;
  std::optional<UrlError> problem_ TESSARY_GUARDED_BY(lock_);
};

// Writes head, then exactly the range's bytes of the file, then tail, and closes `output`. A file
// that yields fewer bytes than the range, or (for a range that ends with the file) more, has
// changed since it was measured: the reason goes to `report` and the body ends before the range's
// last byte and without tail, so that no reader ever holds a complete body that is not the file
// (the length announced for the body is then never reached). The same for a file that cannot be
// opened (head alone), is no longer a regular file or fails a read. A write that fails ends
// everything at once. Opens the file without blocking, so a FIFO put in its place cannot hold the
// writer, and moves its bytes from the range's offset inside the kernel where the file allows it.
void writeBody(std::string_view head, const std::filesystem::path& file, FileRange range, std::string_view tail,
               UniqueFd output, FileReadReport& report);

// Runs writeBody on a detached thread of its own (named kBodyWriterThreadName, SIGPIPE
// blocked on it) with its own copies. Nothing waits for it; it ends when the body is written or at
// its first failing write. False when no thread could be started; `output` is closed then.
bool startBodyWriter(std::string head, std::filesystem::path file, FileRange range, std::string tail, UniqueFd output,
                     std::shared_ptr<FileReadReport> report);

}  // namespace tessary
