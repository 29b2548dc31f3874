#pragma once

// The files tessary-upload writes for a person: readable by the owner alone, in directories only
// the owner opens, each replaced whole so that a reader sees the old content or the new one.

#include <cerrno>
#include <filesystem>
#include <string_view>

#include <tessary/base/status.h>

namespace tessary {

// The ioError of a system call on `path` that failed with `error`: "cannot WHAT PATH: REASON".
Status fileSystemError(std::string_view what, const std::filesystem::path& path, int error = errno);

// Makes `directory` and the missing ones above it 0700; an existing one is left as it is.
Status makePrivateDirectories(const std::filesystem::path& directory);

// Writes `content` as `file`: a temporary file beside it made 0600, synced, renamed over it; the
// directories up to it are made 0700 when missing.
Status writePrivateFile(const std::filesystem::path& file, std::string_view content);

}  // namespace tessary
