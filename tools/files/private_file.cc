/*
 * Replaces a file in one step by filling a temporary one and renaming it into place, after making
 * the directories it needs. Failures become sentences through fileSystemError.
 */
#include "files/private_file.h"

#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <string>

namespace tessary {

namespace fs = std::filesystem;

Status fileSystemError(std::string_view what, const fs::path& path, int error) {
  return Status::ioError("cannot " + std::string(what) + " " + path.string() + ": " + std::strerror(error));
}

Status makePrivateDirectories(const fs::path& directory) {
  std::error_code error;
  if (fs::is_directory(directory, error)) return {};
  // Parents come first: for /a/b/c with only /a present, b is made and then c. The comparison ends
  // the recursion at the root, which is its own parent.
  if (directory.has_parent_path() && directory.parent_path() != directory) {
    if (Status made = makePrivateDirectories(directory.parent_path()); !made.ok()) return made;
  }
  // EEXIST is no failure, since another process may have made the directory after the check above.
  if (mkdir(directory.c_str(), 0700) != 0 && errno != EEXIST) return fileSystemError("make the directory", directory);
  return {};
}

Status writePrivateFile(const fs::path& file, std::string_view content) {
  if (Status made = makePrivateDirectories(file.parent_path()); !made.ok()) return made;
  // Beside the target means on the same file system, where rename can replace it atomically.
  fs::path temporary = file;
  temporary += ".XXXXXX";
  std::string pattern = temporary.string();
  // mkstemp makes the file 0600.
  const int fd = mkstemp(pattern.data());
  if (fd < 0) return fileSystemError("make a temporary file beside", file);
  std::size_t written = 0;
  while (written < content.size()) {
    const ssize_t n = write(fd, content.data() + written, content.size() - written);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      // The message is built before the cleanup, whose calls may change errno.
      Status failed = fileSystemError("write", pattern);
      close(fd);
      unlink(pattern.c_str());
      return failed;
    }
    // A write may take only part: if 4 of 10 bytes went, the next starts at 4 with 6 left.
    written += static_cast<std::size_t>(n);
  }
  if (fsync(fd) != 0 || close(fd) != 0) {
    Status failed = fileSystemError("sync", pattern);
    unlink(pattern.c_str());
    return failed;
  }
  if (rename(pattern.c_str(), file.c_str()) != 0) {
    Status failed = fileSystemError("replace", file);
    unlink(pattern.c_str());
    return failed;
  }
  // The rename itself lasts once the directory is synced.
  if (const int directory = open(file.parent_path().c_str(), O_RDONLY | O_DIRECTORY); directory >= 0) {
    fsync(directory);
    close(directory);
  }
  return {};
}

}  // namespace tessary
