#pragma once

// Custom uploader files (.sxcu, the JSON files of ShareX's custom uploaders) turned into standalone
// upload scripts: the file's request and response rules as data, every template parsed once, plus
// one generic runner written in JavaScript (sxcu_runner.js) that evaluates them. The worker runs
// the result like any other script and knows nothing of the format.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include <tessary/base/status.h>

namespace tessary {

// The script for the config's text, or why it cannot be converted, as an invalidArgument whose
// message is one sentence fragment such as "it has no RequestURL": not JSON (with the line and
// column), not an object, no RequestURL, an unknown Body or method, an unknown function, a
// malformed template or one that reads a response where there is none yet, an interactive
// function (there is nobody to ask during an upload). Pure: safe from any thread.
Result<std::string> scriptFromSxcu(std::string_view config);

// The config's Name (none when it has none), or why it cannot be converted, as scriptFromSxcu
// says it. Pure: safe from any thread.
Result<std::optional<std::string>> sxcuName(std::string_view config);

// The runner's text, as embedded at build time.
std::string_view sxcuRunnerSource();

// Whether the file's name says it is a custom uploader file: it ends in .sxcu, in any letter case.
// The one rule for every command that tells such a file from a script.
bool isSxcuFileName(const std::filesystem::path& file);

}  // namespace tessary
