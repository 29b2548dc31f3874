#pragma once

// What a run of tessary-upload is asked to do: the script or destination, what to upload and how,
// as the upload's and the deletion's options give it. Plain values.

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <tessary/base/status.h>

#include "shaping/link_formats.h"
#include "upload_command/upload_shaping.h"

namespace tessary {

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
  bool clipboard = false;  // --clipboard: what the clipboard holds is what is uploaded
  // --then NAME: the destination the answer's link goes to next, as a text run.
  std::optional<std::string> then;
  // --fallback NAME: the destination that takes the same upload when this one fails.
  std::optional<std::string> fallback;
  // The files of a run of many (FILE FILE...), beside filePath's first; --jobs at once.
  std::vector<std::string> moreFiles;
  int jobs = 4;
  // What leaves an image and what it becomes before it goes. The metadata's policy is absent until
  // an option or a default sets it (then the location goes).
  std::optional<MetadataPolicy> metadata;    // --strip-metadata, --keep-metadata
  ConversionRequest conversion;              // --convert, --max-size, --quality
  bool conversionAsked = false;              // one of those was given on the command line
  std::optional<std::int64_t> convertAbove;  // --convert-above BYTES: only larger files are converted
  std::optional<LinkFormat> copyAs;          // the form --copy puts the URL in; the URL itself when absent
  bool qr = false;                           // --qr: the URL as a QR code on a terminal

  ShapingRequest shaping() const {
    return {metadata.value_or(MetadataPolicy::stripLocation), conversion, conversionAsked, convertAbove};
  }
};

// Adds the value of a --set, NAME=VALUE, to `settings`; an invalidArgument when it is not of that
// form or names a setting no script can read, whose sentence never repeats the value, since it may
// be a secret.
Status addSetting(std::string_view assignment, std::vector<std::pair<std::string, std::string>>& settings);

// What the run's messages name: a destination by its name rather than the copy of its source.
std::string runSubject(const UploadCommandOptions& options);

}  // namespace tessary
