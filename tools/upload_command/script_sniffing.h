#pragma once

// Telling a script from a file given in its place, by its first bytes and its name, so that a run
// given its arguments in the wrong order says so instead of running an image as JavaScript.

#include <optional>
#include <string>
#include <string_view>

namespace tessary {

inline constexpr std::string_view kPngSignature = "\x89PNG\r\n\x1a\n";

// What a SCRIPT.js holds instead of a script, when that shows in its first bytes: a PNG signature,
// or a NUL byte, which no text editor writes but images and archives hold at once. With `name`, a
// name that says it is a file to upload counts too ("a file to upload (image/jpeg by its name)").
// None when it may be a script.
std::optional<std::string> notAScript(std::string_view head, std::optional<std::string_view> name);

// The first bytes of a regular file that notAScript looks at; none for anything else (a FIFO would
// wait for a writer) or a file that cannot be read.
std::string fileHead(const std::string& path);

}  // namespace tessary
