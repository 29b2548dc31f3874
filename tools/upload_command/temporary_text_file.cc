/*
 * Creates a uniquely named .txt file holding the given text and ties its removal to the owning
 * object's destructor.
 */
#include "upload_command/temporary_text_file.h"

#include <stdlib.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <utility>

#include "base/temporary_directory.h"
#include "base/write_all.h"

namespace tessary {

namespace fs = std::filesystem;

Result<TemporaryTextFile> TemporaryTextFile::create(std::string_view text) {
  std::string pattern = (temporaryDirectory() / "tessary-text-XXXXXX.txt").string();
  // The 4 is the length of ".txt", which mkstemps keeps while it replaces the six X's in pattern
  // itself.
  const int fd = mkstemps(pattern.data(), 4);
  if (fd < 0) return Status::ioError(std::strerror(errno));
  // Owning the path before writing means that a failed write or close below removes the file on
  // return.
  TemporaryTextFile file{fs::path(pattern)};
  const std::error_code failed = writeAll(fd, text);
  if (::close(fd) != 0 || failed) return Status::ioError(failed ? failed.message() : std::strerror(errno));
  return file;
}

TemporaryTextFile::~TemporaryTextFile() {
  // A moved-from object has an empty path and must not remove the file its successor owns.
  if (path_.empty()) return;
  std::error_code ignored;
  fs::remove(path_, ignored);
}

}  // namespace tessary
