/*
 * Turns a path or an open descriptor into a held lock: take opens the file and checks what it is,
 * then passes the descriptor to hold, which waits for its turn.
 */
#include "files/file_lock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>

#include <cerrno>

#include "files/private_file.h"

namespace tessary {

namespace fs = std::filesystem;

Result<FileLock> FileLock::take(const fs::path& file, int operation) {
  // Never through a link, never waiting on a FIFO's other end.
  UniqueFd fd(::open(file.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK, 0600));
  if (!fd.valid() && errno == ELOOP) {
    return Status::invalidArgument(file.string() + " is a link, not a lock file: remove it");
  }
  if (!fd.valid()) return fileSystemError("open", file);
  struct stat status {};
  // Asks about the descriptor, not the path, so the answer is about the very file that gets
  // locked.
  if (::fstat(fd.get(), &status) != 0) return fileSystemError("inspect", file);
  if (!S_ISREG(status.st_mode)) {
    return Status::invalidArgument(file.string() + " is not a regular file, so it cannot be a lock file: remove it");
  }
  return hold(std::move(fd), file, operation);
}

Result<FileLock> FileLock::hold(UniqueFd fd, const fs::path& file, int operation) {
  // A signal can interrupt the wait without the lock being refused, so EINTR asks again.
  while (::flock(fd.get(), operation) != 0) {
    if (errno != EINTR) return fileSystemError("lock", file);
  }
  return FileLock(std::move(fd));
}

}  // namespace tessary
