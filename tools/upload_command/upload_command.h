#pragma once

// tessary-upload: runs one upload script by hand through the worker, as a host would, and shows
// what happens in words a person reads.

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

namespace tessary {

struct WorkerDeleteRequest;  // protocol/worker_records.h

struct UploadCommandOptions {
  std::string scriptPath;                     // empty with sxcuPath or destination
  std::optional<std::string> destination;     // a named destination run: --to NAME, or the default
  std::optional<std::string> sxcuPath;        // a custom uploader file converted into the script
  bool printScript = false;                   // with sxcuPath: print the script, upload nothing
  std::optional<std::string> filePath;        // a file run; with sxcuPath and text, absent for a text run
  std::optional<std::string> screenshotPath;  // a screenshot run, FILE absent
  std::optional<std::string> name;
  std::optional<std::string> mimeType;
  std::optional<std::string> text;
  std::optional<std::string> captureType;
  std::optional<std::string> workerPath;
  std::optional<std::string> settingsPath;                    // --settings FILE.json
  std::vector<std::pair<std::string, std::string>> settings;  // --set NAME=VALUE, in order
  // A destination's kept settings and secrets, under --settings and --set.
  std::vector<std::pair<std::string, std::string>> destinationSettings;
  bool json = false;
  bool verbose = false;    // every trace event as a line on standard error
  bool copy = false;       // the URL onto the clipboard too
  bool notify = false;     // a desktop notification of the outcome
  bool noNotify = false;   // --no-notify: none, whatever the destination or config.json say
  bool noHistory = false;  // --no-history, or {"history": false} in config.json: nothing written
};

// tessary-upload describe PATH: the declaration of a script or a .sxcu file, as JSON.
struct DescribeOptions {
  std::string path;
};

struct HelpRequested {};
struct VersionRequested {};

struct UsageError {
  std::string message;  // one line, without the program's name
};

// Adds the value of a --set, NAME=VALUE, to `settings`; a UsageError when it is not of that form,
// which does not repeat the value, since it may be a secret.
std::optional<UsageError> addSetting(std::string_view assignment,
                                     std::vector<std::pair<std::string, std::string>>& settings);

using ParsedArguments =
    std::variant<UploadCommandOptions, DescribeOptions, HelpRequested, VersionRequested, UsageError>;

// `defaultDestination` is the person's default destination, if one is set: a run given FILE (or
// --screenshot PNG, or --text TEXT) and no SCRIPT.js, --sxcu or --to runs it. Without one, such a
// run is the usage error it always was.
ParsedArguments parseUploadArguments(const std::vector<std::string>& arguments,
                                     const std::optional<std::string>& defaultDestination = std::nullopt);

// The text of --help.
const char* uploadCommandHelp();
// The line of --version, with its line feed.
std::string uploadCommandVersion();

// Exit statuses of the command.
inline constexpr int kExitSuccess = 0;
inline constexpr int kExitFailure = 1;
inline constexpr int kExitUsage = 2;
// The script answered, but --copy could not put the URL on the clipboard.
inline constexpr int kExitNotCopied = 3;
// --screenshot read nothing: the capture was cancelled, so nothing failed.
inline constexpr int kExitNothingToUpload = 4;

// True when `answer` reads as a URL: it starts with http:// or https:// and holds no white space
// and no control character. The worker never checks; the command warns, and copies only a URL.
bool looksLikeUrl(std::string_view answer);

// Runs the upload and reports it on standard output and standard error. Returns the exit status.
// SIGINT, SIGTERM or SIGHUP cancels the run: the worker is ended and the temporary file removed,
// and then this process is ended by the same signal (so it does not return then).
int runUploadCommand(const UploadCommandOptions& options);

// Runs the script of `options` (SCRIPT.js or --sxcu CONFIG, with its settings as for an upload)
// to delete what `request` describes: its deleteUpload function is called in place of an upload.
// Its console lines and -v's trace go to standard error, as a run's. Returns the exit status: 0
// when it settled with a string, 1 when the deletion failed (the script's sentence is printed), 2
// when the settings do not do or the script defines no deleteUpload function. A signal cancels
// the run as it does an upload's.
int runDeletionCommand(const UploadCommandOptions& options, const WorkerDeleteRequest& request);

// Prints the declaration of the script or, for a name ending in .sxcu, the custom uploader file
// (its Name, no settings) as one JSON document on standard output. Returns the exit status: 1 when
// the file cannot be read, 2 when its declaration or the file itself is malformed.
int runDescribeCommand(const DescribeOptions& options);

}  // namespace tessary
