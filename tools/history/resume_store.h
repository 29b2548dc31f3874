#pragma once

// What interrupted uploads asked tessary-upload to keep so that the next run of the same upload
// resumes them (the worker's "resume" lines): one file per upload under the state directory's
// resume/ folder, written by writePrivateFile. An upload is the destination that ran (its name, or
// the path of its script) and the file: its canonical path, size and modification time, so that a
// file changed since is a new upload. Each record holds its upload beside what the script asked to
// keep, so that a record whose file is gone or changed can be told and removed. Used from one
// thread.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>

#include <tessary/base/status.h>

namespace tessary {

struct ResumableUpload {
  std::string destination;     // "destination NAME", or "script PATH" for a script run by path
  std::filesystem::path file;  // canonical
  std::uintmax_t size = 0;
  std::int64_t modifiedNanoseconds = 0;  // since the epoch

  bool operator==(const ResumableUpload&) const = default;
};

// The upload of `file` (canonical) to `destination`, with the size and modification time the file
// has now; an ioError when it cannot be read.
Result<ResumableUpload> resumableUpload(std::string destination, const std::filesystem::path& file);

class ResumeStore {
 public:
  // A record left this long is removed, whatever it holds: servers forget unfinished uploads.
  static constexpr std::chrono::hours kLongestKept{24 * 7};

  explicit ResumeStore(std::filesystem::path stateDirectory) : directory_(std::move(stateDirectory) / "resume") {}

  // The file that holds what `upload` kept: resume/ and the SHA-256 of the upload in hex.
  std::filesystem::path fileOf(const ResumableUpload& upload) const;
  // None when nothing is kept, or what is kept does not read; an ioError when the file kept is not
  // a regular file (see openStateFile) or cannot be read.
  Result<std::optional<std::map<std::string, std::string>>> load(const ResumableUpload& upload) const;
  // Replaces what is kept for `upload`.
  Status save(const ResumableUpload& upload, const std::map<std::string, std::string>& resume) const;
  // Forgets what is kept for `upload`; nothing kept is no failure.
  Status forget(const ResumableUpload& upload) const;
  // Removes the records whose file is gone or no longer has the size and modification time it had,
  // and every record (and a temporary file a crash left) last written more than kLongestKept before
  // `now`. What is not a regular file is left for load to refuse. Failures are ignored: a record
  // left is only a record that a run will not use.
  void removeStale(std::filesystem::file_time_type now = std::filesystem::file_time_type::clock::now()) const;

 private:
  std::filesystem::path directory_;
};

}  // namespace tessary
