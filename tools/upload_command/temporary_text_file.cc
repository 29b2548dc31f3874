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

std::optional<TemporaryTextFile> TemporaryTextFile::create(std::string_view text, std::string& reason) {
  std::string pattern = (temporaryDirectory() / "tessary-text-XXXXXX.txt").string();
  const int fd = mkstemps(pattern.data(), 4);
  if (fd < 0) {
    reason = std::strerror(errno);
    return std::nullopt;
  }
  TemporaryTextFile file{fs::path(pattern)};
  const std::error_code failed = writeAll(fd, text);
  if (::close(fd) != 0 || failed) {
    reason = failed ? failed.message() : std::strerror(errno);
    return std::nullopt;
  }
  return file;
}

TemporaryTextFile::~TemporaryTextFile() {
  if (path_.empty()) return;
  std::error_code ignored;
  fs::remove(path_, ignored);
}

}  // namespace tessary
