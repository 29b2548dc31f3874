#pragma once

// The locks by which processes at the same time take turns on a person's files: flock(2) on a lock
// file, shared or exclusive, held until the FileLock goes.

#include <filesystem>
#include <utility>

#include <tessary/base/status.h>
#include "base/unique_fd.h"

namespace tessary {

class FileLock {
 public:
  // Takes `operation` (LOCK_SH or LOCK_EX) on `file`, made 0600 when missing; a link, a FIFO or
  // anything but a regular file is refused with a sentence, without waiting on it.
  static Result<FileLock> take(const std::filesystem::path& file, int operation);
  // Takes `operation` on `fd`, a lock file the caller opened (and checked) as `file`.
  static Result<FileLock> hold(UniqueFd fd, const std::filesystem::path& file, int operation);

 private:
  explicit FileLock(UniqueFd fd) : fd_(std::move(fd)) {}
  UniqueFd fd_;  // closing it releases the lock
};

}  // namespace tessary
