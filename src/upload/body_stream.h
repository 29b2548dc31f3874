#pragma once

// The streamed body of a multipart upload: an OS pipe whose reading end goes to the session, and a
// writer thread that fills its writing end with head, the file and tail. Memory stays bounded
// whatever the file's size: the pipe's buffer, at most one chunk, head and tail.

#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "platform/unique_fd.h"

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

// Writes head, then the file from its first byte to its end at the time of reading (neither
// limited to nor checked against a size read earlier), then tail, and closes `output`. A file that
// cannot be opened leaves head alone; a read that fails ends the file early and tail follows; a
// write that fails ends everything at once, without tail. Reports nothing: failures show only as a
// shorter body.
void writeBody(std::string_view head, const std::filesystem::path& file, std::string_view tail, UniqueFd output);

// Runs writeBody on a detached thread of its own (named from kBodyWriterThreadName, SIGPIPE
// blocked on it) with its own copies. Nothing waits for it; it ends when the body is written or at
// its first failing write. False when no thread could be started; `output` is closed then.
bool startBodyWriter(std::string head, std::filesystem::path file, std::string tail, UniqueFd output);

}  // namespace tessary
