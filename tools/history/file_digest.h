#pragma once

// The SHA-256 of what was uploaded, for the history: of a file, on a thread of its own while the
// upload goes on, so that hashing adds no time to a run; of bytes held in memory, at once. On
// OpenSSL's libcrypto.

#include <filesystem>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace tessary {

// The digest, in lower-case hexadecimal, of the pieces one after another.
std::string sha256Hex(const std::vector<std::string>& pieces);

// Hashes one file on a thread of its own from construction on. Dropping it stops the thread early
// and waits for it. Used from one thread.
class FileDigest {
 public:
  explicit FileDigest(std::filesystem::path file);
  ~FileDigest();
  FileDigest(const FileDigest&) = delete;
  FileDigest& operator=(const FileDigest&) = delete;

  // Waits for the digest; none when the file could not be read to its end.
  std::optional<std::string> wait();

 private:
  std::optional<std::string> digest_;  // written by the thread, read after it is joined
  std::jthread thread_;
};

}  // namespace tessary
