#include "files/user_directories.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>

#include "files/private_file.h"

namespace tessary {
namespace {

namespace fs = std::filesystem;

// Why the file or directory at `path`, of status `status`, is not safe to use; none when it is.
// Only the place itself (`own`) must be closed to others even when sticky: others could make
// files in it.
std::optional<std::string> unsafeBecause(const fs::path& path, const struct stat& status, bool own) {
  if (status.st_uid != geteuid() && status.st_uid != 0) {
    return path.string() + " belongs to another user (uid " + std::to_string(status.st_uid) +
           "), who could change what tessary-upload runs and reads there: make it yours (chown), or move it away";
  }
  const bool sticky = S_ISDIR(status.st_mode) && (status.st_mode & S_ISVTX) != 0;
  if ((status.st_mode & (S_IWGRP | S_IWOTH)) != 0 && (own || !sticky)) {
    char mode[8];
    std::snprintf(mode, sizeof mode, "%04o", static_cast<unsigned>(status.st_mode & 07777));
    return path.string() + " can be written by other users (mode " + mode +
           "), who could change what tessary-upload runs and reads there: make it yours alone with chmod go-w " +
           path.string();
  }
  return std::nullopt;
}

// $`variable`/tessary-upload when the variable holds an absolute path, else
// $HOME/`fallback`/tessary-upload, as the XDG base directories have it.
Result<fs::path> xdgDirectory(const char* variable, const fs::path& fallback) {
  const char* chosen = std::getenv(variable);
  const char* home = std::getenv("HOME");
  fs::path directory;
  if (chosen && fs::path(chosen).is_absolute()) {
    directory = fs::path(chosen) / "tessary-upload";
  } else if (home && *home) {
    directory = fs::path(home) / fallback / "tessary-upload";
  } else {
    return Status::ioError("neither " + std::string(variable) + " nor HOME is set");
  }
  if (Status safe = checkPrivatePlace(directory); !safe.ok()) return safe;
  return directory;
}

}  // namespace

Result<fs::path> configDirectory() { return xdgDirectory("XDG_CONFIG_HOME", ".config"); }

Result<fs::path> stateDirectory() { return xdgDirectory("XDG_STATE_HOME", fs::path(".local") / "state"); }

Status checkPrivatePlace(const fs::path& path) {
  std::error_code error;
  fs::path existing = fs::absolute(path, error);
  if (error) return fileSystemError("find", path, error.value());
  struct stat status {};
  bool own = true;  // the place itself, not a directory above it
  while (::lstat(existing.c_str(), &status) != 0) {
    if (errno != ENOENT && errno != ENOTDIR) return fileSystemError("inspect", existing);
    if (existing == existing.parent_path()) return {};
    existing = existing.parent_path();
    own = false;
  }
  // Each directory the path names, and each one its links lead through.
  const fs::path resolved = fs::canonical(existing, error);
  if (error) return fileSystemError("find", existing, error.value());
  for (const fs::path& chain : {existing, resolved}) {
    bool first = own;
    for (fs::path place = chain;; place = place.parent_path()) {
      if (::lstat(place.c_str(), &status) != 0) return fileSystemError("inspect", place);
      // A link's own mode means nothing; the directory holding it is checked next.
      if (!S_ISLNK(status.st_mode)) {
        if (auto why = unsafeBecause(place, status, first)) return Status::invalidArgument(std::move(*why));
      }
      first = false;
      if (place == place.parent_path()) break;
    }
  }
  return {};
}

}  // namespace tessary
