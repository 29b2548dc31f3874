#pragma once

// tessary-upload: runs one upload script by hand through the worker, as a host would, and shows
// what happens in words a person reads.

#include <optional>
#include <string>
#include <variant>
#include <vector>

namespace tessary {

struct UploadCommandOptions {
  std::string scriptPath;
  std::optional<std::string> filePath;        // a file run
  std::optional<std::string> screenshotPath;  // a screenshot run, FILE absent
  std::optional<std::string> name;
  std::optional<std::string> mimeType;
  std::optional<std::string> text;
  std::optional<std::string> captureType;
  std::optional<std::string> workerPath;
  bool json = false;
};

struct HelpRequested {};

struct UsageError {
  std::string message;  // one line, without the program's name
};

using ParsedArguments = std::variant<UploadCommandOptions, HelpRequested, UsageError>;

ParsedArguments parseUploadArguments(const std::vector<std::string>& arguments);

// The text of --help.
const char* uploadCommandHelp();

// Exit statuses of the command.
inline constexpr int kExitSuccess = 0;
inline constexpr int kExitFailure = 1;
inline constexpr int kExitUsage = 2;

// Runs the upload and reports it on standard output and standard error. Returns the exit status.
int runUploadCommand(const UploadCommandOptions& options);

}  // namespace tessary
