/*
 * Opens files by path but accepts only regular ones, with the type checked on the opened
 * descriptor. readStateFile builds on openStateFile and turns its invalid descriptor for a missing
 * file into an empty optional.
 */
#include "files/state_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "files/private_file.h"

namespace tessary {

namespace {

namespace fs = std::filesystem;

const char* kindOf(mode_t mode) {
  if (S_ISLNK(mode)) return "a symbolic link";
  if (S_ISDIR(mode)) return "a directory";
  if (S_ISFIFO(mode)) return "a FIFO";
  if (S_ISSOCK(mode)) return "a socket";
  if (S_ISCHR(mode) || S_ISBLK(mode)) return "a device";
  return "no regular file";
}

Status notRegular(const fs::path& file, const char* kind) {
  return Status::ioError(file.string() + " is " + kind +
                         ", not a regular file, so tessary-upload does not use it: remove it or move it away");
}

}  // namespace

Result<UniqueFd> openStateFile(const fs::path& file, int flags, mode_t mode) {
  UniqueFd fd(::open(file.c_str(), flags | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, mode));
  if (!fd.valid()) {
    // Saved at once, because the lstat below may overwrite errno before the error is reported.
    const int error = errno;
    if (error == ENOENT && (flags & O_CREAT) == 0) return UniqueFd();
    // O_NOFOLLOW's answer for a link; O_NONBLOCK's for a FIFO opened for writing with no reader.
    if (error == ELOOP || error == ENXIO || error == EISDIR) {
      struct stat status {};
      // lstat describes a link itself, not its target. If the path is a regular file by now, the
      // error of the open is reported instead.
      if (::lstat(file.c_str(), &status) == 0 && !S_ISREG(status.st_mode))
        return notRegular(file, kindOf(status.st_mode));
    }
    return fileSystemError("open", file, error);
  }
  struct stat status {};
  if (::fstat(fd.get(), &status) != 0) return fileSystemError("read", file, errno);
  if (!S_ISREG(status.st_mode)) return notRegular(file, kindOf(status.st_mode));
  // The flag was there so that the open could not wait on a FIFO; the caller gets a descriptor
  // with ordinary blocking reads and writes.
  if (::fcntl(fd.get(), F_SETFL, ::fcntl(fd.get(), F_GETFL) & ~O_NONBLOCK) != 0) {
    return fileSystemError("open", file, errno);
  }
  return fd;
}

Result<std::optional<std::string>> readStateFile(const fs::path& file) {
  auto fd = openStateFile(file, O_RDONLY);
  if (!fd.ok()) return fd.status();
  // A missing file gives none, while an empty one gives an empty string.
  if (!fd->valid()) return std::optional<std::string>();
  std::string text;
  char block[1 << 16];
  for (;;) {
    const ssize_t n = ::read(fd->get(), block, sizeof block);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return fileSystemError("read", file, errno);
    // A read may return less than a block, so only 0 ends the loop: 150000 bytes could come as
    // 65536, 65536 and 18928, then 0.
    if (n == 0) break;
    text.append(block, static_cast<std::size_t>(n));
  }
  return std::optional<std::string>(std::move(text));
}

}  // namespace tessary
