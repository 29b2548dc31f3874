#pragma once

// Where the worker and the tools put temporary files.

#include <filesystem>

namespace tessary {

// TMPDIR when it names an absolute path, /tmp otherwise: a relative one would hand out a relative
// path, and an empty one would fail. TMP, TEMP and TEMPDIR are not read. Reads the environment,
// so not safe against a thread that changes it.
std::filesystem::path temporaryDirectory();

}  // namespace tessary
