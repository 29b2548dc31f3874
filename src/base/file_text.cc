/*
 * Reads a whole file through a string stream and reports failure as a Status.
 */
#include "base/file_text.h"

#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>
#include <system_error>
#include <utility>

namespace tessary {

Result<std::string> readWholeFile(const std::filesystem::path& path) {
  std::error_code error;
  // The error_code overload does not throw; when the query fails, for a missing file say, it
  // answers false and the open below reports the reason.
  if (std::filesystem::is_directory(path, error)) return Status::invalidArgument("it is a directory");
  std::ifstream file(path, std::ios::binary);
  if (!file) return Status::ioError(std::strerror(errno));
  std::ostringstream contents;
  contents << file.rdbuf();
  if (file.bad()) return Status::ioError("it could not be read");
  return std::move(contents).str();
}

}  // namespace tessary
