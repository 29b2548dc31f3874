#pragma once

// A whole file read into memory, for the small files a person names or the tools keep (scripts,
// settings, configurations).

#include <filesystem>
#include <string>

#include <tessary/base/status.h>

namespace tessary {

// The file's bytes; invalidArgument "it is a directory", or ioError with the system's reason.
Result<std::string> readWholeFile(const std::filesystem::path& path);

}  // namespace tessary
