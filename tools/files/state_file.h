#pragma once

// The files tessary-upload keeps in its state directory (the history, its lock, what resumes an
// upload) are used only when each is a regular file of its own: a symbolic link is never followed
// out of the directory, and a FIFO or a device is never waited on.

#include <sys/types.h>

#include <filesystem>
#include <optional>
#include <string>

#include <tessary/base/status.h>
#include "base/unique_fd.h"

namespace tessary {

// Opens `file` with `flags` (O_NOFOLLOW, O_NONBLOCK and O_CLOEXEC added; O_NONBLOCK is cleared again
// once it is known to be a regular file), created with `mode` when `flags` has O_CREAT. An
// invalid descriptor when the file does not exist and is not to be created; an ioError naming what
// the file is instead (a symbolic link, a FIFO, ...) and the fix, or with the system's reason.
Result<UniqueFd> openStateFile(const std::filesystem::path& file, int flags, mode_t mode = 0600);

// The whole of `file`, opened by openStateFile; none when it does not exist.
Result<std::optional<std::string>> readStateFile(const std::filesystem::path& file);

}  // namespace tessary
